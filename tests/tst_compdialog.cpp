// SPDX-License-Identifier: GPL-2.0-or-later
// The bitrate dialog with its real widgets: layout, the labels following the sliders, the modal
// results and the keyboard.

#include "TestApp.h"

#include "windows/U_SelectComp.h"
#include "logic/Bitrate.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <functional>

namespace {

int unanswered = 0;

// Calls `action` with the modal dialog once the modal loop runs; counts a dialog that never came.
void OnNextModal(std::function<void(QWidget *)> action)
{
    QTimer::singleShot(0, qApp, [action] {
        QWidget *w = QApplication::activeModalWidget();
        if (!w) {
            ++unanswered;
            return;
        }
        action(w);
    });
}

// The dialog as the user gets it: its window active, which a window manager does on showing and
// the offscreen platform only when asked. Keys and focus act on the active window only.
void Activate(QWidget *w)
{
    w->activateWindow();
    if (!QTest::qWaitForWindowActive(w))
        qWarning("dialog not active");
}

} // namespace

class TestCompDialog : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void layout_data();
    void layout();
    void windowAndFonts();
    void tabOrderAndNoDefaultButton();
    void shows640x480AtDefaults();
    void sliderUpdatesOnlyItsLabel_data();
    void sliderUpdatesOnlyItsLabel();
    void zeroAndNegativeFrames();
    void modalResult_data();
    void modalResult();
    void escAndEnterDoNotClose();
    void cancelKeepsMovedPosition();
    void everyShowingStartsOnOk();
    void enterPressesFocusedButton();
    void systemLocaleSeparator();
    void screenshot();
};

// Every test gets a dialog of its own, as it comes from its form, so that none depends on what
// another one left in it or on the order they run in.
void TestCompDialog::init()
{
    unanswered = 0;
    // A known separator, whatever the machine's regional settings.
    SetBitrateLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    F_Comp = new TF_Comp;
}

void TestCompDialog::cleanup()
{
    QCOMPARE(unanswered, 0);
    if (F_Comp->isVisible())
        F_Comp->done(mrCancel);
    delete F_Comp;
    F_Comp = nullptr;
    SetBitrateLocale(std::nullopt);
}

void TestCompDialog::layout_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QRect>("geometry");
    QTest::addColumn<QString>("text");
    // The value labels keep their corner; their size follows the text (checked elsewhere).
    QTest::newRow("Label1") << "Label1" << QRect(19, 8, 119, 16) << QStringLiteral("ビデオ\u3000\u3000ビットレート");
    QTest::newRow("Label3") << "Label3" << QRect(8, 35, 36, 13) << QStringLiteral("低画質");
    QTest::newRow("Label4") << "Label4" << QRect(269, 35, 36, 13) << QStringLiteral("高画質");
    QTest::newRow("TB_VideoComp") << "TB_VideoComp" << QRect(8, 48, 313, 45) << QString();
    QTest::newRow("LB_Video") << "LB_Video" << QRect(327, 48, 43, 13) << QStringLiteral("LB_Video");
    QTest::newRow("Label2") << "Label2" << QRect(19, 99, 139, 16) << QStringLiteral("オーディオ\u3000\u3000ビットレート");
    QTest::newRow("Label5") << "Label5" << QRect(8, 121, 36, 13) << QStringLiteral("低音質");
    QTest::newRow("Label6") << "Label6" << QRect(269, 122, 36, 13) << QStringLiteral("高音質");
    QTest::newRow("TB_AudioComp") << "TB_AudioComp" << QRect(8, 136, 313, 45) << QString();
    QTest::newRow("LB_Audio") << "LB_Audio" << QRect(327, 139, 44, 13) << QStringLiteral("LB_Audio");
    QTest::newRow("B_Ok") << "B_Ok" << QRect(230, 192, 75, 37) << QStringLiteral("OK(&O)");
    QTest::newRow("B_Cancel") << "B_Cancel" << QRect(311, 192, 75, 37) << QStringLiteral("Cancel(&C)");
}

