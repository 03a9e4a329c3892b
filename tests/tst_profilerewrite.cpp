// SPDX-License-Identifier: GPL-2.0-or-later
// The rewrite of the system profile text: bitrates and frame size by child position and attribute,
// everything else left as it was; the trimming of the saved text; the XML document's errors.

#include "logic/Bitrate.h"
#include "logic/ProfileRewrite.h"
#include "records/Guids.h"
#include "records/ProfileManager.h"
#include "records/XMLDocument.h"

#include <QDomDocument>
#include <QRegularExpression>
#include <QTest>

namespace {

// PRX-shaped, indented, with the structure the rewrite relies on: audio stream first, video second,
// in the video stream the media type as child 1 with its video info header holding the source
// rectangle, the target rectangle and the bitmap info header.
const char *const kProfile = R"(<profile version="589824" storageformat="1" name="Sample" description="for tests">
    <streamconfig majortype="{73647561-0000-0010-8000-00AA00389B71}" streamnumber="1"
                  streamname="Audio Stream" inputname="Audio409" bitrate="20000" bufferwindow="3000">
        <wmmediatype subtype="{00000161-0000-0010-8000-00AA00389B71}" bfixedsizesamples="1">
            <waveformatex wFormatTag="353" nChannels="1" nSamplesPerSec="16000" nAvgBytesPerSec="2500"/>
        </wmmediatype>
    </streamconfig>
    <streamconfig majortype="{73646976-0000-0010-8000-00AA00389B71}" streamnumber="2"
                  streamname="Video Stream" inputname="Video409" bitrate="32000" bufferwindow="5000">
        <videomediaprops maxkeyframespacing="80000000" quality="60"/>
        <wmmediatype subtype="{32564D57-0000-0010-8000-00AA00389B71}" btemporalcompression="1">
            <videoinfoheader dwbitrate="32000" dwbiterrorrate="0" avgtimeperframe="1000000">
                <rcsource left="0" top="0" right="176" bottom="144"/>
                <rctarget left="0" top="0" right="176" bottom="144"/>
                <bitmapinfoheader biwidth="176" biheight="144" biplanes="1" bibitcount="24"
                                  bicompression="WMV2" bisizeimage="0" biclrused="0"/>
            </videoinfoheader>
        </wmmediatype>
    </streamconfig>
</profile>
)";

QString Profile()
{
    return QString::fromUtf8(kProfile);
}

QDomDocument Parse(const QString &text)
{
    QDomDocument d;
    QString message;
    if (!d.setContent(text, &message))
        qWarning("does not parse: %s", qPrintable(message));
    return d;
}

QDomElement ByTag(const QDomDocument &d, const QString &tag, int index = 0)
{
    return d.elementsByTagName(tag).at(index).toElement();
}

// A form of a node tree that does not depend on attribute order (QDom keeps attributes hashed).
void CanonicalNode(const QDomNode &n, QString &out, int depth)
{
    out += QString(depth, QLatin1Char(' '));
    if (n.isElement()) {
        const QDomElement e = n.toElement();
        QStringList attrs;
        const QDomNamedNodeMap map = e.attributes();
        for (int i = 0; i < map.count(); ++i)
            attrs << map.item(i).nodeName() + "=\"" + map.item(i).nodeValue() + "\"";
        attrs.sort();
        out += "<" + e.tagName() + " " + attrs.join(' ') + ">\n";
    } else {
        out += QString::number(int(n.nodeType())) + " " + n.nodeName() + " " + n.nodeValue() + "\n";
    }
    for (QDomNode c = n.firstChild(); !c.isNull(); c = c.nextSibling())
        CanonicalNode(c, out, depth + 1);
}

QString CanonicalDom(const QDomDocument &d)
{
    QString out;
    for (QDomNode c = d.firstChild(); !c.isNull(); c = c.nextSibling())
        CanonicalNode(c, out, 0);
    return out;
}

QString Canonical(const QString &text)
{
    return CanonicalDom(Parse(text));
}

