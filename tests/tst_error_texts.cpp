// SPDX-License-Identifier: GPL-2.0-or-later
// The words the user reads for the media layer's failures, from the facts the layer raises them
// with, and the default error box that shows them.

#include "TestApp.h"

#include "records/MediaErrors.h"
#include "windows/ErrorTexts.h"
#include "windows/Unit1.h"

#include <QMessageBox>
#include <QPushButton>
#include <QtTest>

#include <cerrno>
#include <cstring>
#include <stdexcept>

Q_DECLARE_METATYPE(TGraphFailure)

namespace {
TGraphFailure Facts(TGraphFailureKind kind, const char *file, bool reported, bool fromWriter,
                    const char *message = "", const char *systemReason = "")
{
    TGraphFailure f;
    f.kind = kind;
    f.file = file;
    f.reported = reported;
    f.fromWriter = fromWriter;
    f.message = message;
    f.systemReason = systemReason;
    return f;
}

TGraphFailure Refused(TTargetRefusal refusal, const char *target)
{
    TGraphFailure f = Facts(TGraphFailureKind::StartFailed, target, true, true, "refused");
    f.refusal = refusal;
    f.refusedTarget = target;
    return f;
}

const QString kCannotWrite = QStringLiteral(
    "ファイル「/rec/out.wmv」に書き込めないため、録画を開始できませんでした。"
    "保存先のフォルダーがあり書き込みできるか確かめるか、別のフォルダーを選んでください。");
const QString kCannotStart = QStringLiteral(
    "録画を開始できませんでした。カメラとマイクがつながっているか確かめて、もう一度「録画開始」を押してください。");
const QString kCode = QStringLiteral("\n\nエラーコード: $80004005");
} // namespace

