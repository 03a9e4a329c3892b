// SPDX-License-Identifier: GPL-2.0-or-later
// Inputs found by fuzzing the profile manager and the profile rewrite (tests/fuzz), and the hostile
// texts tried on them: entity tricks, deep nesting, huge and oddly written numbers, stray code units,
// NULs, a text far larger than any profile. LoadProfileByData gives no profile or a valid one and
// never raises; the rewrite gives a text or raises EXMLDocError.

#include "logic/Bitrate.h"
#include "logic/ProfileRewrite.h"
#include "records/Guids.h"
#include "records/ProfileManager.h"
#include "records/XMLDocument.h"

#include <QTest>

#include <memory>
#include <string>

namespace {

// The system profile as the builder gets it: two-call SaveProfile, NUL included.
std::u16string SavedSystemProfile()
{
    const auto manager = WMCreateProfileManager();
    const auto profile = manager->LoadProfileByID(WMProfile_V80_56Video);
    if (!profile)
        return {};
    uint32_t length = 0;
    manager->SaveProfile(*profile, nullptr, &length);
    std::u16string text(length, u'\0');
    manager->SaveProfile(*profile, text.data(), &length);
    return text;
}

QString Verbatim(const std::u16string &s)
{
    return QString(reinterpret_cast<const QChar *>(s.data()), qsizetype(s.size()));
}

// The system profile as loaded (trimmed), as a QString.
QString SystemText()
{
    return TrimProfileText(SavedSystemProfile());
}

// The system text with one exact fragment replaced; fails the test when the fragment is absent.
QString Edited(const QString &from, const QString &to)
{
    QString text = SystemText();
    const qsizetype at = text.indexOf(from);
    if (at < 0)
        qFatal("fragment not in the system profile: %s", qPrintable(from));
    return text.replace(at, from.size(), to);
}

QString Rewritten640x480()
{
    TXMLDocument doc;
    return RewriteProfileText(doc, SystemText(), "640", "480", "343466", "18360");
}

QString BillionLaughs()
{
    QString text = QStringLiteral("<?xml version=\"1.0\"?>\n<!DOCTYPE profile [\n<!ENTITY l0 \"lol\">\n");
    for (int i = 1; i < 10; ++i) {
        text += QStringLiteral("<!ENTITY l%1 \"").arg(i);
        for (int k = 0; k < 10; ++k)
            text += QStringLiteral("&l%1;").arg(i - 1);
        text += QStringLiteral("\">\n");
    }
    return text + QStringLiteral("]>\n<profile>&l9;</profile>");
}

// The two streams of the system profile hidden in an internal entity.
QString StreamsInEntity()
{
    const QString system = SystemText();
    const qsizetype open = system.indexOf(u'>') + 1;
    const qsizetype close = system.lastIndexOf(QLatin1String("</profile>"));
    QString streams = system.mid(open, close - open);
    // One line: the parser does not take line breaks inside markup that comes from an entity.
    streams = streams.simplified().replace(u'"', u'\'');
    return QStringLiteral("<!DOCTYPE profile [<!ENTITY s \"") + streams + QStringLiteral("\">]>")
           + system.left(open) + QStringLiteral("&s;</profile>");
}

QString ExternalEntity()
{
    return Edited(QStringLiteral("<profile "),
                  QStringLiteral("<!DOCTYPE profile [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n<profile "))
        .replace(QStringLiteral("<streamconfig"), QStringLiteral("&x;<streamconfig"));
}

QString Nested(int depth)
{
    return QStringLiteral("<profile>").repeated(depth) + QStringLiteral("</profile>").repeated(depth);
}

// The system profile with a 10 MB comment in it: well-formed, harmless, far beyond any real profile.
QString TenMegabytes()
{
    return Edited(QStringLiteral("<streamconfig"),
                  QStringLiteral("<!--") + QString(10 * 1024 * 1024, u'x') + QStringLiteral("-->\n<streamconfig"));
}

// Each code unit swapped end for end, with the swapped byte-order mark in front: valid UTF-16 in the
// other byte order, not a profile as given.
QString ByteSwappedWithMark()
{
    QString text = SystemText();
    for (QChar &c : text)
        c = QChar(char16_t((c.unicode() >> 8) | (c.unicode() << 8)));
    return QChar(char16_t(0xFFFE)) + text;
}

} // namespace

class TestProfileFuzzRegressions : public QObject {
    Q_OBJECT

private slots:
    void trimKeepsTheCodeUnits_data();
    void trimKeepsTheCodeUnits();
    void loadProfileByData_data();
    void loadProfileByData();
    void rewriteOfHostileTexts_data();
    void rewriteOfHostileTexts();
};

