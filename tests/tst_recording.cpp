// SPDX-License-Identifier: GPL-2.0-or-later
// Start to a finished WMV file through every dialog, as a user would, with the real graph on the
// virtual devices; Stop; the cancelled flows; the missing-device messages; the snapshot.

#include "Discover.h"
#include "TestApp.h"
#include "helpers/Checks.h"

#include "windows/U_SelectAudioDevice.h"
#include "windows/U_SelectComp.h"
#include "windows/U_SelectVideoDevice.h"
#include "windows/Unit1.h"
#include "controls/Image.h"
#include "controls/ListBox.h"
#include "logic/ProfileRewrite.h"
#include "records/Bitmap.h"
#include "records/ProfileManager.h"
#include "media/virtual/VirtualDevices.h"

#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QSlider>
#include <QTest>
#include <QTimer>

#ifdef Q_OS_LINUX
#include <sys/stat.h>
#endif

using namespace testapp;

namespace {

// Names the dialog at which a RunStart call gives up, in the order in which Start opens them.
// RunStart answers every dialog before that one, cancels that one and queues no step for a later
// one. With Nothing all four are confirmed and the recording runs. cancelLeavesWindowIdle passes
// the values through its data table as int.
enum class CancelAt { Nothing, Video, Audio, Save, Bitrate };

// The test fills in the first three fields, and the dialog steps of RunStart write the rest. The
// flags are only ever set to true, so a run used twice keeps what the earlier Start left in it.
struct StartRun {
    CancelAt cancelAt = CancelAt::Nothing;
    QString saveAs;   // what the user types in the save dialog
    int videoType = 0; // line of the video media-type list
    // What the save dialog showed when it opened
    QString shownDir;
    QString shownName;
    // Each shown flag is set before its step decides whether to cancel, so it is also true for the
    // dialog that was cancelled.
    bool audioShown = false;
    bool saveShown = false;
    bool compShown = false;
    QString compVideoLabel;
    QString compAudioLabel;
};

void ClickRow(TListBox *list, int row)
{
    // Item views take mouse events on their viewport, and visualItemRect is in viewport
    // coordinates, so the click has to go there and not to the list itself. Nothing scrolls here:
    // the row must already be visible.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row)).center());
}

// Types the name into the save dialog and confirms it, as a user would.
void TypeFileName(QFileDialog *fd, const QString &path)
{
    // This is the object name Qt gives the name field of its own file dialog. A native platform
    // dialog has no such child.
    auto *edit = fd->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
    // A failed QVERIFY returns from this helper only. The test is marked as failed, but the caller
    // carries on.
    QVERIFY(edit);
    edit->setText(path);
    QTest::keyClick(edit, Qt::Key_Return);
}

// Whether any inotify descriptor of this process watches the folder (Linux: the watches and their
// inode numbers are listed in /proc/self/fdinfo).
bool FolderWatched(const QString &folder)
{
#ifdef Q_OS_LINUX
    struct stat st {};
    // A folder that cannot be read by stat counts as not watched.
    if (::stat(QFile::encodeName(folder).constData(), &st) != 0)
        return false;
    // The kernel prints the inode in hex without a prefix, hence base 16. The trailing space ends
    // the number: inode 26 gives "ino:1a ", which does not match a line with "ino:1a2f ".
    const QString inode = QStringLiteral("ino:%1 ").arg(qulonglong(st.st_ino), 0, 16);
    const QDir fds(QStringLiteral("/proc/self/fd"));
    // The entries are links whose targets are often no real files, such as anon_inode:inotify.
    // QDir::System is needed for those to be listed at all.
    for (const QFileInfo &fd : fds.entryInfoList(QDir::Files | QDir::System)) {
        if (!fd.symLinkTarget().contains(QStringLiteral("inotify")))
            continue;
        // One inotify descriptor can hold many watches, each on its own line of this file, so the
        // whole text is searched.
        QFile info(QStringLiteral("/proc/self/fdinfo/") + fd.fileName());
        if (info.open(QIODevice::ReadOnly) && QString::fromLatin1(info.readAll()).contains(inode))
            return true;
    }
#else
    Q_UNUSED(folder);
#endif
    // Away from Linux this is the only answer, so a test that waits for true has to be skipped
    // there.
    return false;
}

// Presses Start and answers the dialogs in order; returns when the Start handler has returned.
void RunStart(StartRun &run)
{
    std::vector<std::function<void(QWidget *)>> steps;
    // The steps capture run by reference and execute inside the click at the end of RunStart, so
    // run is still alive when they write to it.
    steps.push_back([&run](QWidget *) {
        if (run.cancelAt == CancelAt::Video) {
            F_SelectVideo->B_Cancel->click();
            return;
        }
        ClickRow(F_SelectVideo->LB_VideoDevice, 0);
        ClickRow(F_SelectVideo->LB_VideoMediaType, run.videoType);
        F_SelectVideo->B_Ok->click();
    });
    if (run.cancelAt != CancelAt::Video) {
        steps.push_back([&run](QWidget *) {
            run.audioShown = true;
            if (run.cancelAt == CancelAt::Audio) {
                F_SelectAudio->B_Cancel->click();
                return;
            }
            ClickRow(F_SelectAudio->LB_AudioDevice, 0);
            ClickRow(F_SelectAudio->LB_AudioMediaType, 0);
            F_SelectAudio->B_Ok->click();
        });
    }
    if (run.cancelAt != CancelAt::Video && run.cancelAt != CancelAt::Audio) {
        steps.push_back([&run](QWidget *w) {
            auto *fd = qobject_cast<QFileDialog *>(w);
            QVERIFY(fd);
            run.saveShown = true;
            // Folder and name are read before anything is typed, so they show what the program
            // offered and not what the test entered.
            run.shownDir = fd->directory().absolutePath();
            if (auto *edit = fd->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
                run.shownName = edit->text();
            if (run.cancelAt == CancelAt::Save) {
                // A name typed and then cancelled, when the run has one.
                if (auto *edit = fd->findChild<QLineEdit *>(QStringLiteral("fileNameEdit")); edit && !run.saveAs.isEmpty())
                    edit->setText(run.saveAs);
                fd->reject();
                return;
            }
            TypeFileName(fd, run.saveAs);
        });
    }
    // The three earlier cancel points end the flow before this dialog. The queue therefore holds
    // one step for Video, two for Audio, three for Save, and four for Bitrate or Nothing.
    if (run.cancelAt == CancelAt::Nothing || run.cancelAt == CancelAt::Bitrate) {
        steps.push_back([&run](QWidget *) {
            run.compShown = true;
            // The labels are copied while the dialog is open, so a test can compare them after
            // Start has returned.
            run.compVideoLabel = F_Comp->LB_Video->text();
            run.compAudioLabel = F_Comp->LB_Audio->text();
            if (run.cancelAt == CancelAt::Bitrate)
                F_Comp->B_Cancel->click();
            else
                F_Comp->B_Ok->click();
        });
    }
    // The steps must be in place before the click: click() runs the Start handler directly, and
    // the dialogs open and close inside it.
    OnModals(std::move(steps));
    F_Main->B_Start->click();
}

// The tests read the memo, the buttons and the file straight after this call, so they depend on
// the handler having finished the stop when click() returns.
void Stop()
{
    F_Main->B_Stop->click();
}

// Builds the text that Start is expected to leave on the clipboard, by loading the same system
// profile, saving it as text and trimming it with TrimProfileText. The expectation thus follows
// the profile manager and needs no fixed copy here.
QString SystemProfileTextAsLoaded()
{
    auto manager = WMCreateProfileManager();
    auto profile = manager->LoadProfileByID(WMProfile_V80_56Video);
    uint32_t length = 0;
    // The first call passes no buffer and only asks for the length. The second fills a string of
    // exactly that size, counted in 16-bit characters.
    manager->SaveProfile(*profile, nullptr, &length);
    std::u16string text(length, u'\0');
    manager->SaveProfile(*profile, text.data(), &length);
    return TrimProfileText(text);
}

} // namespace

// Qt Test runs each private slot as a test, apart from the set-up slots and those ending in _data,
// which supply rows. All tests drive the same global windows, so what one Start leaves for the
// next can only be examined by several Starts within one test function.
class TestRecording : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { InitMedia(); }
    // Runs before each test function and each data row, with cleanup after it even when a check
    // failed. A test may therefore return early from a QVERIFY without calling Stop.
    void init() { checks::InitWindows(); }
    void cleanup() { checks::CleanupWindows(); }

