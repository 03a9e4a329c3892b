// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The rewrite of the Windows Media system profile text: the audio and video bitrates and the frame
// size, set attribute by attribute on elements found by their child positions.

#include "records/ProfileManager.h"
#include "records/XMLDocument.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Loads the text into the document (inactive, text set, active), sets in this order: child 0
// "bitrate" = A; child 1 "bitrate" = V; child 1/1/0 "dwbitrate" = V; child 1/1/0/0 and 1/1/0/1
// "right" = W, "bottom" = H; child 1/1/0/2 "biwidth" = W, "biheight" = H; each element reached
// afresh from the document element. Returns the serialised document and leaves it inactive.
// Raises EXMLDocError when the text does not parse or an element is missing.
QString RewriteProfileText(TXMLDocument &doc, const QString &profileTextAsLoaded, const QString &W,
                           const QString &H, const QString &V, const QString &A);

// The profile text as saved, without every leading and trailing code unit at or below U+0020
// (white space, control characters and the terminating NUL).
QString TrimProfileText(const std::u16string &saved);

// The recording profile for a frame and the two slider positions: the texts W, H, V and A formed
// first; the WMProfile_V80_56Video system profile loaded, saved to text in two calls and trimmed;
// `asLoaded` called with that text (the window puts it on the clipboard); the text rewritten through
// `doc`; a profile loaded from the rewritten text, null when the manager refuses it; the manager
// released. Raises when the system profile cannot be loaded, or as RewriteProfileText does.
std::shared_ptr<IWMProfile> BuildRecordingProfile(TXMLDocument &doc, int32_t w, int32_t h, int videoPosition,
                                                  int audioPosition,
                                                  const std::function<void(const QString &)> &asLoaded = {});