void TestCompDialog::layout()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(QString, text);
    QWidget *w = F_Comp->findChild<QWidget *>(name);
    QVERIFY(w);
    QCOMPARE(w->parentWidget(), F_Comp);
    if (auto *label = qobject_cast<QLabel *>(w)) {
        QCOMPARE(label->text(), text);
        // A caption keeps its corner and at least its laid-out size, and grows where the font
        // in use needs more room than Tahoma did.
        QCOMPARE(label->pos(), geometry.topLeft());
        QCOMPARE(label->size(), geometry.size().expandedTo(label->sizeHint()));
        return;
    }
    QCOMPARE(w->geometry(), geometry);
    if (auto *button = qobject_cast<QPushButton *>(w)) {
        QCOMPARE(button->text(), text);
    } else {
        auto *slider = qobject_cast<QSlider *>(w);
        QVERIFY(slider);
        QCOMPARE(slider->orientation(), Qt::Horizontal);
        QCOMPARE(slider->minimum(), 1);
        QCOMPARE(slider->maximum(), 40);
        QCOMPARE(slider->value(), 8);
    }
}

void TestCompDialog::windowAndFonts()
{
    QCOMPARE(F_Comp->windowTitle(), QStringLiteral("ビットレート設定"));
    QCOMPARE(F_Comp->size(), QSize(437, 245));
    QCOMPARE(F_Comp->minimumSize(), QSize(437, 245));
    QCOMPARE(F_Comp->maximumSize(), QSize(437, 245));
    const Qt::WindowFlags flags = F_Comp->windowFlags();
    QVERIFY(flags.testFlag(Qt::Dialog));
    QVERIFY(flags.testFlag(Qt::WindowTitleHint));
    QVERIFY(flags.testFlag(Qt::WindowCloseButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMinimizeButtonHint));
    QVERIFY(!flags.testFlag(Qt::WindowMaximizeButtonHint));

    QCOMPARE(F_Comp->font().pixelSize(), 11);
    QCOMPARE(F_Comp->font().families().value(0), QStringLiteral("Tahoma"));
    for (QLabel *heading : {F_Comp->Label1, F_Comp->Label2}) {
        QCOMPARE(heading->font().pixelSize(), 13);
        QCOMPARE(heading->font().families().value(0), QStringLiteral("Tahoma"));
    }
    for (QWidget *w : std::initializer_list<QWidget *>{F_Comp->Label3, F_Comp->LB_Video, F_Comp->B_Ok, F_Comp->TB_AudioComp})
        QCOMPARE(w->font().pixelSize(), 11);
    QCOMPARE(F_Comp->ww, 0);
    QCOMPARE(F_Comp->hh, 0);
}

void TestCompDialog::tabOrderAndNoDefaultButton()
{
    QList<QWidget *> order;
    QWidget *w = F_Comp->B_Ok;
    do {
        if (w->focusPolicy() & Qt::TabFocus)
            order << w;
        w = w->nextInFocusChain();
    } while (w != F_Comp->B_Ok);
    const QList<QWidget *> expected{F_Comp->B_Ok, F_Comp->B_Cancel, F_Comp->TB_VideoComp, F_Comp->TB_AudioComp};
    QCOMPARE(order, expected);

    for (QPushButton *b : {F_Comp->B_Ok, F_Comp->B_Cancel}) {
        QVERIFY(!b->isDefault());
        QVERIFY(!b->autoDefault());
    }
}

void TestCompDialog::shows640x480AtDefaults()
{
    F_Comp->ww = 640;
    F_Comp->hh = 480;
    F_Comp->ShowVideoBitrate();
    F_Comp->ShowAudioBitrate();
    QCOMPARE(F_Comp->LB_Video->text(), QStringLiteral("343,466"));
    QCOMPARE(F_Comp->LB_Audio->text(), QStringLiteral("18,360"));
    // The labels size themselves to the text from their laid-out corner.
    for (QLabel *l : {F_Comp->LB_Video, F_Comp->LB_Audio})
        QCOMPARE(l->size(), l->sizeHint());
    QCOMPARE(F_Comp->LB_Video->pos(), QPoint(327, 48));
    QCOMPARE(F_Comp->LB_Audio->pos(), QPoint(327, 139));
}