    // The whole road: every dialog, a recording of about 2 s, Stop, a valid file.
    void fullRecording()
    {
        const QString dir = TempDir(QStringLiteral("full"));
        // A known other text goes in first, so the comparison below proves that Start itself wrote
        // to the clipboard.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        StartRun run;
        run.saveAs = dir + QStringLiteral("/first take.wmv");
        RunStart(run);
        QCOMPARE(F_Main->Memo1->toPlainText(), QStringLiteral("録画開始"));
        QVERIFY(!F_Main->B_Start->isEnabled());
        QVERIFY(F_Main->B_Stop->isEnabled());
        QVERIFY(F_Main->FilterGraph1->Active());
        // Everything but digits is removed, in place, so units and separators do not matter: a
        // label such as "343,466 bps" would become "343466". Any other digit in the label would
        // break the comparison.
        QCOMPARE(run.compVideoLabel.remove(QRegularExpression(QStringLiteral("[^0-9]"))), QStringLiteral("343466"));
        QCOMPARE(run.compAudioLabel.remove(QRegularExpression(QStringLiteral("[^0-9]"))), QStringLiteral("18360"));
        QCOMPARE(QGuiApplication::clipboard()->text(), SystemProfileTextAsLoaded());

        // qWait keeps the event loop running, which the preview needs in order to paint. A plain
        // sleep would block it.
        QTest::qWait(2000);
        // The preview shows the camera while recording.
        QVERIFY(F_Main->VideoWindow1->FramesPainted() > 0);

        Stop();
        QCOMPARE(F_Main->Memo1->toPlainText(), QStringLiteral("録画開始\n停止処理中\n録画停止"));
        QVERIFY(F_Main->B_Start->isEnabled());
        QVERIFY(!F_Main->B_Stop->isEnabled());
        QVERIFY(!F_Main->FilterGraph1->Active());

        const MediaFileInfo info = Discover(run.saveAs);
        QVERIFY2(info.ok, qPrintable(info.error));
        QCOMPARE(info.videoStreams, 1);
        QCOMPARE(info.audioStreams, 1);
        QVERIFY2(info.videoCaps.contains(QStringLiteral("wmv")), qPrintable(info.videoCaps));
        QVERIFY2(info.audioCaps.contains(QStringLiteral("x-wma")), qPrintable(info.audioCaps));
        QCOMPARE(info.width, 640);
        QCOMPARE(info.height, 480);
        // The wait was 2 s. The bounds leave 0.5 s below and 1.5 s above it, because starting and
        // stopping the graph make the length inexact.
        QVERIFY2(info.durationS > 1.5 && info.durationS < 3.5, qPrintable(QString::number(info.durationS)));
        QVERIFY(info.seekable);
    }

