// SPDX-License-Identifier: GPL-2.0-or-later
// The bitrate model: the two formulas, the display text of the labels and the profile's digits.

#include "logic/Bitrate.h"

#include <QLocale>
#include <QTest>

#include <limits>

class TestBitrate : public QObject {
    Q_OBJECT

private slots:
    void audioBitrate_data();
    void audioBitrate();
    void videoBitrate_data();
    void videoBitrate();
    void videoBitrateBeyond32Bit_data();
    void videoBitrateBeyond32Bit();
    void videoBitrate32Wraps_data();
    void videoBitrate32Wraps();
    void displayTextSeparator_data();
    void displayTextSeparator();
    void profileDecimalIgnoresLocale_data();
    void profileDecimalIgnoresLocale();
    void bitrateLocaleOverride();
};

static const QLocale kComma(QLocale::English, QLocale::UnitedStates);

void TestBitrate::audioBitrate_data()
{
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("bitrate");
    QTest::addColumn<QString>("text");
    QTest::newRow("1") << 1 << 11192 << "11,192";
    QTest::newRow("6") << 6 << 16312 << "16,312";
    QTest::newRow("8 (default)") << 8 << 18360 << "18,360";
    QTest::newRow("40") << 40 << 51128 << "51,128";
}

void TestBitrate::audioBitrate()
{
    QFETCH(int, position);
    QFETCH(int, bitrate);
    QFETCH(QString, text);
    QCOMPARE(AudioBitrate(position), bitrate);
    QCOMPARE(BitrateDisplayText(AudioBitrate(position), kComma), text);
}

void TestBitrate::videoBitrate_data()
{
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("w");
    QTest::addColumn<int>("h");
    QTest::addColumn<qint64>("bitrate");
    QTest::addColumn<QString>("text");

    // The texts as shown with a comma separator; the values are those digits.
    struct Frame {
        int w, h;
        const char *at1, *at6, *at8, *at40;
    };
    const Frame frames[] = {
        {176, 144, "6,160", "22,000", "28,336", "129,712"},
        {320, 240, "18,666", "66,666", "85,866", "393,066"},
        {640, 480, "74,666", "266,666", "343,466", "1,572,266"},
        {1280, 720, "224,000", "800,000", "1,030,400", "4,716,800"},
        {1920, 1080, "504,000", "1,800,000", "2,318,400", "10,612,800"},
    };
    for (const Frame &f : frames) {
        const std::pair<int, const char *> cells[] = {{1, f.at1}, {6, f.at6}, {8, f.at8}, {40, f.at40}};
        for (auto [p, shown] : cells) {
            const QString text = QString::fromLatin1(shown);
            QTest::addRow("%dx%d at %d", f.w, f.h, p) << p << f.w << f.h << QString(text).remove(',').toLongLong() << text;
        }
    }
    // A single-precision evaluation gives 104367 here: the exact product lies just above 104368.
    QTest::newRow("176x144 at 32") << 32 << 176 << 144 << qint64(104368) << "104,368";
    // The product lies just above 22000; truncation moves a negative value up toward zero.
    QTest::newRow("176x-144 at 6") << 6 << 176 << -144 << qint64(-22000) << "-22,000";
    QTest::newRow("-176x-144 at 6") << 6 << -176 << -144 << qint64(22000) << "22,000";
    QTest::newRow("640x-480 at 8") << 8 << 640 << -480 << qint64(-343466) << "-343,466";
    QTest::newRow("2x2 at 1") << 1 << 2 << 2 << qint64(0) << "";
    QTest::newRow("3x1 at 1") << 1 << 3 << 1 << qint64(0) << "";
    QTest::newRow("5x1 at 1") << 1 << 5 << 1 << qint64(1) << "1";
    QTest::newRow("2x-2 at 1") << 1 << 2 << -2 << qint64(0) << "";
    QTest::newRow("zero width") << 8 << 0 << 480 << qint64(0) << "";
    QTest::newRow("zero height") << 40 << 640 << 0 << qint64(0) << "";
}

void TestBitrate::videoBitrate()
{
    QFETCH(int, position);
    QFETCH(int, w);
    QFETCH(int, h);
    QFETCH(qint64, bitrate);
    QFETCH(QString, text);
    QCOMPARE(VideoBitrate(position, w, h), bitrate);
    // The profile's 32-bit form agrees with the dialog for every real frame size.
    QCOMPARE(qint64(VideoBitrate32(position, w, h)), bitrate);
    QCOMPARE(BitrateDisplayText(VideoBitrate(position, w, h), kComma), text);
}

void TestBitrate::videoBitrateBeyond32Bit_data()
{
    QTest::addColumn<int>("position");
    QTest::addColumn<qint64>("w");
    QTest::addColumn<qint64>("h");
    QTest::addColumn<qint64>("bitrate");
    constexpr qint64 i32max = std::numeric_limits<int32_t>::max();
    constexpr qint64 i64max = std::numeric_limits<int64_t>::max();
    constexpr qint64 i64min = std::numeric_limits<int64_t>::min();
    // Exact quotients (computed with arbitrary precision) of pixel counts far past 32 bits.
    QTest::newRow("int32 max squared at 1") << 1 << i32max << i32max << qint64(1120896028380699648);
    QTest::newRow("int32 max squared at 1, negative") << 1 << i32max << -i32max << qint64(-1120896028380699648);
    QTest::newRow("46341x46341 at 6") << 6 << qint64(46341) << qint64(46341) << qint64(1864139189);
    // Beyond the 64-bit range the value stays at its end instead of wrapping or overflowing.
    QTest::newRow("int32 max squared at 40") << 40 << i32max << i32max << i64max;
    QTest::newRow("int32 max squared at 40, negative") << 40 << -i32max << i32max << i64min;
    QTest::newRow("int64 extremes") << 8 << i64max << i64min << i64min;
    QTest::newRow("int64 min by -1") << 8 << i64min << qint64(-1) << i64max;
}

