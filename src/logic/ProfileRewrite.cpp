// SPDX-License-Identifier: GPL-2.0-or-later
#include "logic/ProfileRewrite.h"

#include "logic/Bitrate.h"

#include <stdexcept>

#include <initializer_list>

namespace {

// The element at these child positions, counted from the document element.
TXMLNode NodeAt(const TXMLDocument &doc, std::initializer_list<int> path)
{
    TXMLNode node = doc.DocumentElement();
    for (int i : path)
        node = node.ChildNodes()[i];
    return node;
}

} // namespace

QString RewriteProfileText(TXMLDocument &doc, const QString &profileTextAsLoaded, const QString &W,
                           const QString &H, const QString &V, const QString &A)
{
    doc.SetActive(false);
    doc.SetXML(profileTextAsLoaded);
    doc.SetActive(true);
    // The document is active only for the rewrite, also when a missing element cuts it short.
    struct Deactivate {
        TXMLDocument &doc;
        ~Deactivate() { doc.SetActive(false); }
    } deactivate{doc};

    NodeAt(doc, {0}).SetAttribute(QStringLiteral("bitrate"), A);
    NodeAt(doc, {1}).SetAttribute(QStringLiteral("bitrate"), V);
    NodeAt(doc, {1, 1, 0}).SetAttribute(QStringLiteral("dwbitrate"), V);
    NodeAt(doc, {1, 1, 0, 0}).SetAttribute(QStringLiteral("right"), W);
    NodeAt(doc, {1, 1, 0, 0}).SetAttribute(QStringLiteral("bottom"), H);
    NodeAt(doc, {1, 1, 0, 1}).SetAttribute(QStringLiteral("right"), W);
    NodeAt(doc, {1, 1, 0, 1}).SetAttribute(QStringLiteral("bottom"), H);
    NodeAt(doc, {1, 1, 0, 2}).SetAttribute(QStringLiteral("biwidth"), W);
    NodeAt(doc, {1, 1, 0, 2}).SetAttribute(QStringLiteral("biheight"), H);

    return doc.XML();
}

QString TrimProfileText(const std::u16string &saved)
{
    size_t begin = 0;
    size_t end = saved.size();
    while (begin < end && saved[begin] <= u' ')
        ++begin;
    while (end > begin && saved[end - 1] <= u' ')
        --end;
    // The code units as they are: fromUtf16 would drop a byte-order mark or, for U+FFFE, byte-swap
    // everything after it.
    return QString(reinterpret_cast<const QChar *>(saved.data() + begin), qsizetype(end - begin));
}

std::shared_ptr<IWMProfile> BuildRecordingProfile(TXMLDocument &doc, int32_t w, int32_t h, int videoPosition,
                                                  int audioPosition,
                                                  const std::function<void(const QString &)> &asLoaded)
{
    const QString W = ProfileDecimal(w);
    const QString H = ProfileDecimal(h);
    const QString V = ProfileDecimal(VideoBitrate32(videoPosition, w, h));
    const QString A = ProfileDecimal(AudioBitrate(audioPosition));

    std::unique_ptr<IWMProfileManager> manager = WMCreateProfileManager();
    std::shared_ptr<IWMProfile> system = manager->LoadProfileByID(WMProfile_V80_56Video);
    if (!system)
        throw std::runtime_error("The system profile WMProfile_V80_56Video is not available.");
    uint32_t length = 0;
    manager->SaveProfile(*system, nullptr, &length);
    std::u16string saved(length, u'\0');
    manager->SaveProfile(*system, saved.data(), &length);

    const QString loaded = TrimProfileText(saved);
    if (asLoaded)
        asLoaded(loaded);

    const QString rewritten = RewriteProfileText(doc, loaded, W, H, V, A);
    return manager->LoadProfileByData(rewritten.toStdU16String());
}
