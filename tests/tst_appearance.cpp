// SPDX-License-Identifier: GPL-2.0-or-later
// The look in the program's style: focus is plainly visible on every control that takes it, in
// every window and in the save dialog and its overwrite question; those two use the windows' font;
// the save dialog's columns show their texts whole in Japanese.

#include "TestApp.h"

#include "windows/U_SelectAudioDevice.h"
#include "windows/U_SelectComp.h"
#include "windows/U_SelectVideoDevice.h"
#include "windows/Unit1.h"
#include "controls/SaveDialog.h"
#include "controls/StyleManager.h"

#include <QAbstractItemModel>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QImage>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTreeView>

using namespace testapp;

namespace {
// Pixels that differ between the two pictures by a change the eye sees at once (a step of at
// least 48 in one colour channel).
int VisiblyChangedPixels(const QImage &a, const QImage &b)
{
    if (a.size() != b.size())
        return a.width() * a.height();
    int changed = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            if (qAbs(qRed(p) - qRed(q)) >= 48 || qAbs(qGreen(p) - qGreen(q)) >= 48 || qAbs(qBlue(p) - qBlue(q)) >= 48)
                ++changed;
        }
    return changed;
}

QImage Picture(QWidget *w)
{
    QApplication::processEvents();
    return w->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// Every control of the window that takes focus from the keyboard and can have it now.
QList<QWidget *> FocusableControls(QWidget *window)
{
    QList<QWidget *> controls;
    for (QWidget *w : window->findChildren<QWidget *>())
        if ((w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(window) && w->isEnabled() && !w->focusProxy())
            controls << w;
    return controls;
}

// For each control: its picture without focus and with it must differ by clearly more than a ring
// one pixel wide around it (a one-pixel change of border colour); a two-pixel ring gives twice
// that, less where it meets pixels of its own colour (a list's current row). Returns the
// controls that fail, with what was measured.
QStringList ControlsWithoutVisibleFocus(QWidget *window)
{
    QStringList failures;
    // A widget that takes no focus itself to park the focus on between two pictures.
    auto *parking = new QWidget(window);
    parking->setFocusPolicy(Qt::StrongFocus);
    parking->setGeometry(0, 0, 1, 1);
    parking->show();
    const QList<QWidget *> controls = FocusableControls(window);
    for (QWidget *control : controls) {
        if (control == parking)
            continue;
        parking->setFocus(Qt::TabFocusReason);
        const QImage without = Picture(control);
        control->setFocus(Qt::TabFocusReason);
        if (!control->hasFocus()) {
            failures << QStringLiteral("%1: takes no focus").arg(control->objectName());
            continue;
        }
        const QImage with = Picture(control);
        const int ring = 2 * (control->width() + control->height()) - 4;
        const int changed = VisiblyChangedPixels(without, with);
        if (changed < 3 * ring / 2)
            failures << QStringLiteral("%1 (%2, %3x%4): %5 pixels change with focus, at least %6 expected")
                            .arg(control->objectName(), QString::fromLatin1(control->metaObject()->className()))
                            .arg(control->width())
                            .arg(control->height())
                            .arg(changed)
                            .arg(3 * ring / 2);
    }
    delete parking;
    return failures;
}

QStringList WidgetsNotInFont(QWidget *window, int pixelSize)
{
    QStringList wrong;
    QList<QWidget *> widgets = window->findChildren<QWidget *>();
    widgets << window;
    for (QWidget *w : widgets)
        if (w->isVisibleTo(window) && QFontInfo(w->font()).pixelSize() != pixelSize)
            wrong << QStringLiteral("%1 %2: %3 px")
                         .arg(QString::fromLatin1(w->metaObject()->className()), w->objectName())
                         .arg(QFontInfo(w->font()).pixelSize());
    return wrong;
}
} // namespace

class TestAppearance : public QObject {
    Q_OBJECT
private slots:
    void initTestCase()
    {
        InitMedia();
        QVERIFY(TStyleManager::TrySetStyle(QStringLiteral("Metropolis UI Blue"), false));
    }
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

    void focusVisibleInTheWindows_data()
    {
        QTest::addColumn<QString>("window");
        QTest::newRow("main window") << "F_Main";
        QTest::newRow("video dialog") << "F_SelectVideo";
        QTest::newRow("audio dialog") << "F_SelectAudio";
        QTest::newRow("bitrate dialog") << "F_Comp";
    }
    void focusVisibleInTheWindows()
    {
        QFETCH(QString, window);
        QWidget *w = window == QLatin1String("F_Main")          ? static_cast<QWidget *>(F_Main)
                     : window == QLatin1String("F_SelectVideo") ? static_cast<QWidget *>(F_SelectVideo)
                     : window == QLatin1String("F_SelectAudio") ? static_cast<QWidget *>(F_SelectAudio)
                                                                : static_cast<QWidget *>(F_Comp);
        // Stop takes focus while recording; the main window's controls are measured as then too.
        F_Main->B_Stop->setEnabled(true);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w));
        w->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w));
        QVERIFY2(FocusableControls(w).size() >= 2, "the window has controls to measure");
        const QStringList failures = ControlsWithoutVisibleFocus(w);
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QStringLiteral("\n"))));
        w->hide();
    }

    // The save dialog with a recording in its folder, and the question when a name is taken:
    // the windows' font, every control's focus visible, the columns' texts whole.
    void saveDialogAndQuestion()
    {
        const QString dir = TempDir(QStringLiteral("appearance"));
        QFile take(dir + QStringLiteral("/録画_2026年12月21日_会議.wmv"));
        QVERIFY(take.open(QIODevice::WriteOnly));
        QVERIFY(take.resize(787763)); // "769.3 KiB"
        take.close();
        QVERIFY(QDir(dir).mkdir(QStringLiteral("ビデオ素材")));

        // As at the first use: Qt keeps the columns' last sizes among its settings.
        QSettings(QSettings::UserScope, QStringLiteral("QtProject")).remove(QStringLiteral("FileDialog/treeViewHeader"));
        // The type, size and date texts as a Japanese user reads them.
        QLocale::setDefault(QLocale(QLocale::Japanese, QLocale::Japan));
        TSaveDialog dialog(F_Main);
        dialog.InitialDir = dir;
        QStringList dialogFont, focus, cutColumns, questionFont, questionFocus;
        OnModals(
            {[&](QWidget *w) {
                 // Whatever is found, the dialog is closed: a check that ended here would leave it open.
                 auto *fd = qobject_cast<QFileDialog *>(w);
                 auto *view = fd ? fd->findChild<QTreeView *>(QStringLiteral("treeView")) : nullptr;
                 if (!view) {
                     cutColumns << QStringLiteral("no save dialog with its detail view");
                     if (auto *dialog = qobject_cast<QDialog *>(w))
                         dialog->reject();
                     return;
                 }
                 // The folder is read in the background: wait for its two entries.
                 if (!QTest::qWaitFor([&] { return view->model()->rowCount(view->rootIndex()) == 2; }, 5000))
                     cutColumns << QStringLiteral("the folder's two entries were not listed within 5 s");
                 QApplication::processEvents();
                 dialogFont = WidgetsNotInFont(fd, 11);
                 focus = ControlsWithoutVisibleFocus(fd);
                 // Each cell's text, with the few pixels of margin the view draws it with.
                 const QFontMetrics metrics(view->font());
                 const int rows = view->model()->rowCount(view->rootIndex());
                 for (int row = 0; row < rows; ++row)
                     for (int column = 1; column < view->header()->count(); ++column) {
                         if (view->isColumnHidden(column))
                             continue;
                         const QString text =
                             view->model()->index(row, column, view->rootIndex()).data().toString();
                         const int need = metrics.horizontalAdvance(text) + 6;
                         if (need > view->header()->sectionSize(column))
                             cutColumns << QStringLiteral("'%1' needs %2 px, column %3 has %4")
                                               .arg(text)
                                               .arg(need)
                                               .arg(column)
                                               .arg(view->header()->sectionSize(column));
                     }
                 // The name of the file there: the question comes.
                 auto *edit = fd->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
                 edit->setText(take.fileName());
                 QTest::keyClick(edit, Qt::Key_Return);
             },
             [&](QWidget *w) {
                 auto *box = qobject_cast<QMessageBox *>(w);
                 if (!box) {
                     questionFont << QStringLiteral("no overwrite question");
                     qobject_cast<QDialog *>(w)->reject();
                     return;
                 }
                 questionFont = WidgetsNotInFont(box, 11);
                 questionFocus = ControlsWithoutVisibleFocus(box);
                 box->button(QMessageBox::No)->click();
             },
             [&](QWidget *w) { qobject_cast<QDialog *>(w)->reject(); }},
            5000);
        QVERIFY(!dialog.Execute());
        QLocale::setDefault(QLocale::system());
        QVERIFY2(dialogFont.isEmpty(), qPrintable(dialogFont.join(QStringLiteral("\n"))));
        QVERIFY2(cutColumns.isEmpty(), qPrintable(cutColumns.join(QStringLiteral("\n"))));
        QVERIFY2(focus.isEmpty(), qPrintable(focus.join(QStringLiteral("\n"))));
        QVERIFY2(questionFont.isEmpty(), qPrintable(questionFont.join(QStringLiteral("\n"))));
        QVERIFY2(questionFocus.isEmpty(), qPrintable(questionFocus.join(QStringLiteral("\n"))));
    }
};

TESSALINE_TEST_MAIN(TestAppearance)
#include "tst_appearance.moc"