void TestCompDialog::sliderUpdatesOnlyItsLabel_data()
{
    // At 640x480: a slider from `start`, moved by `key` (none: set to `position` directly), ends at
    // `position`, and its label reads `text`.
    QTest::addColumn<bool>("video");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("position");
    QTest::addColumn<QString>("text");
    QTest::newRow("video: to the top") << true << 8 << 0 << 40 << QStringLiteral("1,572,266");
    QTest::newRow("video: Left") << true << 40 << int(Qt::Key_Left) << 39 << QStringLiteral("1,533,866");
    QTest::newRow("video: Right at the top stays") << true << 40 << int(Qt::Key_Right) << 40 << QStringLiteral("1,572,266");
    QTest::newRow("video: End") << true << 8 << int(Qt::Key_End) << 40 << QStringLiteral("1,572,266");
    QTest::newRow("video: Home") << true << 40 << int(Qt::Key_Home) << 1 << QStringLiteral("74,666");
    QTest::newRow("audio: to the top") << false << 8 << 0 << 40 << QStringLiteral("51,128");
    QTest::newRow("audio: to the bottom") << false << 8 << 0 << 1 << QStringLiteral("11,192");
    QTest::newRow("audio: Right") << false << 8 << int(Qt::Key_Right) << 9 << QStringLiteral("19,384");
    QTest::newRow("audio: Left at the bottom stays") << false << 1 << int(Qt::Key_Left) << 1 << QStringLiteral("11,192");
    QTest::newRow("audio: End") << false << 8 << int(Qt::Key_End) << 40 << QStringLiteral("51,128");
}

void TestCompDialog::sliderUpdatesOnlyItsLabel()
{
    QFETCH(bool, video);
    QFETCH(int, start);
    QFETCH(int, key);
    QFETCH(int, position);
    QFETCH(QString, text);
    QSlider *slider = video ? F_Comp->TB_VideoComp : F_Comp->TB_AudioComp;
    QLabel *label = video ? F_Comp->LB_Video : F_Comp->LB_Audio;
    QLabel *other = video ? F_Comp->LB_Audio : F_Comp->LB_Video;
    F_Comp->ww = 640;
    F_Comp->hh = 480;
    slider->setValue(start);
    F_Comp->ShowVideoBitrate();
    F_Comp->ShowAudioBitrate();
    const QString before = label->text();
    const int widthBefore = label->width();
    other->setText(QStringLiteral("untouched"));

    // The keyboard moves the slider like the mouse does, and it stops at its ends.
    if (key) {
        slider->setFocus();
        QTest::keyClick(slider, Qt::Key(key));
    } else {
        slider->setValue(position);
    }
    QCOMPARE(slider->value(), position);
    QCOMPARE(label->text(), text);
    // The label sizes itself to the text from its corner.
    QCOMPARE(label->size(), label->sizeHint());
    if (text.size() > before.size())
        QVERIFY(label->width() > widthBefore);
    QCOMPARE(other->text(), QStringLiteral("untouched"));
}

void TestCompDialog::zeroAndNegativeFrames()
{
    F_Comp->TB_VideoComp->setValue(6);
    F_Comp->ww = 176;
    F_Comp->hh = -144;
    F_Comp->ShowVideoBitrate();
    QCOMPARE(F_Comp->LB_Video->text(), QStringLiteral("-22,000"));
    F_Comp->ww = 0;
    F_Comp->hh = 480;
    F_Comp->ShowVideoBitrate();
    QCOMPARE(F_Comp->LB_Video->text(), QString());
    F_Comp->TB_VideoComp->setValue(1);
    F_Comp->ww = 2;
    F_Comp->hh = 2;
    F_Comp->ShowVideoBitrate();
    QCOMPARE(F_Comp->LB_Video->text(), QString());
}