class TestErrorTexts : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { testapp::InitMedia(); }

    void graphFailure_data()
    {
        QTest::addColumn<TGraphFailure>("facts");
        QTest::addColumn<QString>("text");
        using K = TGraphFailureKind;
        // The system's reasons in the user's language; what to do by the reason.
        QTest::newRow("start: the writer cannot open its file")
            << Facts(K::StartFailed, "/rec/out.wmv", true, true, "Could not open file \"/rec/out.wmv\" for writing.",
                     std::strerror(ENOENT))
            << QStringLiteral("ファイル「/rec/out.wmv」に書き込めないため、録画を開始できませんでした。"
                              "保存先のフォルダーがあるか確かめるか、別のフォルダーを選んでください。"
                              "\n\n理由: フォルダーまたはファイルがありません") + kCode;
        QTest::newRow("start: read-only folder")
            << Facts(K::StartFailed, "/rec/out.wmv", true, true, "Could not open file \"/rec/out.wmv\" for writing.",
                     std::strerror(EACCES))
            << QStringLiteral("ファイル「/rec/out.wmv」に書き込めないため、録画を開始できませんでした。"
                              "書き込みできる別のフォルダーを選んでください。\n\n理由: 書き込みが許可されていません") + kCode;
        QTest::newRow("start: a reason not translated stays the system's")
            << Facts(K::StartFailed, "/rec/out.wmv", true, true, "Could not open file.", "Strange failure")
            << kCannotWrite + QStringLiteral("\n\n理由: Strange failure") + kCode;
        QTest::newRow("start: nothing said what failed, a writer took part")
            << Facts(K::StartFailed, "/rec/out.wmv", false, false) << kCannotWrite + kCode;
        QTest::newRow("start: a device failed")
            << Facts(K::StartFailed, "/rec/out.wmv", true, false, "Internal data stream error.")
            << kCannotStart + QStringLiteral("\n\n理由: Internal data stream error.") + kCode;
        QTest::newRow("start: no writer, nothing said") << Facts(K::StartFailed, "", false, false) << kCannotStart + kCode;
        // A refused target is said as its own cause, with no advice about the folder.
        QTest::newRow("start: target in use")
            << Refused(TTargetRefusal::InUse, "/rec/out.wmv")
            << QStringLiteral("「/rec/out.wmv」は別の録画が書き込み中のため、録画できません。"
                              "別のファイル名を選んでください。") + kCode;
        QTest::newRow("start: target not a regular file")
            << Refused(TTargetRefusal::NotRegular, "/rec/out.wmv")
            << QStringLiteral("「/rec/out.wmv」は通常のファイルではない（パイプやデバイスなど）ため、録画先にできません。"
                              "別のファイル名を選んでください。") + kCode;
        QTest::newRow("start: a folder of the file's name")
            << Refused(TTargetRefusal::Folder, "/rec/out.wmv")
            << QStringLiteral("「/rec/out.wmv」はフォルダーのため、録画先にできません。別のファイル名を選んでください。") + kCode;
        QTest::newRow("recording: the file stopped growing")
            << Facts(K::RecordingFailed, "/rec/out.wmv", true, true, "Error while writing to file \"/rec/out.wmv\".",
                     std::strerror(EFBIG))
            << QStringLiteral("ファイル「/rec/out.wmv」への録画が途中で止まりました。ディスクの空きと保存先を確かめてください。"
                              "\n\n理由: ファイルの大きさの上限に達しました") + kCode;
        QTest::newRow("recording: a reason not translated stays the system's")
            << Facts(K::RecordingFailed, "/rec/out.wmv", true, true, "Disk full", "Strange failure")
            << QStringLiteral("ファイル「/rec/out.wmv」への録画が途中で止まりました。ディスクの空きと保存先を確かめてください。"
                              "\n\n理由: Disk full (Strange failure)") + kCode;
        QTest::newRow("recording: no writer took part")
            << Facts(K::RecordingFailed, "", true, false, "Internal data stream error.")
            << QStringLiteral("録画中にエラーが起きました。\n\n理由: Internal data stream error.") + kCode;
        QTest::newRow("end of the file timed out")
            << Facts(K::EndTimedOut, "/rec/out.wmv", false, false)
            << QStringLiteral("録画の終わりを書き込む前に時間切れになりました。"
                              "ファイル「/rec/out.wmv」は最後まで記録されていない可能性があります。") + kCode;
        TGraphFailure other = Facts(K::EndTimedOut, "/rec/%1.wmv", false, false);
        other.code = 0x8007000E;
        QTest::newRow("another code; a name with a placeholder in it")
            << other
            << QStringLiteral("録画の終わりを書き込む前に時間切れになりました。"
                              "ファイル「/rec/%1.wmv」は最後まで記録されていない可能性があります。"
                              "\n\nエラーコード: $8007000E");
    }
    void graphFailure()
    {
        QFETCH(TGraphFailure, facts);
        QFETCH(QString, text);
        QCOMPARE(GraphFailureText(facts), text);
        // Raised, the failure reads the same; its own text is the layer's account, for the log.
        const EGraphFailure raised(facts);
        QCOMPARE(ErrorText(raised), text);
        QCOMPARE(raised.Code(), facts.code);
        QVERIFY(!QString::fromUtf8(raised.what()).contains(QStringLiteral("録画")));
    }

    void otherErrors_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("device that could not be opened")
            << ErrorText(EDeviceUnavailable(std::string("USB Camera")))
            << QStringLiteral("デバイス「USB Camera」を開けませんでした。取り外された可能性があります。"
                              "接続を確かめて、もう一度「録画開始」を押してください。\n\n(IBaseFilter)");
        QTest::newRow("no device to open")
            << ErrorText(EDeviceUnavailable(std::nullopt))
            << QStringLiteral("デバイスが見つかりません。取り外された可能性があります。"
                              "接続を確かめて、もう一度「録画開始」を押してください。\n\n(IBaseFilter)");
        QTest::newRow("a device with an empty name is still named")
            << ErrorText(EDeviceUnavailable(std::string()))
            << QStringLiteral("デバイス「」を開けませんでした。取り外された可能性があります。"
                              "接続を確かめて、もう一度「録画開始」を押してください。\n\n(IBaseFilter)");
        QTest::newRow("interface not supported")
            << ErrorText(EIntfCastError("IConfigAsfWriter")) << QStringLiteral("Interface not supported (IConfigAsfWriter)");
        QTest::newRow("framework failure with its text")
            << ErrorText(EDirectShowException("開始できません。", 0x80004005))
            << QStringLiteral("開始できません。\n\nエラーコード: $80004005");
        QTest::newRow("any other error") << ErrorText(std::runtime_error("plain")) << QStringLiteral("plain");
    }
    void otherErrors()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(text, expected);
    }

    // With the windows made, an error that escapes a handler shows in the default error box in the
    // windows' words.
    void defaultErrorBoxWordsTheFailure()
    {
        testapp::CreateWindows();
        auto destroy = qScopeGuard([] { testapp::DestroyWindows(); });
        QString shown;
        testapp::OnNextModal([&shown](QWidget *w) {
            shown = testapp::MessageText(w);
            testapp::AcceptMessage(w);
        });
        Guarded([] {
            throw EGraphFailure(Facts(TGraphFailureKind::EndTimedOut, "/rec/out.wmv", false, false));
        });
        QCOMPARE(shown, QStringLiteral("録画の終わりを書き込む前に時間切れになりました。"
                                       "ファイル「/rec/out.wmv」は最後まで記録されていない可能性があります。") + kCode);
        QCOMPARE(testapp::ModalTimeouts(), 0);
    }
};

TESSALINE_TEST_MAIN(TestErrorTexts)
#include "tst_error_texts.moc"