void TestProfileFuzzRegressions::trimKeepsTheCodeUnits_data()
{
    QTest::addColumn<QString>("saved");
    QTest::addColumn<QString>("loaded");
    const QChar swappedMark(char16_t(0xFFFE));
    const QChar mark(char16_t(0xFEFF));
    const QChar lone(char16_t(0xD800));
    // Found by fuzz_profile_rewrite: U+FFFE after the trimmed white space was taken as a byte-order
    // mark and the rest of the text came back byte-swapped.
    QTest::newRow("U+FFFE after white space") << QString(" ") + swappedMark + "<a/>\n" << swappedMark + QString("<a/>");
    QTest::newRow("U+FEFF after white space") << QString("\t") + mark + "<a/>" << mark + QString("<a/>");
    QTest::newRow("unpaired surrogate inside") << QString("\n<a>") + lone + "</a>" << QString("<a>") + lone + "</a>";
    QTest::newRow("NUL in the middle") << QString::fromUtf16(u"<a>\0</a>\0", 9) << QString::fromUtf16(u"<a>\0</a>", 8);
}

void TestProfileFuzzRegressions::trimKeepsTheCodeUnits()
{
    QFETCH(QString, saved);
    QFETCH(QString, loaded);
    const QString trimmed = TrimProfileText(saved.toStdU16String());
    QCOMPARE(trimmed.size(), loaded.size());
    QCOMPARE(trimmed, loaded);
}

void TestProfileFuzzRegressions::loadProfileByData_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<int>("width"); // of the accepted profile
    QTest::addColumn<int>("videoBitrate");

    const QString system = SystemText();
    QTest::newRow("system profile") << system << true << 176 << 32000;
    QTest::newRow("rewritten for 640 x 480") << Rewritten640x480() << true << 640 << 343466;
    QTest::newRow("saved text, NUL included") << Verbatim(SavedSystemProfile()) << true << 176 << 32000;
    QTest::newRow("byte-order mark in front") << QChar(char16_t(0xFEFF)) + system << true << 176 << 32000;
    QTest::newRow("found: byte-swapped behind U+FFFE") << ByteSwappedWithMark() << false << 0 << 0;
    QTest::newRow("comment between the streams")
        << Edited("</streamconfig>", "</streamconfig><!-- x --><?pi x?>") << true << 176 << 32000;

    QTest::newRow("empty") << QString() << false << 0 << 0;
    QTest::newRow("only a NUL") << QString(QChar(u'\0')) << false << 0 << 0;
    QTest::newRow("NUL in the middle") << Edited("<streamconfig", QString(QChar(u'\0')) + "<streamconfig") << false << 0 << 0;
    QTest::newRow("billion laughs") << BillionLaughs() << false << 0 << 0;
    QTest::newRow("streams in an internal entity") << StreamsInEntity() << false << 0 << 0;
    QTest::newRow("external entity") << ExternalEntity() << false << 0 << 0;
    QTest::newRow("100000 levels deep") << Nested(100000) << false << 0 << 0;
    QTest::newRow("10 MB") << TenMegabytes() << false << 0 << 0;
    QTest::newRow("namespaced document element")
        << Edited("<profile ", "<p:profile xmlns:p=\"urn:x\" ").replace("</profile>", "</p:profile>") << false << 0 << 0;
    // The XML parser lets an unpaired surrogate through; the writer does not read the name.
    QTest::newRow("unpaired surrogate in the name")
        << Edited("dial-up", QString("dial") + QChar(char16_t(0xDC00)) + "up") << true << 176 << 32000;

    // Numbers: plain decimal only, within what the encoders take.
    QTest::newRow("width +176") << Edited("biwidth=\"176\"", "biwidth=\"+176\"") << false << 0 << 0;
    QTest::newRow("width 0xB0") << Edited("biwidth=\"176\"", "biwidth=\"0xB0\"") << false << 0 << 0;
    QTest::newRow("width with a space") << Edited("biwidth=\"176\"", "biwidth=\" 176\"") << false << 0 << 0;
    QTest::newRow("width with a line break") << Edited("biwidth=\"176\"", "biwidth=\"176&#10;\"") << false << 0 << 0;
    QTest::newRow("width as a character reference") << Edited("biwidth=\"176\"", "biwidth=\"&#49;76\"") << true << 176 << 32000;
    QTest::newRow("width -176") << Edited("biwidth=\"176\"", "biwidth=\"-176\"") << false << 0 << 0;
    QTest::newRow("width 4098") << Edited("biwidth=\"176\"", "biwidth=\"4098\"") << false << 0 << 0;
    QTest::newRow("width of 30 digits") << Edited("biwidth=\"176\"", "biwidth=\"000000000000000000000000000176\"") << false << 0 << 0;
    QTest::newRow("bitrate 2147483647") << Edited(" bitrate=\"32000\"", " bitrate=\"2147483647\"") << true << 176 << 2147483647;
    QTest::newRow("bitrate 2147483648") << Edited(" bitrate=\"32000\"", " bitrate=\"2147483648\"") << false << 0 << 0;
    QTest::newRow("bitrate of 20 nines") << Edited(" bitrate=\"32000\"", " bitrate=\"99999999999999999999\"") << false << 0 << 0;
    QTest::newRow("bitrate -9223372036854775808") << Edited(" bitrate=\"32000\"", " bitrate=\"-9223372036854775808\"") << false << 0 << 0;
    QTest::newRow("bitrate with a separator") << Edited(" bitrate=\"32000\"", " bitrate=\"32,000\"") << false << 0 << 0;
    QTest::newRow("frame time 0") << Edited("avgtimeperframe=\"333333\"", "avgtimeperframe=\"0\"") << false << 0 << 0;
    QTest::newRow("format tag 0x0161") << Edited("wFormatTag=\"353\"", "wFormatTag=\"0x0161\"") << true << 176 << 32000;
    QTest::newRow("format tag 0x00000161") << Edited("wFormatTag=\"353\"", "wFormatTag=\"0x00000161\"") << false << 0 << 0;
    QTest::newRow("format tag 0x") << Edited("wFormatTag=\"353\"", "wFormatTag=\"0x\"") << false << 0 << 0;
}

