// SPDX-License-Identifier: GPL-2.0-or-later
// The device and format selection dialogs, driven as a user would, on the virtual devices.

#include "TestApp.h"

#include "windows/U_SelectAudioDevice.h"
#include "windows/U_SelectComp.h"
#include "windows/U_SelectVideoDevice.h"
#include "windows/Unit1.h"
#include "controls/ListBox.h"
#include "media/virtual/VirtualDevices.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

using namespace testapp;

namespace {
virtualdev::DeviceSpec Camera(const std::string &name, std::vector<std::string> caps)
{
    virtualdev::DeviceSpec s;
    s.name = name;
    s.caps = std::move(caps);
    return s;
}
const std::string YUY2_640 = "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1";
const std::string YUY2_320 = "video/x-raw,format=YUY2,width=320,height=240,framerate=30/1";
const std::string YUY2_160 = "video/x-raw,format=YUY2,width=160,height=120,framerate=30/1";
const std::string H264_720 = "video/x-h264,stream-format=byte-stream,alignment=au,width=1280,height=720,framerate=30/1";

void ClickRow(TListBox *list, int row)
{
    const QRect r = list->visualItemRect(list->item(row));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, r.center());
}

// Fills the video dialog's device list as the Start flow does.
void FillVideoDevices()
{
    F_Main->GetVideoDevides(F_Main->VideoDevices);
    F_SelectVideo->LB_VideoDevice->clear();
    F_SelectVideo->LB_VideoMediaType->clear();
    for (int i = 0; i < F_Main->VideoDevices->CountFilters(); ++i)
        F_SelectVideo->LB_VideoDevice->addItem(F_Main->VideoDevices->Filters(i).FriendlyName);
}

void Later(std::function<void()> f)
{
    QTimer::singleShot(0, qApp, std::move(f));
}
} // namespace

