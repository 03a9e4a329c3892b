// SPDX-License-Identifier: GPL-2.0-or-later
// The profile builder's text path on any saved text, frame and slider positions: trim, rewrite by
// child position, load the rewritten text back. The rewrite either raises EXMLDocError (text not
// XML, element missing) or gives a text that parses again with the new values at their places; the
// document is inactive afterwards either way; a profile loaded from the result carries exactly the
// bitrates and frame size written into it.

#include "FuzzCheck.h"
#include "FuzzInput.h"
#include "logic/Bitrate.h"
#include "logic/ProfileRewrite.h"
#include "records/ProfileManager.h"
#include "records/XMLDocument.h"

#include <initializer_list>
#include <memory>

namespace {

IWMProfileManager &Manager()
{
    static const std::unique_ptr<IWMProfileManager> manager = WMCreateProfileManager();
    return *manager;
}

bool IsTrimmed(const QString &s)
{
    return s.isEmpty() || (s.front().unicode() > u' ' && s.back().unicode() > u' ');
}

TXMLNode At(const TXMLDocument &doc, std::initializer_list<int> path)
{
    TXMLNode node = doc.DocumentElement();
    for (int i : path)
        node = node.ChildNodes()[i];
    return node;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    uint8_t flags = 0;
    fuzzinput::RewriteArgs args;
    std::u16string saved;
    if (!fuzzinput::DecodeRewrite(data, size, flags, args, saved))
        return 0;

    const QString loaded = TrimProfileText(saved);
    FUZZ_CHECK(IsTrimmed(loaded));
    // Only code units at the ends go; the rest is the saved text unchanged, code unit for code unit.
    const QString savedText(reinterpret_cast<const QChar *>(saved.data()), qsizetype(saved.size()));
    FUZZ_CHECK(savedText.contains(loaded));

    const int32_t videoBitrate = VideoBitrate32(args.videoPosition, args.width, args.height);
    const int32_t audioBitrate = AudioBitrate(args.audioPosition);
    const QString W = ProfileDecimal(args.width);
    const QString H = ProfileDecimal(args.height);
    const QString V = ProfileDecimal(videoBitrate);
    const QString A = ProfileDecimal(audioBitrate);

    TXMLDocument doc;
    QString rewritten;
    try {
        rewritten = RewriteProfileText(doc, loaded, W, H, V, A);
    } catch (const EXMLDocError &e) {
        // Designed: not XML or an element missing. The message names the problem.
        FUZZ_CHECK(!doc.Active());
        FUZZ_CHECK(e.what()[0] != '\0');
        return 0;
    }
    FUZZ_CHECK(!doc.Active());

    // What the rewrite serialised parses again, with the values where they were written. QDom
    // itself does not round-trip every text it accepts (it takes "<?`?>" but writes "<?` ?>", which
    // it then refuses); such a text fails the same way without the rewrite and is not a finding.
    TXMLDocument check;
    check.SetXML(rewritten);
    try {
        check.SetActive(true);
    } catch (const EXMLDocError &) {
        TXMLDocument plain;
        plain.SetXML(loaded);
        plain.SetActive(true);
        TXMLDocument again;
        again.SetXML(plain.XML());
        bool roundTrips = true;
        try {
            again.SetActive(true);
        } catch (const EXMLDocError &) {
            roundTrips = false;
        }
        FUZZ_CHECK(!roundTrips && "the rewritten text does not parse again");
        return 0;
    }
    FUZZ_CHECK(At(check, {0}).Attribute("bitrate") == A);
    FUZZ_CHECK(At(check, {1}).Attribute("bitrate") == V);
    FUZZ_CHECK(At(check, {1, 1, 0}).Attribute("dwbitrate") == V);
    for (int rect : {0, 1}) {
        FUZZ_CHECK(At(check, {1, 1, 0, rect}).Attribute("right") == W);
        FUZZ_CHECK(At(check, {1, 1, 0, rect}).Attribute("bottom") == H);
    }
    FUZZ_CHECK(At(check, {1, 1, 0, 2}).Attribute("biwidth") == W);
    FUZZ_CHECK(At(check, {1, 1, 0, 2}).Attribute("biheight") == H);

    const std::shared_ptr<IWMProfile> profile = Manager().LoadProfileByData(rewritten.toStdU16String());
    if (profile) {
        const WMProfileSettings &s = profile->Settings();
        FUZZ_CHECK(s.AudioBitrate == audioBitrate);
        FUZZ_CHECK(s.VideoBitrate == videoBitrate);
        FUZZ_CHECK(s.Width == args.width);
        FUZZ_CHECK(s.Height == args.height);
    }
    return 0;
}