// What the rewrite must give, made on the original by tag names instead of positions; the two
// documents are then compared as wholes, so a change anywhere else shows.
QString Expected(const QString &text, const QString &W, const QString &H, const QString &V, const QString &A)
{
    QDomDocument d = Parse(text);
    ByTag(d, "streamconfig", 0).setAttribute("bitrate", A);
    ByTag(d, "streamconfig", 1).setAttribute("bitrate", V);
    ByTag(d, "videoinfoheader").setAttribute("dwbitrate", V);
    for (const char *rect : {"rcsource", "rctarget"}) {
        ByTag(d, rect).setAttribute("right", W);
        ByTag(d, rect).setAttribute("bottom", H);
    }
    ByTag(d, "bitmapinfoheader").setAttribute("biwidth", W);
    ByTag(d, "bitmapinfoheader").setAttribute("biheight", H);
    return CanonicalDom(d);
}

} // namespace

class TestProfileRewrite : public QObject {
    Q_OBJECT

private slots:
    void rewritesOnlyTheTableAttributes_data();
    void rewritesOnlyTheTableAttributes();
    void textsFromTheModelCarryNoSeparators();
    void layoutOfTheTextDoesNotShiftPositions_data();
    void layoutOfTheTextDoesNotShiftPositions();
    void missingAttributeIsAdded();
    void missingElementIsNamed_data();
    void missingElementIsNamed();
    void notXmlRaises_data();
    void notXmlRaises();
    void documentStates();
    void trim_data();
    void trim();
    void systemProfileRoundTrip();
};

void TestProfileRewrite::rewritesOnlyTheTableAttributes_data()
{
    QTest::addColumn<QString>("W");
    QTest::addColumn<QString>("H");
    QTest::addColumn<QString>("V");
    QTest::addColumn<QString>("A");
    QTest::newRow("640x480, both at 8") << "640" << "480" << "343466" << "18360";
    QTest::newRow("negative height") << "176" << "-144" << "-22000" << "16312";
    QTest::newRow("zero bitrate") << "2" << "2" << "0" << "11192";
}

void TestProfileRewrite::rewritesOnlyTheTableAttributes()
{
    QFETCH(QString, W);
    QFETCH(QString, H);
    QFETCH(QString, V);
    QFETCH(QString, A);
    TXMLDocument doc;
    const QString out = RewriteProfileText(doc, Profile(), W, H, V, A);
    QVERIFY(!doc.Active());

    const QDomDocument d = Parse(out);
    QCOMPARE(ByTag(d, "streamconfig", 0).attribute("bitrate"), A);
    QCOMPARE(ByTag(d, "streamconfig", 1).attribute("bitrate"), V);
    QCOMPARE(ByTag(d, "videoinfoheader").attribute("dwbitrate"), V);
    for (const char *rect : {"rcsource", "rctarget"}) {
        QCOMPARE(ByTag(d, rect).attribute("right"), W);
        QCOMPARE(ByTag(d, rect).attribute("bottom"), H);
        QCOMPARE(ByTag(d, rect).attribute("left"), QStringLiteral("0"));
        QCOMPARE(ByTag(d, rect).attribute("top"), QStringLiteral("0"));
    }
    QCOMPARE(ByTag(d, "bitmapinfoheader").attribute("biwidth"), W);
    QCOMPARE(ByTag(d, "bitmapinfoheader").attribute("biheight"), H);
    QCOMPARE(ByTag(d, "bitmapinfoheader").attribute("bisizeimage"), QStringLiteral("0"));

    QCOMPARE(Canonical(out), Expected(Profile(), W, H, V, A));
}

void TestProfileRewrite::textsFromTheModelCarryNoSeparators()
{
    // As the builder forms them for 640 x 480 at 8 / 8, with a user locale that groups digits.
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const QString V = ProfileDecimal(VideoBitrate32(8, 640, 480));
    const QString A = ProfileDecimal(AudioBitrate(8));
    QLocale::setDefault(before);
    TXMLDocument doc;
    const QDomDocument d = Parse(RewriteProfileText(doc, Profile(), ProfileDecimal(640), ProfileDecimal(480), V, A));
    QCOMPARE(ByTag(d, "streamconfig", 1).attribute("bitrate"), QStringLiteral("343466"));
    QCOMPARE(ByTag(d, "videoinfoheader").attribute("dwbitrate"), QStringLiteral("343466"));
    QCOMPARE(ByTag(d, "streamconfig", 0).attribute("bitrate"), QStringLiteral("18360"));
}