void TestProfileFuzzRegressions::loadProfileByData()
{
    QFETCH(QString, text);
    QFETCH(bool, accepted);
    QFETCH(int, width);
    QFETCH(int, videoBitrate);

    const auto manager = WMCreateProfileManager();
    std::shared_ptr<IWMProfile> profile;
    try {
        profile = manager->LoadProfileByData(text.toStdU16String());
    } catch (...) {
        QFAIL("LoadProfileByData raised");
    }
    QCOMPARE(profile != nullptr, accepted);
    if (!profile)
        return;
    const std::u16string given = text.toStdU16String();
    QCOMPARE(Verbatim(profile->Text()), Verbatim(given.substr(0, given.find(u'\0'))));
    QVERIFY(profile->ProfileID().IsNull());
    QCOMPARE(profile->Settings().Width, width);
    QCOMPARE(profile->Settings().VideoBitrate, videoBitrate);
}

void TestProfileFuzzRegressions::rewriteOfHostileTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("error"); // part of the EXMLDocError message; empty: the rewrite succeeds
    QTest::addColumn<bool>("loads"); // the rewritten text gives a profile

    QTest::newRow("billion laughs") << BillionLaughs() << "entity expansion limit" << false;
    // The document model expands internal entities, so the rewrite reaches the streams; the
    // serialisation keeps the document type, which the profile manager refuses.
    QTest::newRow("streams in an internal entity") << StreamsInEntity() << "" << false;
    QTest::newRow("external entity") << ExternalEntity() << "" << false;
    QTest::newRow("2000 levels deep") << Nested(2000) << "element <profile>: no child at position 1" << false;
    QTest::newRow("10 MB") << TenMegabytes() << "" << false;
    QTest::newRow("NUL in the middle") << Edited("<streamconfig", QString(QChar(u'\0')) + "<streamconfig") << "XML parse error" << false;
    QTest::newRow("unpaired surrogate in the name") << Edited("dial-up", QString("dial") + QChar(char16_t(0xDC00)) + "up") << "" << true;
    QTest::newRow("byte-swapped behind U+FFFE") << ByteSwappedWithMark() << "XML parse error" << false;
    // Found by fuzz_profile_rewrite: QDom takes this processing instruction but writes it back as
    // "<?` ?>", which it then refuses; the profile manager refuses the rewritten text, and the
    // builder falls back on the system profile.
    QTest::newRow("found: processing instruction named `") << Edited("<rcsource", "<?`?><rcsource") << "" << false;
}

void TestProfileFuzzRegressions::rewriteOfHostileTexts()
{
    QFETCH(QString, text);
    QFETCH(QString, error);
    QFETCH(bool, loads);

    const QString W = ProfileDecimal(640);
    const QString H = ProfileDecimal(480);
    const QString V = ProfileDecimal(VideoBitrate32(8, 640, 480));
    const QString A = ProfileDecimal(AudioBitrate(8));
    TXMLDocument doc;
    QString rewritten;
    try {
        rewritten = RewriteProfileText(doc, text, W, H, V, A);
    } catch (const EXMLDocError &e) {
        QVERIFY(!doc.Active());
        if (error.isEmpty())
            QFAIL(e.what());
        QVERIFY2(QString::fromStdString(e.what()).contains(error), e.what());
        return;
    }
    QVERIFY(!doc.Active());
    QVERIFY2(error.isEmpty(), "the rewrite did not raise");
    QVERIFY(!rewritten.contains(QLatin1String("root:"))); // no file was read in
    const auto profile = WMCreateProfileManager()->LoadProfileByData(rewritten.toStdU16String());
    QCOMPARE(profile != nullptr, loads);
    if (profile) {
        QCOMPARE(profile->Settings().Width, 640);
        QCOMPARE(profile->Settings().Height, 480);
        QCOMPARE(ProfileDecimal(profile->Settings().VideoBitrate), V);
        QCOMPARE(ProfileDecimal(profile->Settings().AudioBitrate), A);
    }
}

QTEST_APPLESS_MAIN(TestProfileFuzzRegressions)
#include "tst_profile_fuzz_regressions.moc"
