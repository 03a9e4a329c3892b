#include "ProfileRewrite.h"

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
