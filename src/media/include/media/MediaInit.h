// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Bringing the media framework up, and checking that the elements the program uses exist.

#include <QList>
#include <QString>

namespace media {

// Initialises the media framework; call once, before any window or media component exists.
void Initialize(int *argc, char ***argv);

struct MissingElement {
    QString element; // e.g. "avenc_wmav2"
    QString package; // the Debian package that provides it, e.g. "gstreamer1.0-libav"
};

// How one of the media framework's own command-line options is written: "--gst-debug-level=2" or
// "--gst-debug-level 2" for one that takes a value, "--gst-disable-segtrap" for a switch;
// "--gst-version" and "--gst-debug-help" are switches that the framework answers itself (it prints
// and ends the process) when it is brought up.
enum class FrameworkOption { NotFramework, Switch, TakesValue, Answers };
// `name` as typed, without any "=value".
FrameworkOption FrameworkOptionKind(const QString &name);
// The media framework's own description of its options, as its programs print for --help-gst
// (in the user's language where the framework is translated), without a usage line.
QString FrameworkOptionsHelp();

// The elements the program needs that the framework cannot make.
QList<MissingElement> MissingElements();

} // namespace media
