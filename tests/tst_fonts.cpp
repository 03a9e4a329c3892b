// SPDX-License-Identifier: GPL-2.0-or-later
// Fonts for the Japanese user interface: the windows' texts are found drawable when a font with
// Japanese is installed; with only a Latin font they are not, and the box that says so is readable
// in that font and names the package to install. The second case runs under a font configuration
// of the test's own that holds only DejaVu (see CMakeLists.txt).

#include "TestApp.h"

#include "windows/U_SelectAudioDevice.h"
#include "windows/U_SelectComp.h"
#include "windows/U_SelectVideoDevice.h"
#include "windows/Unit1.h"
#include "controls/FontCheck.h"

#include <QFontDatabase>
#include <QFontMetrics>
#include <QMessageBox>
#include <QTest>

using namespace testapp;

namespace {
QList<QWidget *> Windows()
{
    return {F_Main, F_SelectVideo, F_SelectAudio, F_Comp};
}
} // namespace

class TestFonts : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { InitMedia(); }
    void init() { CreateWindows(); }
    void cleanup() { DestroyWindows(); }

    void withJapaneseFont()
    {
        if (QFontDatabase::families(QFontDatabase::Japanese).isEmpty())
            QSKIP("no font with Japanese characters is installed (Debian: fonts-noto-cjk)");
        QCOMPARE(CharactersWithoutFont(Windows()), QString());
    }

    void withOnlyLatinFont()
    {
        if (qEnvironmentVariableIsEmpty("FONTCONFIG_FILE"))
            QSKIP("runs as tst_fonts_dejavu_only, under a font configuration of its own");
        QVERIFY2(QFontDatabase::families(QFontDatabase::Japanese).isEmpty(),
                 "this case needs the test's DejaVu-only font configuration (FONTCONFIG_FILE)");
        const QString uncovered = CharactersWithoutFont(Windows());
        // The main window's Start caption, the audio dialog's title, the bitrate dialog's labels.
        for (const QString &c : {QStringLiteral("録"), QStringLiteral("音"), QStringLiteral("質")})
            QVERIFY2(uncovered.contains(c), qPrintable(c + QStringLiteral(" is not among: ") + uncovered));
        // Latin letters and digits of the captions ("Status:", "(&S)") do have a font.
        for (const QChar c : QStringLiteral("StaOK0123"))
            QVERIFY2(!uncovered.contains(c), qPrintable(QStringLiteral("%1 reported without a font").arg(c)));

        QString text, englishMissing;
        OnNextModal([&](QWidget *w) {
            text = MessageText(w);
            // Everything before the Japanese paragraph must be drawable in the box's own font.
            const QFontMetrics metrics(w->font());
            const QString english = text.left(text.indexOf(QStringLiteral("Tessaline の")));
            for (const char32_t c : english.toUcs4())
                if (c > 0x20 && !metrics.inFontUcs4(c))
                    englishMissing += QString::fromUcs4(&c, 1);
            AcceptMessage(w);
        });
        ShowNoFontBox();
        QCOMPARE(ModalTimeouts(), 0);
        QVERIFY2(text.contains(QStringLiteral("No installed font has the Japanese characters")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("apt-get install fonts-noto-cjk")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("フォントがインストールされていません")), qPrintable(text));
        QVERIFY2(text.indexOf(QStringLiteral("Tessaline の")) > 100, "the English part comes first");
        QCOMPARE(englishMissing, QString());
    }
};

TESSALINE_TEST_MAIN(TestFonts)
#include "tst_fonts.moc"