void TestProfileRewrite::layoutOfTheTextDoesNotShiftPositions_data()
{
    QTest::addColumn<QString>("text");
    QString compact = Profile();
    compact.replace(QRegularExpression(">\\s+<"), "><");
    QString crlfTabs = Profile();
    crlfTabs.replace("\n", "\r\n\t\t");
    QTest::newRow("indented") << Profile();
    QTest::newRow("no white space between elements") << compact;
    QTest::newRow("CRLF and tabs") << crlfTabs;
    QTest::newRow("XML declaration naming UTF-16") << ("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n" + Profile());
}

void TestProfileRewrite::layoutOfTheTextDoesNotShiftPositions()
{
    QFETCH(QString, text);
    TXMLDocument doc;
    const QString out = RewriteProfileText(doc, text, "640", "480", "343466", "18360");
    QCOMPARE(Canonical(out), Expected(text, "640", "480", "343466", "18360"));
}

void TestProfileRewrite::missingAttributeIsAdded()
{
    QString text = Profile();
    text.replace(" dwbitrate=\"32000\"", "");
    TXMLDocument doc;
    const QDomDocument d = Parse(RewriteProfileText(doc, text, "640", "480", "343466", "18360"));
    QCOMPARE(ByTag(d, "videoinfoheader").attribute("dwbitrate"), QStringLiteral("343466"));
}

void TestProfileRewrite::missingElementIsNamed_data()
{
    QTest::addColumn<QString>("tag");     // the element taken out of the text...
    QTest::addColumn<int>("index");       // ...the how-manieth of that name
    QTest::addColumn<QString>("message"); // what the error names

    QTest::newRow("no video stream") << "streamconfig" << 1 << "element <profile>: no child at position 1";
    QTest::newRow("no audio stream") << "streamconfig" << 0 << "element <profile>: no child at position 1";
    QTest::newRow("no media type in the video stream") << "wmmediatype" << 1 << "element <streamconfig>: no child at position 1";
    QTest::newRow("no video info header") << "videoinfoheader" << 0 << "element <wmmediatype>: no child at position 0";
    QTest::newRow("no target rectangle") << "rctarget" << 0 << "element <videoinfoheader>: no child at position 2";
    QTest::newRow("no bitmap info header") << "bitmapinfoheader" << 0 << "element <videoinfoheader>: no child at position 2";
}

void TestProfileRewrite::missingElementIsNamed()
{
    QFETCH(QString, tag);
    QFETCH(int, index);
    QFETCH(QString, message);
    QDomDocument d = Parse(Profile());
    QDomElement gone = ByTag(d, tag, index);
    QVERIFY(!gone.isNull());
    gone.parentNode().removeChild(gone);

    TXMLDocument doc;
    try {
        RewriteProfileText(doc, d.toString(4), "640", "480", "343466", "18360");
        QFAIL("no error raised");
    } catch (const EXMLDocError &e) {
        QCOMPARE(QString::fromStdString(e.what()), message);
    }
    // The document is not left active by an interrupted rewrite.
    QVERIFY(!doc.Active());
}

void TestProfileRewrite::notXmlRaises_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("where");
    QTest::newRow("plain text") << "not a profile" << "line 1, column 1";
    QTest::newRow("empty") << "" << "line ";
    QTest::newRow("unclosed element") << "<profile>\n  <streamconfig>\n</profile>" << "line 3, column ";
    QTest::newRow("cut off") << Profile().left(Profile().size() / 2) << "line ";
}

void TestProfileRewrite::notXmlRaises()
{
    QFETCH(QString, text);
    QFETCH(QString, where);
    TXMLDocument doc;
    try {
        RewriteProfileText(doc, text, "640", "480", "343466", "18360");
        QFAIL("no error raised");
    } catch (const EXMLDocError &e) {
        const QString what = QString::fromStdString(e.what());
        QVERIFY2(what.startsWith("XML parse error at ") && what.contains(where), qPrintable(what));
    }
    QVERIFY(!doc.Active());
}

