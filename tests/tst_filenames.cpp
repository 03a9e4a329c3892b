// SPDX-License-Identifier: GPL-2.0-or-later
// Preparing the save dialog from the last file name, and the dialog's extension and filter rules.

#include "controls/SaveDialog.h"
#include "logic/FileNames.h"

#include <QTest>

class TestFileNames : public QObject {
    Q_OBJECT
private slots:
    void preset_data()
    {
        QTest::addColumn<QString>("last");
        QTest::addColumn<QString>("initialDir");
        QTest::addColumn<QString>("expectedDir");
        QTest::addColumn<QString>("expectedName");
        QTest::newRow("first start") << "" << "" << "" << "";
        QTest::newRow("full path") << "/home/u/Videos/a.wmv" << "" << "/home/u/Videos/" << "a.wmv";
        QTest::newRow("bare name keeps the folder") << "b.wmv" << "/old/" << "/old/" << "b.wmv";
        QTest::newRow("folder only keeps the whole name") << "/home/u/" << "" << "/home/u/" << "/home/u/";
        QTest::newRow("blank name part kept as is") << "/home/u/  " << "" << "/home/u/" << "/home/u/  ";
        QTest::newRow("name with spaces kept untrimmed") << "/v/ my rec .wmv" << "" << "/v/" << " my rec .wmv";
        QTest::newRow("japanese") << "/録画/テスト.wmv" << "" << "/録画/" << "テスト.wmv";
        QTest::newRow("root") << "/x.wmv" << "" << "/" << "x.wmv";
    }
    void preset()
    {
        QFETCH(QString, last);
        QFETCH(QString, initialDir);
        QFETCH(QString, expectedDir);
        QFETCH(QString, expectedName);
        const SaveDialogPreset p = PresetFromLastFileName(last, initialDir);
        QCOMPARE(p.InitialDir, expectedDir);
        QCOMPARE(p.FileName, expectedName);
    }

    void trimBlanksRemovesControlCharacters()
    {
        QCOMPARE(TrimBlanks(QStringLiteral("\t a b \r\n")), QStringLiteral("a b"));
        QCOMPARE(TrimBlanks(QString(QChar(0)) + "x" + QChar(0x1f)), QStringLiteral("x"));
        QCOMPARE(TrimBlanks(QStringLiteral("   ")), QString());
        // U+3000 is above U+0020: not a blank here.
        QCOMPARE(TrimBlanks(QStringLiteral("\u3000x")), QStringLiteral("\u3000x"));
    }

    void defaultExtension_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no extension") << "/v/rec" << "/v/rec.wmv";
        QTest::newRow("has wmv") << "/v/rec.wmv" << "/v/rec.wmv";
        QTest::newRow("other extension kept") << "/v/rec.asf" << "/v/rec.asf";
        QTest::newRow("dot in folder") << "/v.d/rec" << "/v.d/rec.wmv";
        QTest::newRow("other case kept") << "/v/rec.WMV" << "/v/rec.WMV";
        // A dot that does not start a file type leaves the name without one.
        QTest::newRow("ends in a dot") << "/v/dot." << "/v/dot..wmv";
        QTest::newRow("locale-like name") << "/v/日本語_ja_JP.UTF-8" << "/v/日本語_ja_JP.UTF-8.wmv";
        QTest::newRow("version number") << "/v/take v1.2" << "/v/take v1.2.wmv";
        QTest::newRow("long word after the dot") << "/v/notes.final" << "/v/notes.final.wmv";
        QTest::newRow("hidden name") << "/v/.rec" << "/v/.rec.wmv";
    }
    void defaultExtension()
    {
        QFETCH(QString, typed);
        QFETCH(QString, expected);
        QCOMPARE(WithDefaultExtension(typed, QStringLiteral("wmv")), expected);
    }

    // Typed text is one name: quotes are part of it, never a list of names.
    void typedSaveName_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("expected");
        QTest::newRow("plain") << "take" << "/nowhere/dir/take";
        QTest::newRow("quote inside a full path") << "/nowhere/out/1/q\"x" << "/nowhere/out/1/q\"x";
        QTest::newRow("quoted word") << "say \"hi\"" << "/nowhere/dir/say \"hi\"";
        QTest::newRow("quotes in the middle") << "a\"b\"c" << "/nowhere/dir/a\"b\"c";
        QTest::newRow("a list as a file dialog would write it") << "\"a\" \"b\"" << "/nowhere/dir/\"a\" \"b\"";
#ifdef Q_OS_UNIX
        QTest::newRow("home") << "~/v/q\"x" << "/home/u/v/q\"x";
#endif
        QTest::newRow("tilde inside a name") << "a~\"b" << "/nowhere/dir/a~\"b";
        QTest::newRow("another user's home is a name") << "~other\"x" << "/nowhere/dir/~other\"x";
        QTest::newRow("nothing typed") << "" << "";
    }
    void typedSaveName()
    {
        QFETCH(QString, typed);
        QFETCH(QString, expected);
        QCOMPARE(TypedSaveName(typed, QStringLiteral("/nowhere/dir"), QStringLiteral("/home/u")), expected);
    }

    void controlCharactersLeaveTheName_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("expected");
        QTest::newRow("none") << "take 1" << "take 1";
        QTest::newRow("pasted line break at the end") << "take\n" << "take";
        QTest::newRow("line break inside") << "ta\r\nke" << "take";
        QTest::newRow("tab") << "a\tb" << "ab";
        QTest::newRow("delete") << QString("a") + QChar(0x7f) + "b" << "ab";
        QTest::newRow("japanese and an ideographic space kept") << "録画\u3000一" << "録画\u3000一";
    }
    void controlCharactersLeaveTheName()
    {
        QFETCH(QString, typed);
        QFETCH(QString, expected);
        QCOMPARE(WithoutControlCharacters(typed), expected);
    }

    void filterHasOneEntryShownAsWmv()
    {
        QCOMPARE(FilterToNameFilters(QStringLiteral("wmv|*.wmv")), QStringList{QStringLiteral("wmv (*.wmv)")});
    }
};

QTEST_GUILESS_MAIN(TestFileNames)
#include "tst_filenames.moc"
