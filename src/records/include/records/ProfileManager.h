// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The Windows Media profile platform of our own: system profiles known by GUID as PRX-style XML
// texts, saved to text and parsed back into a profile that the writer encodes.

#include "records/Guids.h"

#include <QString>
#include <cstdint>
#include <memory>

// What a profile gives the writer.
struct WMProfileSettings {
    // audio
    QString AudioCodec = "wmav2";
    int32_t AudioBitrate = 0; // bits per second
    int32_t AudioSampleRate = 0;
    int32_t AudioChannels = 0;
    // video
    QString VideoCodec = "wmv2";
    int32_t VideoBitrate = 0; // bits per second
    int32_t Width = 0;
    int32_t Height = 0;
    int64_t AvgTimePerFrame = 0; // 100 ns units
    int FpsNumerator() const;    // 10,000,000 / AvgTimePerFrame as a fraction
    int FpsDenominator() const;
    // How the file describes the streams: their numbers (1 to 127; 0 when the profile gives none
    // usable, and the writer numbers them itself), the buffer window a player is to allow for each
    // (milliseconds; 0 when none is given) and their language (RFC 1766 tag; empty when none).
    int AudioStreamNumber = 0;
    int VideoStreamNumber = 0;
    int32_t AudioBufferWindow = 0;
    int32_t VideoBufferWindow = 0;
    QString AudioLanguage;
    QString VideoLanguage;
};

class IWMProfile {
public:
    virtual ~IWMProfile() = default;
    virtual const WMProfileSettings &Settings() const = 0;
    // The profile's identifier: the system profile's GUID, or null for one loaded from data.
    virtual TGUID ProfileID() const = 0;
    // The profile's PRX text (UTF-16, no terminating NUL).
    virtual std::u16string Text() const = 0;
};

class IWMProfileManager {
public:
    virtual ~IWMProfileManager() = default;
    // The system profile of that identifier; null when unknown.
    virtual std::shared_ptr<IWMProfile> LoadProfileByID(const TGUID &id) = 0;
    // Two-call protocol: with buffer null, *length receives the text's length in UTF-16 code units,
    // the terminating NUL included; with a buffer of *length code units, it is filled with the text
    // and its NUL. Returns false when the buffer is too small (then *length tells the size needed).
    virtual bool SaveProfile(const IWMProfile &profile, char16_t *buffer, uint32_t *length) = 0;
    // A profile for a text the writer can encode; null (never an exception) for anything else.
    virtual std::shared_ptr<IWMProfile> LoadProfileByData(const std::u16string &text) = 0;
};

std::unique_ptr<IWMProfileManager> WMCreateProfileManager();