void TestProfileRewrite::documentStates()
{
    TXMLDocument doc;
    QVERIFY_THROWS_EXCEPTION(EXMLDocError, doc.DocumentElement());
    doc.SetXML("<a>\n  <b x=\"1\"/>\n  <c/>\n</a>");
    QCOMPARE(doc.XML(), QStringLiteral("<a>\n  <b x=\"1\"/>\n  <c/>\n</a>"));
    doc.SetActive(true);
    TXMLNode a = doc.DocumentElement();
    QCOMPARE(a.NodeName(), QStringLiteral("a"));
    QCOMPARE(a.ChildNodes().Count(), 2);
    QCOMPARE(a.ChildNodes()[1].NodeName(), QStringLiteral("c"));
    a.ChildNodes()[0].SetAttribute("x", "2");
    // While active, the text is the document as modified.
    QCOMPARE(Canonical(doc.XML()), Canonical("<a><b x=\"2\"/><c/></a>"));
    QVERIFY_THROWS_EXCEPTION(EXMLDocError, a.ChildNodes()[2]);
    QVERIFY_THROWS_EXCEPTION(EXMLDocError, a.ChildNodes()[-1]);
    // A new text on an active document replaces it.
    doc.SetXML("<z/>");
    QCOMPARE(doc.DocumentElement().NodeName(), QStringLiteral("z"));
    doc.SetActive(false);
    QVERIFY_THROWS_EXCEPTION(EXMLDocError, doc.DocumentElement());
}

void TestProfileRewrite::trim_data()
{
    QTest::addColumn<QString>("saved");
    QTest::addColumn<QString>("trimmed");
    QTest::newRow("terminating NUL") << QString::fromUtf16(u"<a/>\0", 5) << "<a/>";
    QTest::newRow("line break and NUL") << QString::fromUtf16(u"<a/>\r\n\0", 7) << "<a/>";
    QTest::newRow("leading white space") << " \t\r\n<a/>" << "<a/>";
    QTest::newRow("control characters") << QString::fromUtf16(u"\x01\x1f<a/>\x7f\x1f\x00", 9) << QString::fromUtf16(u"<a/>\x7f", 5);
    QTest::newRow("inner white space kept") << "  <a>\n <b/> </a>\n" << "<a>\n <b/> </a>";
    QTest::newRow("ideographic space is not trimmed") << QStringLiteral("\u3000<a/>\u3000") << QStringLiteral("\u3000<a/>\u3000");
    QTest::newRow("non-breaking space is not trimmed") << QStringLiteral("<a/>\u00a0") << QStringLiteral("<a/>\u00a0");
    QTest::newRow("only white space and NUL") << QString::fromUtf16(u" \n\0", 3) << "";
    QTest::newRow("empty") << "" << "";
}

void TestProfileRewrite::trim()
{
    QFETCH(QString, saved);
    QFETCH(QString, trimmed);
    const std::u16string s(reinterpret_cast<const char16_t *>(saved.utf16()), size_t(saved.size()));
    QCOMPARE(TrimProfileText(s), trimmed);
}

void TestProfileRewrite::systemProfileRoundTrip()
{
    // The real system profile text, saved in two calls as the builder does, rewritten, and taken
    // back by the profile manager with the new bitrates and frame size.
    auto manager = WMCreateProfileManager();
    QVERIFY(manager);
    auto system = manager->LoadProfileByID(WMProfile_V80_56Video);
    QVERIFY(system);
    uint32_t length = 0;
    manager->SaveProfile(*system, nullptr, &length);
    QVERIFY(length > 1);
    std::u16string saved(length, u'\0');
    QVERIFY(manager->SaveProfile(*system, saved.data(), &length));
    const QString asLoaded = TrimProfileText(saved);
    QVERIFY(!asLoaded.isEmpty());
    QVERIFY(asLoaded.front() > QChar(' ') && asLoaded.back() > QChar(' '));

    const QString W = ProfileDecimal(640), H = ProfileDecimal(480);
    const QString V = ProfileDecimal(VideoBitrate32(8, 640, 480)), A = ProfileDecimal(AudioBitrate(8));
    TXMLDocument doc;
    const QString out = RewriteProfileText(doc, asLoaded, W, H, V, A);
    QCOMPARE(Canonical(out), Expected(asLoaded, W, H, V, A));

    const auto rewritten = manager->LoadProfileByData(out.toStdU16String());
    QVERIFY(rewritten);
    const WMProfileSettings &s = rewritten->Settings();
    QCOMPARE(s.AudioBitrate, 18360);
    QCOMPARE(s.VideoBitrate, 343466);
    QCOMPARE(s.Width, 640);
    QCOMPARE(s.Height, 480);
}

QTEST_APPLESS_MAIN(TestProfileRewrite)
#include "tst_profilerewrite.moc"