    void nameWithoutExtensionGetsWmv()
    {
        const QString dir = TempDir(QStringLiteral("ext"));
        StartRun run;
        run.saveAs = dir + QStringLiteral("/noext");
        RunStart(run);
        QVERIFY(!F_Main->B_Start->isEnabled());
        QCOMPARE(F_Main->ASFWriter1->FileName(), dir + QStringLiteral("/noext.wmv"));
        QTest::qWait(500);
        Stop();
        QVERIFY(QFileInfo::exists(dir + QStringLiteral("/noext.wmv")));
        // The extension must replace the bare name, not lead to a second file beside it.
        QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/noext")));
    }

    // After a recording into a folder, the next Start opens that folder with the bare name; the
    // same after a cancelled save in between. Cancelling the bitrate dialog records nothing.
    void saveDialogRemembersFolderAndName()
    {
        const QString dir = TempDir(QStringLiteral("preset"));
        StartRun first;
        first.saveAs = dir + QStringLiteral("/rec.wmv");
        RunStart(first);
        // Nothing has been recorded yet, so the name field starts empty.
        QCOMPARE(first.shownName, QString());
        QTest::qWait(300);
        Stop();

        StartRun second;
        // No saveAs is set, so the step rejects the dialog without touching the name field. The
        // third run then shows that this cancel did not lose the remembered name.
        second.cancelAt = CancelAt::Save;
        RunStart(second);
        QCOMPARE(second.shownDir, dir);
        QCOMPARE(second.shownName, QStringLiteral("rec.wmv"));
        QVERIFY(!F_Main->FilterGraph1->Active());

        StartRun third;
        third.cancelAt = CancelAt::Bitrate;
        third.saveAs = dir + QStringLiteral("/other.wmv");
        RunStart(third);
        QCOMPARE(third.shownDir, dir);
        QCOMPARE(third.shownName, QStringLiteral("rec.wmv"));
        QVERIFY(!F_Main->FilterGraph1->Active());
        QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/other.wmv")));

        StartRun fourth;
        fourth.cancelAt = CancelAt::Save;
        RunStart(fourth);
        // The third run recorded nothing, yet its name is offered: it was confirmed in the save
        // dialog, and only the bitrate dialog after it was cancelled. A name cancelled in the save
        // dialog itself is treated differently, see cancelledNameIsNotOfferedAgain.
        QCOMPARE(fourth.shownName, QStringLiteral("other.wmv"));
    }