class TestSelectDialogs : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { InitMedia(); }
    void init()
    {
        ResetModalTimeouts();
        virtualdev::SetCameras({Camera("Cam A", {YUY2_640, YUY2_320}), Camera("Cam B", {YUY2_160}),
                                Camera("Cam C", {H264_720})});
        CreateWindows();
        FillVideoDevices();
    }
    void cleanup()
    {
        DestroyWindows();
        virtualdev::ResetDefaults();
        QCOMPARE(ModalTimeouts(), 0);
    }

    void layouts()
    {
        auto *v = F_SelectVideo;
        QCOMPARE(v->windowTitle(), QStringLiteral("ビデオデバイスとメディアタイプの選択"));
        QCOMPARE(v->size(), QSize(594, 309));
        QCOMPARE(v->Label1->text(), QStringLiteral("ビデオデバイスの選択"));
        QCOMPARE(v->Label2->text(), QStringLiteral("ビデオメディアタイプの選択（高解像度を選択すると、こま落ちなどします）"));
        QCOMPARE(v->Label1->pos(), QPoint(8, 8));
        QCOMPARE(v->Label2->pos(), QPoint(8, 141));
        QCOMPARE(v->LB_VideoDevice->geometry(), QRect(8, 24, 578, 97));
        QCOMPARE(v->LB_VideoMediaType->geometry(), QRect(8, 160, 578, 97));
        QCOMPARE(v->B_Ok->geometry(), QRect(342, 263, 75, 38));
        QCOMPARE(v->B_Cancel->geometry(), QRect(423, 263, 75, 38));
        QCOMPARE(v->B_Ok->text(), QStringLiteral("Ok(&O)"));
        QCOMPARE(v->B_Cancel->text(), QStringLiteral("Cancel(&C)"));
        QCOMPARE(v->LB_VideoDevice->font().pixelSize(), 13);
        QCOMPARE(v->font().pixelSize(), 11);
        QCOMPARE(NextTabStop(v->LB_VideoDevice), static_cast<QWidget *>(v->LB_VideoMediaType));
        QCOMPARE(NextTabStop(v->LB_VideoMediaType), static_cast<QWidget *>(v->B_Ok));
        QCOMPARE(NextTabStop(v->B_Ok), static_cast<QWidget *>(v->B_Cancel));
        QVERIFY(!v->B_Ok->autoDefault() && !v->B_Ok->isDefault());
        QCOMPARE(v->minimumSize(), v->maximumSize());

        auto *a = F_SelectAudio;
        QCOMPARE(a->windowTitle(), QStringLiteral("オーディオデバイスとメディアの選択"));
        QCOMPARE(a->size(), QSize(594, 310));
        QCOMPARE(a->Label1->text(), QStringLiteral("オーディオデバイスの選択"));
        QCOMPARE(a->Label2->text(), QStringLiteral("オーディオメディアタイプの選択"));
        QCOMPARE(a->LB_AudioDevice->geometry(), QRect(8, 27, 578, 97));
        QCOMPARE(a->LB_AudioMediaType->geometry(), QRect(8, 160, 578, 97));
        QCOMPARE(a->B_Ok->geometry(), QRect(357, 263, 75, 39));
        QCOMPARE(a->B_Cancel->geometry(), QRect(438, 263, 75, 39));
    }

    // OK with nothing selected, then with only a device: the message each time; the dialog stays.
    void okNeedsDeviceAndType()
    {
        QStringList messages;
        bool stillOpen = false;
        int result = -1;
        OnModals({
            [](QWidget *) { Later([] { F_SelectVideo->B_Ok->click(); }); },
            [&](QWidget *w) { messages << MessageText(w); AcceptMessage(w); },
            [&](QWidget *) {
                ClickRow(F_SelectVideo->LB_VideoDevice, 0);
                QCOMPARE(F_SelectVideo->LB_VideoMediaType->count(), 2);
                Later([] { F_SelectVideo->B_Ok->click(); });
            },
            [&](QWidget *w) { messages << MessageText(w); AcceptMessage(w); },
            [&](QWidget *) {
                stillOpen = F_SelectVideo->isVisible();
                ClickRow(F_SelectVideo->LB_VideoMediaType, 1);
                F_SelectVideo->B_Ok->click();
            },
        });
        result = F_SelectVideo->ShowModal();
        const QString text = QStringLiteral("デバイスと、メディアタイプを選択してください。");
        QCOMPARE(messages, QStringList({text, text}));
        QVERIFY(stillOpen);
        QCOMPARE(result, 1);
        QCOMPARE(F_SelectVideo->LB_VideoMediaType->ItemIndex(), 1);
    }

    // Selecting another device refills the types and removes the type selection.
    void anotherDeviceEmptiesTypeSelection()
    {
        F_SelectVideo->show();
        QVERIFY(QTest::qWaitForWindowExposed(F_SelectVideo));
        ClickRow(F_SelectVideo->LB_VideoDevice, 0);
        QCOMPARE(F_SelectVideo->LB_VideoMediaType->count(), 2);
        ClickRow(F_SelectVideo->LB_VideoMediaType, 0);
        QCOMPARE(F_SelectVideo->LB_VideoMediaType->ItemIndex(), 0);
        ClickRow(F_SelectVideo->LB_VideoDevice, 1);
        QCOMPARE(F_SelectVideo->LB_VideoMediaType->count(), 1);
        QCOMPARE(F_SelectVideo->LB_VideoMediaType->ItemIndex(), -1);
        QCOMPARE(F_Main->VideoMediaTypes->Count(), 1);
        // A camera without video-info types: nothing can be selected.
        ClickRow(F_SelectVideo->LB_VideoDevice, 2);
        QCOMPARE(F_SelectVideo->LB_VideoMediaType->count(), 0);
        QVERIFY(!QApplication::overrideCursor());
        F_SelectVideo->hide();
    }

    // Arrow keys list every device passed; the first key selects the first line.
    void arrowKeysListEachDevice()
    {
        F_SelectVideo->show();
        QVERIFY(WaitUntilActive(F_SelectVideo));
        F_SelectVideo->LB_VideoDevice->setFocus();
        QCOMPARE(F_SelectVideo->LB_VideoDevice->ItemIndex(), -1);
        const int expected[] = {2, 1, 0};
        for (int row = 0; row < 3; ++row) {
            QTest::keyClick(F_SelectVideo->LB_VideoDevice, Qt::Key_Down);
            QCOMPARE(F_SelectVideo->LB_VideoDevice->ItemIndex(), row);
            QCOMPARE(F_SelectVideo->LB_VideoMediaType->count(), expected[row]);
        }
        F_SelectVideo->hide();
    }

    // A failing listing: the error box, the cursor back to default, the former lines kept.
    void failingListingRestoresCursor()
    {
        QString error;
        OnModals({
            [](QWidget *) {
                ClickRow(F_SelectVideo->LB_VideoDevice, 0);
                virtualdev::SetCameras({Camera("Cam B", {YUY2_160})});
                Later([] { ClickRow(F_SelectVideo->LB_VideoDevice, 2); });
            },
            [&](QWidget *w) { error = MessageText(w); AcceptMessage(w); },
            [&](QWidget *) { F_SelectVideo->B_Cancel->click(); },
        });
        // Cam A listed, then Cam C, which is gone from the system by then.
        QCOMPARE(F_SelectVideo->ShowModal(), 2);
        QVERIFY(!error.isEmpty());
        QVERIFY(!QApplication::overrideCursor());
        QCOMPARE(F_SelectVideo->LB_VideoMediaType->count(), 2);
    }

    void accessKeysAndCloseBox_data()
    {
        QTest::addColumn<int>("how");
        QTest::addColumn<int>("expected");
        QTest::newRow("Alt+O with both selected") << 0 << 1;
        QTest::newRow("Alt+C") << 1 << 2;
        QTest::newRow("close box") << 2 << 2;
        QTest::newRow("Esc does nothing, then Cancel") << 3 << 2;
        QTest::newRow("Enter on the focused OK") << 4 << 1;
        QTest::newRow("Enter on the focused Cancel") << 5 << 2;
    }
    void accessKeysAndCloseBox()
    {
        QFETCH(int, how);
        QFETCH(int, expected);
        bool escKeptOpen = true;
        OnNextModal([&](QWidget *w) {
            ClickRow(F_SelectVideo->LB_VideoDevice, 0);
            ClickRow(F_SelectVideo->LB_VideoMediaType, 0);
            switch (how) {
            case 0: QTest::keyClick(w, Qt::Key_O, Qt::AltModifier); break;
            case 1: QTest::keyClick(w, Qt::Key_C, Qt::AltModifier); break;
            case 2: w->close(); break;
            case 4: F_SelectVideo->B_Ok->setFocus(); QTest::keyClick(F_SelectVideo->B_Ok, Qt::Key_Return); break;
            case 5: F_SelectVideo->B_Cancel->setFocus(); QTest::keyClick(F_SelectVideo->B_Cancel, Qt::Key_Enter, Qt::KeypadModifier); break;
            default:
                QTest::keyClick(w, Qt::Key_Escape);
                QTest::keyClick(w, Qt::Key_Return);
                escKeptOpen = w->isVisible();
                F_SelectVideo->B_Cancel->click();
            }
        });
        QCOMPARE(F_SelectVideo->ShowModal(), expected);
        QVERIFY(escKeptOpen);
    }

    // Every showing starts on the device list, whatever had focus when the dialog last closed, and
    // the arrow keys work there at once.
    void reopensOnDeviceList()
    {
        OnNextModal([](QWidget *) {
            ClickRow(F_SelectVideo->LB_VideoDevice, 0);
            ClickRow(F_SelectVideo->LB_VideoMediaType, 0);
            QTest::mouseClick(F_SelectVideo->B_Cancel, Qt::LeftButton);
        });
        QCOMPARE(F_SelectVideo->ShowModal(), 2);
        FillVideoDevices(); // the next Start empties and refills the lists
        QWidget *focusAtShow = nullptr;
        int afterDown = -2;
        OnNextModal([&](QWidget *) {
            focusAtShow = QApplication::focusWidget();
            QTest::keyClick(focusAtShow, Qt::Key_Down);
            afterDown = F_SelectVideo->LB_VideoDevice->ItemIndex();
            F_SelectVideo->B_Cancel->click();
        });
        QCOMPARE(F_SelectVideo->ShowModal(), 2);
        QCOMPARE(focusAtShow, static_cast<QWidget *>(F_SelectVideo->LB_VideoDevice));
        QCOMPARE(afterDown, 0);
        QCOMPARE(F_SelectVideo->LB_VideoMediaType->count(), 2);
    }

    // A focused list marks where the arrow keys start from, an unfocused one shows nothing.
    void focusedListShowsMark()
    {
        F_SelectVideo->show();
        QVERIFY(WaitUntilActive(F_SelectVideo));
        TListBox *list = F_SelectVideo->LB_VideoDevice;
        F_SelectVideo->B_Cancel->setFocus();
        QTRY_VERIFY(F_SelectVideo->B_Cancel->hasFocus());
        const QImage unfocused = list->viewport()->grab().toImage();
        QTest::keyClick(F_SelectVideo->B_Cancel, Qt::Key_Tab, Qt::ShiftModifier);
        QTest::keyClick(F_SelectVideo->B_Ok, Qt::Key_Tab, Qt::ShiftModifier);
        QTest::keyClick(F_SelectVideo->LB_VideoMediaType, Qt::Key_Tab, Qt::ShiftModifier);
        QTRY_VERIFY(list->hasFocus());
        QCOMPARE(list->ItemIndex(), -1);
        const QImage focused = list->viewport()->grab().toImage();
        QVERIFY(focused != unfocused);
        // The mark sits on the first line, where the first Down key goes.
        const QRect first = list->visualItemRect(list->item(0));
        QVERIFY(focused.copy(first) != unfocused.copy(first));
        F_SelectVideo->hide();
    }

    // Clicks in the blank area under the lines, or Ctrl with a click, keep the selection; OK then
    // closes the dialog.
    void blankClickKeepsSelection()
    {
        int result = -1;
        int deviceAfter = -2, typeAfter = -2, typeAfterCtrl = -2, typeLines = -1;
        OnNextModal([&](QWidget *) {
            ClickRow(F_SelectVideo->LB_VideoDevice, 0);
            ClickRow(F_SelectVideo->LB_VideoMediaType, 1);
            TListBox *types = F_SelectVideo->LB_VideoMediaType;
            TListBox *devices = F_SelectVideo->LB_VideoDevice;
            const QPoint blankTypes(20, types->viewport()->height() - 4);
            const QPoint blankDevices(20, devices->viewport()->height() - 4);
            QVERIFY(!types->indexAt(blankTypes).isValid() && !devices->indexAt(blankDevices).isValid());
            QTest::mouseClick(types->viewport(), Qt::LeftButton, {}, blankTypes);
            QTest::mouseDClick(types->viewport(), Qt::LeftButton, {}, blankTypes);
            QTest::mouseClick(devices->viewport(), Qt::LeftButton, {}, blankDevices);
            deviceAfter = devices->ItemIndex();
            typeAfter = types->ItemIndex();
            typeLines = types->count();
            QTest::mouseClick(types->viewport(), Qt::LeftButton, Qt::ControlModifier,
                              types->visualItemRect(types->item(1)).center());
            QTest::keyClick(types, Qt::Key_Space, Qt::ControlModifier);
            typeAfterCtrl = types->ItemIndex();
            QTest::mouseClick(F_SelectVideo->B_Ok, Qt::LeftButton);
        });
        result = F_SelectVideo->ShowModal();
        QCOMPARE(deviceAfter, 0);
        QCOMPARE(typeAfter, 1);
        QCOMPARE(typeLines, 2); // the blank click on the device list did not list it again
        QCOMPARE(typeAfterCtrl, 1);
        QCOMPARE(result, 1);
    }

    void audioDialogListsTypes()
    {
        F_Main->GetAudioDevices(F_Main->AudioDevices);
        for (int i = 0; i < F_Main->AudioDevices->CountFilters(); ++i)
            F_SelectAudio->LB_AudioDevice->addItem(F_Main->AudioDevices->Filters(i).FriendlyName);
        F_SelectAudio->show();
        QVERIFY(QTest::qWaitForWindowExposed(F_SelectAudio));
        ClickRow(F_SelectAudio->LB_AudioDevice, 0);
        QVERIFY(F_SelectAudio->LB_AudioMediaType->count() >= 8);
        QCOMPARE(F_SelectAudio->LB_AudioMediaType->ItemIndex(), -1);
        F_SelectAudio->hide();
    }
};

TESSALINE_TEST_MAIN(TestSelectDialogs)
#include "tst_selectdialogs.moc"
