// SPDX-License-Identifier: GPL-2.0-or-later
// What the windows say about the recording's file: the system's reasons in Japanese, the Start
// refusals by kind, and "saved" said only of a file that was finished.

#include "records/FileLimits.h"
#include "windows/FileMessages.h"

#include <QTest>

#include <cerrno>
#include <cstring>

class TestFileMessages : public QObject {
    Q_OBJECT
private slots:
    void systemReasons_data()
    {
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no space") << int(ENOSPC) << "ディスクの空きがありません";
        QTest::newRow("file too large") << int(EFBIG) << "ファイルの大きさの上限に達しました";
        QTest::newRow("read-only") << int(EROFS) << "読み取り専用の場所です";
        QTest::newRow("permission") << int(EACCES) << "書き込みが許可されていません";
        QTest::newRow("not permitted") << int(EPERM) << "書き込みが許可されていません";
        QTest::newRow("too long") << int(ENAMETOOLONG) << "名前が長すぎます";
        QTest::newRow("in use") << int(EBUSY) << "ほかのプログラムが使用中です";
        QTest::newRow("I/O error") << int(EIO) << "保存先の読み書きでエラーが起きました";
        QTest::newRow("device gone") << int(ENODEV) << "保存先の装置が見つかりません";
        QTest::newRow("no such device or address") << int(ENXIO) << "保存先の装置が見つかりません";
        QTest::newRow("missing") << int(ENOENT) << "フォルダーまたはファイルがありません";
        QTest::newRow("not a folder") << int(ENOTDIR) << "途中の名前がフォルダーではありません";
        QTest::newRow("not listed: the system's words stand") << int(EXDEV) << "";
    }
    void systemReasons()
    {
        QFETCH(int, error);
        QFETCH(QString, expected);
        QCOMPARE(SystemReasonText(error), expected);
        // The media framework passes on only the system's words; they lead back to the number.
        const QString words = QString::fromLocal8Bit(std::strerror(error));
        QCOMPARE(ErrorOfSystemText(words), error);
        QCOMPARE(ReasonForUser(0, words), expected.isEmpty() ? words : expected);
    }

    // Start's refusals: each says its own cause, and only a folder's problem sends the user to the
    // folder.
    void startRefusals_data()
    {
        using R = TTargetRefusal;
        QTest::addColumn<int>("refusal");
        QTest::addColumn<int>("error");
        QTest::addColumn<QString>("says");
        QTest::addColumn<bool>("folderAdvice");
        QTest::newRow("in use") << int(R::InUse) << 0 << "別の録画が書き込み中" << false;
        QTest::newRow("pipe or device") << int(R::NotRegular) << 0 << "通常のファイルではない" << false;
        QTest::newRow("a folder of that name") << int(R::Folder) << 0 << "はフォルダーのため" << false;
        QTest::newRow("folder missing") << int(R::None) << int(ENOENT) << "理由: フォルダーまたはファイルがありません" << true;
        QTest::newRow("read-only folder") << int(R::None) << int(EACCES) << "書き込みできる別のフォルダー" << false;
        QTest::newRow("name too long") << int(R::None) << int(ENAMETOOLONG) << "短くしてください" << false;
        QTest::newRow("disk full") << int(R::None) << int(ENOSPC) << "ディスクの空きを増やす" << false;
        QTest::newRow("device gone") << int(R::None) << int(ENODEV) << "装置がつながっているか" << false;
    }
    void startRefusals()
    {
        QFETCH(int, refusal);
        QFETCH(int, error);
        QFETCH(QString, says);
        QFETCH(bool, folderAdvice);
        const QString file = QStringLiteral("/v/take.wmv");
        const QString text = StartFileErrorText(TTargetRefusal(refusal), file, error,
                                                error ? QString::fromLocal8Bit(std::strerror(error)) : QString());
        QVERIFY2(text.contains(file) && text.contains(says), qPrintable(text));
        QCOMPARE(text.contains(QStringLiteral("フォルダーがあるか確かめる")), folderAdvice);
        // No English inside the Japanese sentence for the cases listed.
        if (error)
            QVERIFY2(!text.contains(QString::fromLocal8Bit(std::strerror(error))), qPrintable(text));
    }