    // The save dialog kept between Starts stops watching the folder while hidden (the recording grows
    // there), and watches and lists it again when shown.
    void hiddenSaveDialogLeavesFolderAlone()
    {
#ifndef Q_OS_LINUX
        QSKIP("inotify watches are read from /proc");
#endif
        const QString dir = TempDir(QStringLiteral("unwatched"));
        // The steps are written out here instead of using RunStart, because the save step has to
        // make its checks while the dialog is still open.
        const auto pickFirstCamera = [](QWidget *) {
            ClickRow(F_SelectVideo->LB_VideoDevice, 0);
            ClickRow(F_SelectVideo->LB_VideoMediaType, 0);
            F_SelectVideo->B_Ok->click();
        };
        const auto pickFirstMicrophone = [](QWidget *) {
            ClickRow(F_SelectAudio->LB_AudioDevice, 0);
            ClickRow(F_SelectAudio->LB_AudioMediaType, 0);
            F_SelectAudio->B_Ok->click();
        };
        StartRun first;
        first.saveAs = dir + QStringLiteral("/rec.wmv");
        // A failed check inside a step leaves only that lambda. The flag is set after the check,
        // so the test function can tell whether the step got that far.
        bool watchedWhileShown = false;
        OnModals({pickFirstCamera, pickFirstMicrophone,
                  [&](QWidget *w) {
                      auto *fd = qobject_cast<QFileDialog *>(w);
                      QVERIFY(fd);
                      fd->setDirectory(dir);
                      // The dialog's file system model sets up its watch in the background, so the
                      // check is repeated until it holds or times out.
                      QTRY_VERIFY(FolderWatched(dir));
                      watchedWhileShown = true;
                      TypeFileName(fd, first.saveAs);
                  },
                  [](QWidget *) { F_Comp->B_Ok->click(); }});
        F_Main->B_Start->click();
        QVERIFY(watchedWhileShown);
        QVERIFY(F_Main->FilterGraph1->Active());
        // Checked at once and again after 300 ms of recording, so that a watch which comes back
        // late, as the file grows, is noticed too.
        QVERIFY(!FolderWatched(dir));
        QTest::qWait(300);
        QVERIFY(!FolderWatched(dir));
        Stop();

        StartRun second;
        second.cancelAt = CancelAt::Save;
        bool listed = false;
        bool watchedAgain = false;
        OnModals({pickFirstCamera, pickFirstMicrophone,
                  [&](QWidget *w) {
                      auto *fd = qobject_cast<QFileDialog *>(w);
                      QVERIFY(fd);
                      QCOMPARE(fd->directory().absolutePath(), dir);
                      QTRY_VERIFY(FolderWatched(dir));
                      watchedAgain = true;
                      // The file recorded while the dialog was hidden is in its list.
                      auto *model = fd->findChild<QFileSystemModel *>();
                      QVERIFY(model);
                      const auto shown = [&] {
                          // The folder index is looked up on each try, since the model fills its
                          // rows in the background and the first tries may find none.
                          const QModelIndex folder = model->index(dir);
                          for (int row = 0; row < model->rowCount(folder); ++row)
                              if (model->index(row, 0, folder).data().toString() == QStringLiteral("rec.wmv"))
                                  return true;
                          return false;
                      };
                      QTRY_VERIFY(shown());
                      listed = true;
                      fd->reject();
                  }});
        F_Main->B_Start->click();
        QVERIFY(watchedAgain);
        QVERIFY(listed);
        // Rejecting the dialog hides it again, and the watch must go with it, just as after a
        // confirmed name.
        QVERIFY(!FolderWatched(dir));
    }