void TestBitrate::videoBitrateBeyond32Bit()
{
    QFETCH(int, position);
    QFETCH(qint64, w);
    QFETCH(qint64, h);
    QFETCH(qint64, bitrate);
    QCOMPARE(VideoBitrate(position, w, h), bitrate);
}

void TestBitrate::videoBitrate32Wraps_data()
{
    QTest::addColumn<int>("position");
    QTest::addColumn<int>("w");
    QTest::addColumn<int>("h");
    QTest::addColumn<int>("bitrate");
    // 46341^2 wraps to -2147479015 pixels as a 32-bit product.
    QTest::newRow("pixel count wraps") << 6 << 46341 << 46341 << -1864131146;
    // 2^16 squared wraps to 0.
    QTest::newRow("pixel count wraps to 0") << 40 << 65536 << 65536 << 0;
    // 10990940666 bits per second taken as 32 bits.
    QTest::newRow("result wraps") << 40 << std::numeric_limits<int32_t>::max() << 1 << -1893961222;
}

void TestBitrate::videoBitrate32Wraps()
{
    QFETCH(int, position);
    QFETCH(int, w);
    QFETCH(int, h);
    QFETCH(int, bitrate);
    QCOMPARE(VideoBitrate32(position, w, h), bitrate);
}

void TestBitrate::displayTextSeparator_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<qint64>("value");
    QTest::addColumn<QString>("text");

    QLocale omitting(QLocale::English, QLocale::UnitedStates);
    omitting.setNumberOptions(QLocale::OmitGroupSeparator);
    const QLocale german(QLocale::German, QLocale::Germany);
    const QLocale japanese(QLocale::Japanese, QLocale::Japan);

    QTest::newRow("comma, 3 digits") << kComma << qint64(999) << "999";
    QTest::newRow("comma, 4 digits") << kComma << qint64(1000) << "1,000";
    QTest::newRow("comma, 6 digits") << kComma << qint64(100000) << "100,000";
    QTest::newRow("comma, 7 digits") << kComma << qint64(1572266) << "1,572,266";
    QTest::newRow("comma, negative 4 digits") << kComma << qint64(-1000) << "-1,000";
    QTest::newRow("comma, negative 3 digits") << kComma << qint64(-999) << "-999";
    QTest::newRow("comma, zero") << kComma << qint64(0) << "";
    QTest::newRow("comma, int64 min") << kComma << std::numeric_limits<qint64>::min()
                                      << "-9,223,372,036,854,775,808";
    QTest::newRow("japanese") << japanese << qint64(343466) << "343,466";
    QTest::newRow("german dot") << german << qint64(1572266) << "1.572.266";
    QTest::newRow("german dot, negative") << german << qint64(-22000) << "-22.000";
    QTest::newRow("german, zero") << german << qint64(0) << "";
    QTest::newRow("omitted separator") << omitting << qint64(1572266) << "1572266";
    QTest::newRow("C locale omits it") << QLocale::c() << qint64(-343466) << "-343466";
}

void TestBitrate::displayTextSeparator()
{
    QFETCH(QLocale, locale);
    QFETCH(qint64, value);
    QFETCH(QString, text);
    QCOMPARE(BitrateDisplayText(value, locale), text);
}

void TestBitrate::profileDecimalIgnoresLocale_data()
{
    QTest::addColumn<qint64>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("video 640x480 at 8") << qint64(VideoBitrate32(8, 640, 480)) << "343466";
    QTest::newRow("seven digits") << qint64(1572266) << "1572266";
    QTest::newRow("negative") << qint64(-343466) << "-343466";
    QTest::newRow("zero") << qint64(0) << "0";
    QTest::newRow("int32 min") << qint64(std::numeric_limits<int32_t>::min()) << "-2147483648";
}

void TestBitrate::profileDecimalIgnoresLocale()
{
    QFETCH(qint64, value);
    QFETCH(QString, text);
    const QLocale before;
    // Whatever the user's settings, the profile gets bare digits.
    for (const QLocale &l : {QLocale(QLocale::German, QLocale::Germany), kComma, QLocale(QLocale::Arabic, QLocale::Egypt)}) {
        QLocale::setDefault(l);
        QCOMPARE(ProfileDecimal(value), text);
    }
    QLocale::setDefault(before);
}

void TestBitrate::bitrateLocaleOverride()
{
    SetBitrateLocale(QLocale(QLocale::German, QLocale::Germany));
    QCOMPARE(BitrateDisplayText(1000, BitrateLocale()), QStringLiteral("1.000"));
    SetBitrateLocale(std::nullopt);
    QCOMPARE(BitrateLocale(), QLocale::system());
}

QTEST_APPLESS_MAIN(TestBitrate)
#include "tst_bitrate.moc"