    // After a failed write, "saved" only when the file's end was written.
    void writeFailures_data()
    {
        QTest::addColumn<int>("outcome");
        QTest::addColumn<bool>("saved");
        QTest::addColumn<QString>("says");
        QTest::newRow("finished") << int(TRecordedFile::Whole) << true << "保存されています";
        QTest::newRow("end not written") << int(TRecordedFile::Unfinished) << false << "シークできない";
        QTest::newRow("nothing recorded") << int(TRecordedFile::Empty) << false << "ファイルは残していません";
        QTest::newRow("nothing recorded over a file") << int(TRecordedFile::Kept) << false << "元のファイルをそのまま";
        QTest::newRow("deleted meanwhile") << int(TRecordedFile::Gone) << false << "保存されていません";
        QTest::newRow("replaced meanwhile") << int(TRecordedFile::Replaced) << false << "置き換えられた";
    }
    void writeFailures()
    {
        QFETCH(int, outcome);
        QFETCH(bool, saved);
        QFETCH(QString, says);
        const QString text = WriteFailedText(QStringLiteral("/v/take.wmv"), QString::fromLocal8Bit(std::strerror(EIO)),
                                             TRecordedFile(outcome));
        QVERIFY2(text.contains(QStringLiteral("録画を終了しました（保存先の読み書きでエラーが起きました）")), qPrintable(text));
        QVERIFY2(text.contains(says), qPrintable(text));
        QCOMPARE(text.contains(QStringLiteral("保存されています")), saved);
    }

    // Only FAT, under any of the names systems give it, stops a recording at a file size.
    void fileSizeLimits_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<quint64>("limit");
        QTest::newRow("Linux vfat") << "vfat" << quint64(0xFFFFFFFFu);
        QTest::newRow("Linux msdos") << "msdos" << quint64(0xFFFFFFFFu);
        QTest::newRow("Windows FAT32") << "FAT32" << quint64(0xFFFFFFFFu);
        QTest::newRow("Windows FAT") << "FAT" << quint64(0xFFFFFFFFu);
        QTest::newRow("exFAT") << "exfat" << quint64(0);
        QTest::newRow("NTFS") << "NTFS" << quint64(0);
        QTest::newRow("ext4") << "ext4" << quint64(0);
        QTest::newRow("tmpfs") << "tmpfs" << quint64(0);
        QTest::newRow("unknown") << "" << quint64(0);
    }
    void fileSizeLimits()
    {
        QFETCH(QString, type);
        QFETCH(quint64, limit);
        QCOMPARE(quint64(FileSizeLimitOf(type)), limit);
    }

    void fileSizeLimitNear()
    {
        const QString text = FileSizeLimitNearText(QStringLiteral("/media/usb/a.wmv"), 42, 0xFFFFFFFFll);
        QVERIFY2(text.contains(QStringLiteral("/media/usb/a.wmv")) && text.contains(QStringLiteral("4 GB"))
                     && text.contains(QStringLiteral("約42秒")),
                 qPrintable(text));
    }

    void nothingToSayOfAWholeFile()
    {
        QVERIFY(RecordedFileProblemText(QStringLiteral("/v/a.wmv"), TRecordedFile::Whole).isEmpty());
        QVERIFY(RecordedFileProblemText(QStringLiteral("/v/a.wmv"), TRecordedFile::None).isEmpty());
        for (TRecordedFile f : {TRecordedFile::Gone, TRecordedFile::Replaced, TRecordedFile::Damaged, TRecordedFile::Unfinished})
            QVERIFY(RecordedFileProblemText(QStringLiteral("/v/a.wmv"), f).contains(QStringLiteral("/v/a.wmv")));
    }
};

QTEST_GUILESS_MAIN(TestFileMessages)
#include "tst_file_messages.moc"