    // The save dialog is kept between Starts; a name typed into it and cancelled is not offered again.
    void cancelledNameIsNotOfferedAgain()
    {
        const QString dir = TempDir(QStringLiteral("cancelled-name"));
        StartRun first;
        first.cancelAt = CancelAt::Save;
        // Because saveAs is set, the save step types this name before it rejects the dialog.
        first.saveAs = dir + QStringLiteral("/typed.wmv");
        RunStart(first);
        QCOMPARE(first.shownName, QString());

        StartRun second;
        second.cancelAt = CancelAt::Save;
        RunStart(second);
        QVERIFY(second.saveShown);
        QCOMPARE(second.shownName, QString());
        QVERIFY(!QFileInfo::exists(first.saveAs));
    }

    void cancelLeavesWindowIdle_data()
    {
        QTest::addColumn<int>("at");
        QTest::newRow("video dialog") << int(CancelAt::Video);
        QTest::newRow("audio dialog") << int(CancelAt::Audio);
        QTest::newRow("save dialog") << int(CancelAt::Save);
        QTest::newRow("bitrate dialog") << int(CancelAt::Bitrate);
    }
    void cancelLeavesWindowIdle()
    {
        QFETCH(int, at);
        const QString dir = TempDir(QStringLiteral("cancel"));
        StartRun run;
        run.cancelAt = CancelAt(at);
        run.saveAs = dir + QStringLiteral("/never.wmv");
        QGuiApplication::clipboard()->setText(QStringLiteral("untouched"));
        RunStart(run);
        // Only the row "video dialog" expects false here. The other three get past the camera
        // choice and so see the audio dialog.
        QCOMPARE(run.audioShown, at != int(CancelAt::Video));
        QVERIFY(F_Main->B_Start->isEnabled());
        QVERIFY(!F_Main->B_Stop->isEnabled());
        QVERIFY(!F_Main->FilterGraph1->Active());
        QVERIFY(F_Main->Memo1->toPlainText().isEmpty());
        QVERIFY(!QFileInfo::exists(run.saveAs));
        // Holds for the bitrate row too, so the profile text may reach the clipboard only once the
        // last dialog has been confirmed.
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("untouched"));
    }

    void missingDevices_data()
    {
        QTest::addColumn<bool>("camera");
        QTest::addColumn<bool>("microphone");
        QTest::addColumn<QString>("message");
        // With both devices missing only the camera message is expected, so the camera has to be
        // checked before the microphone.
        QTest::newRow("nothing") << false << false << QStringLiteral("有効なカメラがありません");
        QTest::newRow("no camera") << false << true << QStringLiteral("有効なカメラがありません");
        QTest::newRow("no microphone") << true << false << QStringLiteral("有効なオーディオでデバイスがありません");
    }
    void missingDevices()
    {
        QFETCH(bool, camera);
        QFETCH(bool, microphone);
        QFETCH(QString, message);
        if (!camera)
            virtualdev::SetCameras({});
        if (!microphone)
            virtualdev::SetMicrophones({});
        QStringList messages;
        OnNextModal([&](QWidget *w) {
            messages << MessageText(w);
            AcceptMessage(w);
        });
        F_Main->B_Start->click();
        QCOMPARE(messages, QStringList{message});
        QTest::qWait(100);
        QCOMPARE(messages.size(), 1);
        QVERIFY(F_Main->B_Start->isEnabled());
        QVERIFY(!F_Main->FilterGraph1->Active());
        // This also covers the row that has a camera: a missing microphone must not leave the
        // video list filled.
        QCOMPARE(F_SelectVideo->LB_VideoDevice->count(), 0);
    }

    // A device plugged in after a Start is listed at the next one.
    void nextStartEnumeratesAfresh()
    {
        StartRun run;
        run.cancelAt = CancelAt::Video;
        // Cancelling the first dialog is enough, as its list can still be read after it has
        // closed.
        RunStart(run);
        QCOMPARE(F_SelectVideo->LB_VideoDevice->count(), 1);
        auto cams = std::vector<virtualdev::DeviceSpec>{virtualdev::DefaultCamera(), virtualdev::DefaultCamera()};
        // Both entries are copies of the default camera. The new name tells them apart and lets
        // the check below confirm the order.
        cams[1].name = "Second Camera";
        virtualdev::SetCameras(cams);
        RunStart(run);
        QCOMPARE(F_SelectVideo->LB_VideoDevice->count(), 2);
        QCOMPARE(F_SelectVideo->LB_VideoDevice->item(1)->text(), QStringLiteral("Second Camera"));
    }

    // A whole recording with the keyboard alone: Enter presses the focused button, every dialog
    // opens on its first control, and after Start the focus is on Stop, after Stop on Start.
    void keyboardOnlyRecording()
    {
        const QString dir = TempDir(QStringLiteral("keyboard"));
        const QString file = dir + QStringLiteral("/keys.wmv");
        // Key presses go to QApplication::focusWidget(), which is null while no window of the
        // program is active.
        QVERIFY(WaitUntilActive(F_Main));
        F_Main->B_Start->setFocus(Qt::TabFocusReason);
        QStringList focused;
        // Notes the focused control on opening, goes down and tabs through both lists, then notes
        // the control reached and presses it. Each device dialog thus adds two names, such as
        // LB_VideoDevice and B_Ok.
        auto pickWithKeys = [&focused](QWidget *dialog, Qt::Key confirm) {
            focused << QApplication::focusWidget()->objectName();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down); // first device, listed
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Down); // first media type
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            focused << QApplication::focusWidget()->objectName();
            QTest::keyClick(QApplication::focusWidget(), confirm);
            Q_UNUSED(dialog);
        };
        // The video dialog is confirmed with Return and the audio dialog with the keypad's Enter,
        // so both keys are covered.
        OnModals({
            [&](QWidget *w) { pickWithKeys(w, Qt::Key_Return); },
            [&](QWidget *w) { pickWithKeys(w, Qt::Key_Enter); },
            [&](QWidget *w) {
                auto *fd = qobject_cast<QFileDialog *>(w);
                TypeFileName(fd, file);
            },
            [&](QWidget *) {
                focused << QApplication::focusWidget()->objectName();
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
            },
        });
        QTest::keyClick(F_Main->B_Start, Qt::Key_Return);
        QTRY_VERIFY(F_Main->B_Stop->isEnabled());
        // Two names from each device dialog and one from the bitrate dialog make five. The save
        // dialog adds none.
        QCOMPARE(focused, QStringList({"LB_VideoDevice", "B_Ok", "LB_AudioDevice", "B_Ok", "B_Ok"}));
        // The main window becomes active again only some time after the last dialog has closed,
        // and the focus check needs that.
        QVERIFY(WaitUntilActive(F_Main));
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(F_Main->B_Stop));
        QTest::qWait(300);
        QTest::keyClick(F_Main->B_Stop, Qt::Key_Return);
        QTRY_VERIFY(F_Main->B_Start->isEnabled());
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget *>(F_Main->B_Start));
        QCOMPARE(F_Main->Memo1->toPlainText(), QStringLiteral("録画開始\n停止処理中\n録画停止"));
        QVERIFY(Discover(file).ok);
    }

    // With no folder of its own, the first save dialog opens in the current folder when that holds
    // .wmv files, else in the user's videos folder (home when there is none).
    void firstSaveFolder_data()
    {
        QTest::addColumn<QString>("inCurrent"); // a file to put into the current folder first
        QTest::addColumn<bool>("videosExists");
        QTest::addColumn<QString>("expected");  // "current", "videos" or "home"
        QTest::newRow("current holds a recording") << "old.wmv" << true << "current";
        // The search for recordings must ignore the case of the extension.
        QTest::newRow("upper-case extension") << "OLD.WMV" << true << "current";
        QTest::newRow("other files only") << "notes.txt" << true << "videos";
        QTest::newRow("no videos folder") << "" << false << "home";
    }
    void firstSaveFolder()
    {
        QFETCH(QString, inCurrent);
        QFETCH(bool, videosExists);
        QFETCH(QString, expected);
        // The hash of the row's tag gives each row a folder of its own, so a file from one row
        // cannot affect the folder choice in another.
        const QString root = TempDir(QStringLiteral("first-folder-") + QString::number(qHash(QByteArray(QTest::currentDataTag()))));
        const QString current = root + QStringLiteral("/current");
        const QString home = root + QStringLiteral("/home");
        const QString videos = home + QStringLiteral("/Filme");
        QVERIFY(QDir().mkpath(current) && QDir().mkpath(home + QStringLiteral("/.config")));
        if (videosExists)
            QVERIFY(QDir().mkpath(videos));
        if (!inCurrent.isEmpty()) {
            QFile f(current + QLatin1Char('/') + inCurrent);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        {
            // The entry is written for every row, so "no videos folder" tests a configured folder
            // that does not exist. The unusual name Filme shows that the setting is read and no
            // default name assumed.
            QFile dirs(home + QStringLiteral("/.config/user-dirs.dirs"));
            QVERIFY(dirs.open(QIODevice::WriteOnly));
            dirs.write("XDG_VIDEOS_DIR=\"$HOME/Filme\"\n");
        }
        // Current folder and environment belong to the whole process. They are put back right
        // after RunStart and before the first check, because a failed check would return and leave
        // them changed for later tests.
        const QString oldCwd = QDir::currentPath();
        const QByteArray oldHome = qgetenv("HOME"), oldConfig = qgetenv("XDG_CONFIG_HOME");
        qputenv("HOME", home.toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/.config")).toLocal8Bit());
        QDir::setCurrent(current);
        StartRun run;
        run.cancelAt = CancelAt::Save;
        RunStart(run);
        QDir::setCurrent(oldCwd);
        qputenv("HOME", oldHome);
        // qgetenv returns a null array for an unset variable and an empty one for a variable set
        // to nothing. Testing for null restores either state exactly.
        if (oldConfig.isNull())
            qunsetenv("XDG_CONFIG_HOME");
        else
            qputenv("XDG_CONFIG_HOME", oldConfig);
        QVERIFY(run.saveShown);
        const QString want = expected == QLatin1String("current") ? current : expected == QLatin1String("videos") ? videos : home;
        // Canonical paths resolve links, so a temporary folder reached through a symbolic link
        // still compares equal.
        QCOMPARE(QDir(run.shownDir).canonicalPath(), QDir(want).canonicalPath());
    }

    void altSStartsAndStops()
    {
        const QString dir = TempDir(QStringLiteral("alts"));
        QVERIFY(WaitUntilActive(F_Main));
        StartRun run;
        run.saveAs = dir + QStringLiteral("/keys.wmv");
        // RunStart cannot be used here since it clicks the button. The same four answers are
        // queued by hand and the shortcut opens the dialogs.
        OnModals({
            [](QWidget *) {
                ClickRow(F_SelectVideo->LB_VideoDevice, 0);
                ClickRow(F_SelectVideo->LB_VideoMediaType, 0);
                F_SelectVideo->B_Ok->click();
            },
            [](QWidget *) {
                ClickRow(F_SelectAudio->LB_AudioDevice, 0);
                ClickRow(F_SelectAudio->LB_AudioMediaType, 0);
                F_SelectAudio->B_Ok->click();
            },
            [&](QWidget *w) {
                auto *fd = qobject_cast<QFileDialog *>(w);
                TypeFileName(fd, run.saveAs);
            },
            [](QWidget *) { F_Comp->B_Ok->click(); },
        });
        QTest::keyClick(F_Main, Qt::Key_S, Qt::AltModifier);
        QTRY_VERIFY(F_Main->B_Stop->isEnabled());
        QTest::qWait(300);
        QVERIFY(WaitUntilActive(F_Main));
        // The same shortcut now has to stop: Start is disabled while recording and Stop is
        // enabled. The window must be active again first, or the shortcut would not be delivered.
        QTest::keyClick(F_Main, Qt::Key_S, Qt::AltModifier);
        QTRY_VERIFY(F_Main->B_Start->isEnabled());
        QCOMPARE(F_Main->Memo1->toPlainText(), QStringLiteral("録画開始\n停止処理中\n録画停止"));
        QVERIFY(Discover(run.saveAs).ok);
    }

    // The hidden snapshot command copies the latest preview frame while recording.
    void snapshotDuringRecording()
    {
        const QString dir = TempDir(QStringLiteral("snap"));
        StartRun run;
        run.saveAs = dir + QStringLiteral("/snap.wmv");
        RunStart(run);
        QVERIFY(F_Main->FilterGraph1->Active());
        QTest::qWait(500);
        F_Main->Button1Click(F_Main->Button1);
        // This is a reference to the image's own bitmap, so after each further Button1Click it
        // shows the new content. Earlier pixels have to be copied to be compared.
        TBitmap &bmp = F_Main->Image1->Picture.Bitmap();
        QVERIFY(!bmp.Empty());
        QCOMPARE(bmp.Width(), 640);
        QCOMPARE(bmp.Height(), 480);
        QCOMPARE(int(bmp.Header().biBitCount), 24);
        // The image is drawn at 49 by 36, while the bitmap keeps the full 640 by 480 of the
        // camera.
        QCOMPARE(F_Main->Image1->DestRect(), QRect(0, 0, 49, 36));
        // A real picture: the camera's colour bars, not one flat colour.
        const QImage picture = bmp.ToImage();
        QSet<QRgb> colours;
        // Samples every eighth pixel of one row, 80 in all, at height 120. A flat picture would
        // give one colour; at least five are required.
        for (int x = 0; x < picture.width(); x += 8)
            colours.insert(picture.pixel(x, picture.height() / 4));
        QVERIFY2(colours.size() >= 5, qPrintable(QString::number(colours.size())));
        // Saves the picture for viewing only when this variable names a file. The result of the
        // test does not depend on it.
        if (qEnvironmentVariableIsSet("TESSALINE_SNAPSHOT_PNG"))
            picture.save(qEnvironmentVariable("TESSALINE_SNAPSHOT_PNG"));
        const std::vector<uint8_t> first = bmp.Bits();
        QTest::qWait(300);
        F_Main->Button1Click(F_Main->Button1);
        QVERIFY(bmp.Bits() != first); // the picture moves
        Stop();
        // After Stop the command changes nothing.
        const std::vector<uint8_t> last = bmp.Bits();
        F_Main->Button1Click(F_Main->Button1);
        QVERIFY(bmp.Bits() == last);
    }
};

// Q_OBJECT is used in a source file here and not in a header, so the generated moc code has to be
// included below the class.
TESSALINE_TEST_MAIN(TestRecording)
#include "tst_recording.moc"
