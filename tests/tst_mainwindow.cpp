// SPDX-License-Identifier: GPL-2.0-or-later
// The main window: layout and resizing, the Alt+S accelerator, the style, teardown, the error guard.

#include "TestApp.h"

#include "windows/U_SelectAudioDevice.h"
#include "windows/U_SelectComp.h"
#include "windows/U_SelectVideoDevice.h"
#include "windows/Unit1.h"
#include "controls/Fonts.h"
#include "controls/Image.h"
#include "app/MissingElements.h"
#include "controls/StyleManager.h"
#include "controls/TApplication.h"

#include <QFrame>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <stdexcept>

#if __has_include("media/virtual/VirtualDevices.h")
#include "media/virtual/VirtualDevices.h"
#endif

using namespace testapp;

class TestMainWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { InitMedia(); }
    void init()
    {
        ResetModalTimeouts();
        CreateWindows();
    }
    void cleanup()
    {
        DestroyWindows();
        QCOMPARE(ModalTimeouts(), 0);
    }

    void layoutAsDesigned()
    {
        F_Main->show();
        QVERIFY(QTest::qWaitForWindowExposed(F_Main));
        QCOMPARE(F_Main->windowTitle(), QStringLiteral("Tessaline"));
        QCOMPARE(F_Main->size(), QSize(640, 480));
        QCOMPARE(F_Main->Panel1->geometry(), QRect(0, 0, 640, 308));
        QCOMPARE(F_Main->Panel2->geometry(), QRect(0, 308, 640, 172));
        QCOMPARE(F_Main->VideoWindow1->geometry(), QRect(1, 1, 638, 306));
        QCOMPARE(F_Main->B_Start->geometry(), QRect(8, 6, 75, 51));
        QCOMPARE(F_Main->B_Stop->geometry(), QRect(89, 6, 75, 51));
        QCOMPARE(F_Main->Label1->pos(), QPoint(8, 63));
        QVERIFY(F_Main->Label1->width() >= 35 && F_Main->Label1->height() >= 13);
        QVERIFY(F_Main->Label1->width() >= F_Main->Label1->sizeHint().width()); // never clipped
        QCOMPARE(F_Main->Memo1->geometry(), QRect(1, 78, 638, 93));
        QCOMPARE(F_Main->Button1->geometry(), QRect(478, 34, 106, 38));
        QCOMPARE(F_Main->Image1->geometry(), QRect(582, 34, 49, 38));

        QCOMPARE(F_Main->B_Start->text(), QStringLiteral("録画開始(&S)"));
        QCOMPARE(F_Main->B_Stop->text(), QStringLiteral("停止(&S)"));
        QCOMPARE(F_Main->Label1->text(), QStringLiteral("Status:"));
        QCOMPARE(F_Main->Button1->text(), QStringLiteral("ビットマップ取り出し"));
        QVERIFY(F_Main->B_Start->isEnabled());
        QVERIFY(!F_Main->B_Stop->isEnabled());
        QVERIFY(!F_Main->Button1->isVisible());
        QVERIFY(!F_Main->Image1->isVisible());
        QVERIFY(F_Main->Memo1->isReadOnly());
        QVERIFY(F_Main->Memo1->toPlainText().isEmpty());
        QVERIFY(F_Main->Memo1->textInteractionFlags() & Qt::TextSelectableByMouse);
        QVERIFY(!F_Main->FilterGraph1->Active());

        // Tab order: Start, Stop, the log.
        QCOMPARE(NextTabStop(F_Main->B_Start), static_cast<QWidget *>(F_Main->B_Stop));
        QCOMPARE(NextTabStop(F_Main->B_Stop), static_cast<QWidget *>(F_Main->Memo1));

        // The media-type lists exist from creation; the device lists only from the first Start.
        QVERIFY(F_Main->VideoMediaTypes);
        QVERIFY(F_Main->AudioMediaTypes);
        QVERIFY(!F_Main->VideoDevices);
        QVERIFY(!F_Main->AudioDevices);
    }

    void resizingKeepsTheStrip_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("small") << QSize(300, 200);
        QTest::newRow("wide") << QSize(1280, 400);
        QTest::newRow("tall") << QSize(500, 1000);
        QTest::newRow("large") << QSize(1920, 1080);
        QTest::newRow("lower than the strip") << QSize(400, 100);
        QTest::newRow("just the strip") << QSize(400, 172);
    }
    void resizingKeepsTheStrip()
    {
        QFETCH(QSize, size);
        F_Main->show();
        QVERIFY(QTest::qWaitForWindowExposed(F_Main));
        F_Main->resize(size);
        QTRY_COMPARE(F_Main->size(), size);
        const int w = size.width(), h = size.height();
        // No minimum height: below the strip's height the preview has none and the strip's top
        // is cut off, its bottom (the log) staying in view.
        QVERIFY(F_Main->minimumHeight() <= 1);
        QCOMPARE(F_Main->Panel2->geometry(), QRect(0, h - 172, w, 172));
        QCOMPARE(F_Main->Panel1->geometry(), QRect(0, 0, w, std::max(0, h - 172)));
        if (h >= 174)
            QCOMPARE(F_Main->VideoWindow1->geometry(), QRect(1, 1, w - 2, h - 174));
        QCOMPARE(F_Main->Memo1->geometry(), QRect(1, 78, w - 2, 93));
        QCOMPARE(F_Main->B_Start->geometry(), QRect(8, 6, 75, 51));
        QCOMPARE(F_Main->B_Stop->geometry(), QRect(89, 6, 75, 51));
    }

    // With the style applied before the windows are made, as at start-up, every control of every
    // window draws in one family at its window's size (13 px for the lists and the bitrate
    // headings), and the labels are as large as their text in it.
    void oneFontFamilyWithStyle()
    {
        DestroyWindows();
        QVERIFY(TStyleManager::TrySetStyle(QStringLiteral("Metropolis UI Blue"), false));
        CreateWindows();
        const QString family = QFontInfo(TahomaFont(11)).family();
        QStringList wrong;
        for (QWidget *window : std::initializer_list<QWidget *>{F_Main, F_SelectVideo, F_SelectAudio, F_Comp}) {
            window->show();
            QVERIFY(QTest::qWaitForWindowExposed(window));
            for (QWidget *c : window->findChildren<QWidget *>()) {
                if (!c->isVisible())
                    continue;
                c->ensurePolished();
                const QString name = c->objectName();
                const bool big = qobject_cast<QListWidget *>(c) || qobject_cast<QListWidget *>(c->parentWidget())
                                 || (window == F_Comp && (name == "Label1" || name == "Label2"));
                const QFontInfo info(c->font());
                if (info.family() != family || info.pixelSize() != (big ? 13 : 11))
                    wrong << QStringLiteral("%1/%2: %3 %4px").arg(window->objectName(), name, info.family()).arg(info.pixelSize());
                if (auto *label = qobject_cast<QLabel *>(c); label && label->size() != label->sizeHint()
                    && !(label->width() >= label->sizeHint().width() && label->height() >= label->sizeHint().height()))
                    wrong << QStringLiteral("%1/%2 smaller than its text").arg(window->objectName(), name);
            }
            window->hide();
        }
        qApp->setStyleSheet(QString());
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
        // "Status:" sized to its text, not to another font's.
        QCOMPARE(F_Main->Label1->size(), F_Main->Label1->sizeHint());
    }

    // The start-up box for missing media elements: Japanese, each element with its package, and
    // the command that installs them.
    void missingElementsText()
    {
        const QString text = MissingElementsText({{QStringLiteral("avenc_wmv2"), QStringLiteral("gstreamer1.0-libav")},
                                                  {QStringLiteral("asfmux"), QStringLiteral("gstreamer1.0-plugins-ugly")},
                                                  {QStringLiteral("avenc_wmav2"), QStringLiteral("gstreamer1.0-libav")}});
        QVERIFY2(text.startsWith(QStringLiteral("録画に必要なメディアの部品が見つからないため、Tessaline を起動できません。")), qPrintable(text));
        QVERIFY(text.contains(QStringLiteral("avenc_wmv2（パッケージ gstreamer1.0-libav）")));
        QVERIFY(text.contains(QStringLiteral("asfmux（パッケージ gstreamer1.0-plugins-ugly）")));
        QVERIFY2(text.endsWith(QStringLiteral("\n例: sudo apt-get install gstreamer1.0-libav gstreamer1.0-plugins-ugly")), qPrintable(text));
    }

    // Alt+S presses whichever of the two buttons is enabled, never the disabled one.
    void altSPressesTheEnabledButton()
    {
#if __has_include("media/virtual/VirtualDevices.h")
        virtualdev::SetCameras({}); // Start then ends at once with its message
#endif
        F_Main->show();
        QVERIFY(WaitUntilActive(F_Main));
        QSignalSpy startSpy(F_Main->B_Start, &QPushButton::clicked);
        QSignalSpy stopSpy(F_Main->B_Stop, &QPushButton::clicked);

        QString message;
        OnNextModal([&](QWidget *w) {
            message = MessageText(w);
            AcceptMessage(w);
        });
        QTest::keyClick(F_Main, Qt::Key_S, Qt::AltModifier);
        QTRY_COMPARE(startSpy.count(), 1);
        QTRY_COMPARE(message, QStringLiteral("有効なカメラがありません"));
        QCOMPARE(stopSpy.count(), 0);

        // As while recording: Start disabled, Stop enabled.
        F_Main->B_Start->setEnabled(false);
        F_Main->B_Stop->setEnabled(true);
        QVERIFY(WaitUntilActive(F_Main));
        QTest::keyClick(F_Main, Qt::Key_S, Qt::AltModifier);
        QTRY_COMPARE(stopSpy.count(), 1);
        QCOMPARE(startSpy.count(), 1);
        QCOMPARE(F_Main->Memo1->toPlainText(), QStringLiteral("停止処理中\n録画停止"));
        QVERIFY(F_Main->B_Start->isEnabled());
        QVERIFY(!F_Main->B_Stop->isEnabled());

        // Both disabled (Stop being processed): the key does nothing.
        F_Main->B_Start->setEnabled(false);
        QTest::keyClick(F_Main, Qt::Key_S, Qt::AltModifier);
        QTest::qWait(50);
        QCOMPARE(startSpy.count(), 1);
        QCOMPARE(stopSpy.count(), 1);
#if __has_include("media/virtual/VirtualDevices.h")
        virtualdev::ResetDefaults();
#endif
    }

    void clickOnDisabledButtonDoesNothing()
    {
        F_Main->show();
        QVERIFY(QTest::qWaitForWindowExposed(F_Main));
        QSignalSpy stopSpy(F_Main->B_Stop, &QPushButton::clicked);
        QTest::mouseClick(F_Main->B_Stop, Qt::LeftButton);
        QCOMPARE(stopSpy.count(), 0);
        QVERIFY(F_Main->Memo1->toPlainText().isEmpty());
    }

    void styleAppliedByName()
    {
        QVERIFY(TStyleManager::StyleNames().contains(QStringLiteral("Metropolis UI Blue")));
        QVERIFY(TStyleManager::TrySetStyle(QStringLiteral("Metropolis UI Blue"), true));
        QVERIFY(qApp->styleSheet().contains(QStringLiteral("QPushButton")));
        qApp->setStyleSheet(QString());
    }

    // A missing style: exactly one error box naming it; the window still comes up.
    void missingStyleGivesOneErrorBox()
    {
        QTemporaryDir empty;
        TStyleManager::SetResourceRoot(empty.path());
        int boxes = 0;
        QString text, caption;
        OnNextModal([&](QWidget *w) {
            ++boxes;
            text = MessageText(w);
            caption = w->windowTitle();
            AcceptMessage(w);
        });
        const bool applied = TStyleManager::TrySetStyle(QStringLiteral("Metropolis UI Blue"), true);
        TStyleManager::SetResourceRoot(QStringLiteral(":/styles"));
        QVERIFY(!applied);
        QCOMPARE(boxes, 1);
        QVERIFY2(text.contains(QStringLiteral("Metropolis UI Blue")), qPrintable(text));
        QCOMPARE(caption, QStringLiteral("Tessaline"));
        QTest::qWait(100);
        QCOMPARE(boxes, 1);
        F_Main->show();
        QVERIFY(QTest::qWaitForWindowExposed(F_Main));
    }

    // An error escaping a handler shows the default error box and the program goes on.
    void errorInHandlerShowsBox()
    {
        F_Main->show();
        QVERIFY(QTest::qWaitForWindowExposed(F_Main));
        QString text, caption;
        OnNextModal([&](QWidget *w) {
            text = MessageText(w);
            caption = w->windowTitle();
            AcceptMessage(w);
        });
        QTimer::singleShot(0, F_Main, [] { throw std::runtime_error("something went wrong"); });
        QTRY_COMPARE(text, QStringLiteral("something went wrong"));
        QCOMPARE(caption, QStringLiteral("Tessaline"));

        OnNextModal([&](QWidget *w) {
            text = MessageText(w);
            AcceptMessage(w);
        });
        Guarded([] { throw std::runtime_error("second"); });
        QCOMPARE(text, QStringLiteral("second"));
        // The window is still there and usable.
        QVERIFY(F_Main->isVisible());
        QVERIFY(F_Main->B_Start->isEnabled());
    }

    // Closing before any Start: nothing to free but the media-type lists; the graph calls are harmless.
    void teardownBeforeStart()
    {
        F_Main->show();
        QVERIFY(QTest::qWaitForWindowExposed(F_Main));
        F_Main->FormDestroy(F_Main);
        QVERIFY(!F_Main->VideoMediaTypes);
        QVERIFY(!F_Main->AudioMediaTypes);
        QVERIFY(!F_Main->VideoDevices);
        QVERIFY(!F_Main->FilterGraph1->Active());
        F_Main->FormCreate(F_Main); // so that cleanup's teardown runs on a normal window again
    }

    void snapshotDoesNothingWhileInactive()
    {
        F_Main->Button1Click(F_Main->Button1);
        QVERIFY(!F_Main->Image1->Picture.HasBitmap());
    }

    void proportionalImageRect_data()
    {
        QTest::addColumn<QSize>("picture");
        QTest::addColumn<QRect>("expected");
        QTest::newRow("640x480") << QSize(640, 480) << QRect(0, 0, 49, 36);
        QTest::newRow("320x240") << QSize(320, 240) << QRect(0, 0, 49, 36);
        QTest::newRow("tall 100x400") << QSize(100, 400) << QRect(0, 0, 9, 38);
        QTest::newRow("small 10x10 scaled up") << QSize(10, 10) << QRect(0, 0, 38, 38);
        QTest::newRow("1920x1080") << QSize(1920, 1080) << QRect(0, 0, 49, 27);
    }
    void proportionalImageRect()
    {
        QFETCH(QSize, picture);
        QFETCH(QRect, expected);
        QCOMPARE(ProportionalRect(picture.width(), picture.height(), 49, 38), expected);
    }
};

TESSALINE_TEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