enum class Answer { OkButton, CancelButton, CloseBox, AltO, AltC };
Q_DECLARE_METATYPE(Answer)

void TestCompDialog::modalResult_data()
{
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<int>("result");
    QTest::newRow("OK button") << Answer::OkButton << int(mrOk);
    QTest::newRow("Cancel button") << Answer::CancelButton << int(mrCancel);
    QTest::newRow("close box") << Answer::CloseBox << int(mrCancel);
    QTest::newRow("Alt+O") << Answer::AltO << int(mrOk);
    QTest::newRow("Alt+C") << Answer::AltC << int(mrCancel);
}

void TestCompDialog::modalResult()
{
    QFETCH(Answer, answer);
    QFETCH(int, result);
    QWidget *seen = nullptr;
    OnNextModal([&](QWidget *w) {
        seen = w;
        Activate(w);
        switch (answer) {
        case Answer::OkButton:
            QTest::mouseClick(F_Comp->B_Ok, Qt::LeftButton);
            break;
        case Answer::CancelButton:
            QTest::mouseClick(F_Comp->B_Cancel, Qt::LeftButton);
            break;
        case Answer::CloseBox:
            w->close();
            break;
        case Answer::AltO:
            QTest::keyClick(w, Qt::Key_O, Qt::AltModifier);
            break;
        case Answer::AltC:
            QTest::keyClick(w, Qt::Key_C, Qt::AltModifier);
            break;
        }
        // An access key clicks its button with a short animation, so give it time.
        (void)QTest::qWaitFor([w] { return !w->isVisible(); }, 1000);
        if (w->isVisible())
            F_Comp->done(mrNone); // the answer did not close it; the result shows that
    });
    QCOMPARE(F_Comp->ShowModal(), result);
    QCOMPARE(seen, static_cast<QWidget *>(F_Comp));
    QVERIFY(!F_Comp->isVisible());
}

void TestCompDialog::escAndEnterDoNotClose()
{
    bool openAfterKeys = false;
    OnNextModal([&](QWidget *w) {
        F_Comp->TB_AudioComp->setFocus();
        QTest::keyClick(w, Qt::Key_Escape);
        QTest::keyClick(F_Comp->TB_AudioComp, Qt::Key_Escape);
        QTest::keyClick(F_Comp->TB_AudioComp, Qt::Key_Return);
        QTest::keyClick(F_Comp->TB_AudioComp, Qt::Key_Enter);
        openAfterKeys = w->isVisible();
        QTest::mouseClick(F_Comp->B_Cancel, Qt::LeftButton);
    });
    QCOMPARE(F_Comp->ShowModal(), int(mrCancel));
    QVERIFY(openAfterKeys);
}

void TestCompDialog::cancelKeepsMovedPosition()
{
    F_Comp->ww = 640;
    F_Comp->hh = 480;
    F_Comp->TB_VideoComp->setValue(8);
    F_Comp->TB_AudioComp->setValue(8);
    OnNextModal([&](QWidget *) {
        F_Comp->TB_VideoComp->setValue(20);
        F_Comp->TB_AudioComp->setValue(3);
        QTest::mouseClick(F_Comp->B_Cancel, Qt::LeftButton);
    });
    QCOMPARE(F_Comp->ShowModal(), int(mrCancel));
    QCOMPARE(F_Comp->TB_VideoComp->value(), 20);
    QCOMPARE(F_Comp->TB_AudioComp->value(), 3);

    // The next showing starts from there, as does its bitrate.
    int videoSeen = 0;
    int audioSeen = 0;
    QString videoText;
    F_Comp->ShowVideoBitrate();
    F_Comp->ShowAudioBitrate();
    OnNextModal([&](QWidget *) {
        videoSeen = F_Comp->TB_VideoComp->value();
        audioSeen = F_Comp->TB_AudioComp->value();
        videoText = F_Comp->LB_Video->text();
        QTest::mouseClick(F_Comp->B_Ok, Qt::LeftButton);
    });
    QCOMPARE(F_Comp->ShowModal(), int(mrOk));
    QCOMPARE(videoSeen, 20);
    QCOMPARE(audioSeen, 3);
    // ((20 - 6) * 524288 + 3640889) * 307200 / 4194304, truncated
    QCOMPARE(videoText, QStringLiteral("804,266"));
}

