// SPDX-License-Identifier: GPL-2.0-or-later
// LoadProfileByData on any text: it must give no profile, or a profile the writer can encode whose
// text is the input up to its first NUL, whose saved text reads back the same, and whose settings
// stay inside what the encoders take. It must never raise, crash, leak or hang.

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "records/ProfileManager.h"

#include <QDomDocument>

#include <memory>
#include <vector>

namespace {

IWMProfileManager &Manager()
{
    static const std::unique_ptr<IWMProfileManager> manager = WMCreateProfileManager();
    return *manager;
}

void CheckSettings(const WMProfileSettings &s)
{
    FUZZ_CHECK(s.AudioBitrate > 0);
    FUZZ_CHECK(s.AudioChannels == 1 || s.AudioChannels == 2);
    FUZZ_CHECK(s.AudioSampleRate >= 8000 && s.AudioSampleRate <= 48000);
    FUZZ_CHECK(s.VideoBitrate > 0);
    FUZZ_CHECK(s.Width >= 16 && s.Width <= 4096 && s.Width % 2 == 0);
    FUZZ_CHECK(s.Height >= 16 && s.Height <= 4096 && s.Height % 2 == 0);
    FUZZ_CHECK(s.AvgTimePerFrame > 0);
    const int num = s.FpsNumerator();
    const int den = s.FpsDenominator();
    FUZZ_CHECK(num > 0 && den > 0);
    // The fraction is the frame rate 10^7 / AvgTimePerFrame, to within a 100 ns unit.
    const double fps = double(num) / double(den);
    const double exact = 1e7 / double(s.AvgTimePerFrame);
    FUZZ_CHECK(fps > exact * 0.9999 && fps < exact * 1.0001);
}

bool SameSettings(const WMProfileSettings &a, const WMProfileSettings &b)
{
    return a.AudioCodec == b.AudioCodec && a.AudioBitrate == b.AudioBitrate
           && a.AudioSampleRate == b.AudioSampleRate && a.AudioChannels == b.AudioChannels
           && a.VideoCodec == b.VideoCodec && a.VideoBitrate == b.VideoBitrate
           && a.Width == b.Width && a.Height == b.Height && a.AvgTimePerFrame == b.AvgTimePerFrame;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const std::u16string text = fuzzinput::DecodeText(data[0], data + 1, size - 1);

    IWMProfileManager &manager = Manager();
    const std::shared_ptr<IWMProfile> profile = manager.LoadProfileByData(text);
    if (!profile)
        return 0;

    FUZZ_CHECK(profile->ProfileID().IsNull());
    const std::u16string body = text.substr(0, text.find(u'\0'));
    FUZZ_CHECK(profile->Text() == body);
    CheckSettings(profile->Settings());
    // The settings come from the text the profile holds, read as it is: that text is a profile
    // document by itself (no byte-order guess may have turned it into another text).
    const std::u16string held = profile->Text();
    QDomDocument document;
    FUZZ_CHECK(document.setContent(QString(reinterpret_cast<const QChar *>(held.data()), qsizetype(held.size()))));
    FUZZ_CHECK(document.documentElement().tagName() == QLatin1String("profile"));

    // The two-call save gives the text and its NUL, and what it gives loads to the same settings.
    uint32_t length = 0;
    FUZZ_CHECK(manager.SaveProfile(*profile, nullptr, &length));
    FUZZ_CHECK(length == body.size() + 1);
    std::vector<char16_t> buffer(length, u'x');
    uint32_t small = length - 1;
    FUZZ_CHECK(!manager.SaveProfile(*profile, buffer.data(), &small) && small == length);
    FUZZ_CHECK(manager.SaveProfile(*profile, buffer.data(), &length));
    FUZZ_CHECK(buffer.back() == u'\0');
    const std::u16string saved(buffer.data(), buffer.size());
    const std::shared_ptr<IWMProfile> again = manager.LoadProfileByData(saved);
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(SameSettings(again->Settings(), profile->Settings()));
    return 0;
}