// The first control in tab order, OK, has focus at every showing, the first one included; what
// had focus when the dialog closed does not keep it.
void TestCompDialog::everyShowingStartsOnOk()
{
    for (int showing = 0; showing < 2; ++showing) {
        QWidget *focusAtShow = nullptr;
        OnNextModal([&](QWidget *w) {
            Activate(w);
            focusAtShow = QApplication::focusWidget();
            QTest::mouseClick(F_Comp->TB_AudioComp, Qt::LeftButton); // focus to the slider
            QTest::mouseClick(F_Comp->B_Cancel, Qt::LeftButton);
        });
        QCOMPARE(F_Comp->ShowModal(), int(mrCancel));
        QCOMPARE(focusAtShow, static_cast<QWidget *>(F_Comp->B_Ok));
    }
}

// Enter (either key) presses the focused button as Space does; on a slider it does nothing.
void TestCompDialog::enterPressesFocusedButton()
{
    OnNextModal([](QWidget *w) {
        Activate(w);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    });
    QCOMPARE(F_Comp->ShowModal(), int(mrOk));
    OnNextModal([](QWidget *w) {
        Activate(w);
        QTest::keyClick(F_Comp->B_Ok, Qt::Key_Tab);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Enter, Qt::KeypadModifier);
    });
    QCOMPARE(F_Comp->ShowModal(), int(mrCancel));
}

// The thousands separator comes from the system's settings; the C locale has none. Run with
// LC_ALL=C and LC_ALL=de_DE.UTF-8 as well (see the test list).
void TestCompDialog::systemLocaleSeparator()
{
    SetBitrateLocale(std::nullopt);
    F_Comp->ww = 640;
    F_Comp->hh = 480;
    F_Comp->TB_VideoComp->setValue(8);
    F_Comp->TB_AudioComp->setValue(8);
    QString video, audio;
    OnNextModal([&](QWidget *) {
        F_Comp->ShowVideoBitrate();
        F_Comp->ShowAudioBitrate();
        video = F_Comp->LB_Video->text();
        audio = F_Comp->LB_Audio->text();
        F_Comp->B_Cancel->click();
    });
    F_Comp->ShowModal();
    const QByteArray lcAll = qgetenv("LC_ALL");
    QString sep = QLocale::system().language() == QLocale::C ? QString() : QLocale::system().groupSeparator();
    if (lcAll == "C")
        QCOMPARE(sep, QString());
    else if (lcAll.startsWith("de_DE"))
        QCOMPARE(sep, QStringLiteral("."));
    QCOMPARE(video, QStringLiteral("343") + sep + QStringLiteral("466"));
    QCOMPARE(audio, QStringLiteral("18") + sep + QStringLiteral("360"));
}

void TestCompDialog::screenshot()
{
    // Set TESSALINE_COMP_SCREENSHOT to a file name to get a picture of the dialog as shown.
    const QString path = qEnvironmentVariable("TESSALINE_COMP_SCREENSHOT");
    if (path.isEmpty())
        QSKIP("TESSALINE_COMP_SCREENSHOT not set");
    F_Comp->ww = 640;
    F_Comp->hh = 480;
    F_Comp->TB_VideoComp->setValue(8);
    F_Comp->TB_AudioComp->setValue(8);
    F_Comp->ShowVideoBitrate();
    F_Comp->ShowAudioBitrate();
    bool saved = false;
    OnNextModal([&](QWidget *w) {
        QTest::qWait(300);
        saved = w->grab().save(path);
        QTest::mouseClick(F_Comp->B_Ok, Qt::LeftButton);
    });
    QCOMPARE(F_Comp->ShowModal(), int(mrOk));
    QVERIFY(saved);
}

TESSALINE_TEST_MAIN(TestCompDialog)
#include "tst_compdialog.moc"
