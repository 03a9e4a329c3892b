// SPDX-License-Identifier: GPL-2.0-or-later
#include "controls/SaveDialog.h"

#include "controls/Fonts.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QHeaderView>
#include <QLineEdit>
#include <QMessageBox>
#include <QStandardPaths>
#include <QStringList>
#include <QTreeView>

QStringList FilterToNameFilters(const QString &filter)
{
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList result;
    for (int i = 0; i + 1 < parts.size(); i += 2)
        result << QStringLiteral("%1 (%2)").arg(parts[i], QString(parts[i + 1]).replace(QLatin1Char(';'), QLatin1Char(' ')));
    return result;
}

namespace {
// What follows the name's last dot counts as a file type only when it looks like one (1 to 4
// letters or digits, a letter among them): "take.asf" keeps its type, while "dot." and
// "日本語_ja_JP.UTF-8" are names with a dot in them.
bool HasTypeExtension(const QString &fileName)
{
    const int dot = int(fileName.lastIndexOf(QLatin1Char('.')));
    if (dot <= 0)
        return false;
    const QString ext = fileName.mid(dot + 1);
    if (ext.isEmpty() || ext.size() > 4)
        return false;
    bool letter = false;
    for (QChar c : ext) {
        if (c.unicode() > 0x7f || !c.isLetterOrNumber())
            return false;
        letter = letter || c.isLetter();
    }
    return letter;
}

QString OverwriteQuestion(const QString &fileName)
{
    // The toolkit's own wording, as its dialog asks it, in Japanese where that is not installed.
    const char *source = "%1 already exists.\nDo you want to replace it?";
    QString text = QCoreApplication::translate("QFileDialog", source);
    if (text == QLatin1String(source))
        text = QStringLiteral("%1 は既に存在します。\n上書きしますか?");
    return text.arg(fileName);
}

// The windows' font, and columns that fit what they show. The toolkit sizes the size, type and
// date columns once, for English sample texts in its default font; in Japanese they cut off
// "769.3 KiB" and "Windows Media 動画", and dragging them wider lasted one folder.
void FitToWindows(QFileDialog &dlg)
{
    SetFontThroughout(&dlg, TahomaFont(11));
    if (auto *view = dlg.findChild<QTreeView *>(QStringLiteral("treeView"))) {
        QHeaderView *header = view->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        for (int column = 1; column < header->count(); ++column)
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    // Wide enough for the four columns beside the places list, as a first size; the user may
    // change it.
    if (!dlg.isVisible() && dlg.width() < 760)
        dlg.resize(760, qMax(dlg.height(), 480));
}
} // namespace


QString FirstSaveFolder(const QString &filter, const QString &currentDir, const QString &videosDir)
{
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList patterns;
    for (int i = 1; i < parts.size(); i += 2)
        patterns << parts[i].split(QLatin1Char(';'), Qt::SkipEmptyParts);
    // Without QDir::CaseSensitive the patterns match "A.WMV" too, as on Windows.
    if (!patterns.isEmpty() && !QDir(currentDir).entryList(patterns, QDir::Files).isEmpty())
        return currentDir;
    if (!videosDir.isEmpty() && QDir(videosDir).exists())
        return videosDir;
    return QDir::homePath();
}

QString WithDefaultExtension(const QString &path, const QString &defaultExt)
{
    if (defaultExt.isEmpty() || path.isEmpty())
        return path;
    if (HasTypeExtension(QFileInfo(path).fileName()))
        return path;
    return path + QLatin1Char('.') + defaultExt;
}

QString TypedSaveName(const QString &typed, const QString &dir, const QString &home)
{
    if (typed.isEmpty())
        return {};
    QString name = typed;
#ifdef Q_OS_UNIX
    // The home folder's shorthand, as the dialog reads it on this platform.
    const QString inDir = QDir(dir).filePath(typed);
    if ((typed == QStringLiteral("~") || typed.startsWith(QStringLiteral("~/"))) && !QFileInfo::exists(inDir))
        name = home + typed.mid(1);
#else
    Q_UNUSED(home);
#endif
    if (QDir::isAbsolutePath(name))
        return name;
    return QDir(dir).filePath(name);
}

QString WithoutControlCharacters(const QString &typed)
{
    QString out;
    out.reserve(typed.size());
    for (QChar c : typed)
        if (c.category() != QChar::Other_Control)
            out += c;
    return out;
}

namespace {
// Qt's file dialog reads typed text with a double quote in it as a list of quoted names and keeps
// the one between the first pair ("say "hi"" becomes "hi"), a list only a dialog that opens files
// can use. This one takes the text whole as the one name to save, and turns away a name with a
// line break or another control character in it (pasted text) before the toolkit reads it.
class SaveFileDialog : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

    // The name taken from typed text with a quote in it; empty when the toolkit's own reading stands.
    QString typedName;

    void accept() override
    {
        typedName.clear();
        QLineEdit *edit = findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        const QString text = edit ? edit->text() : QString();
        const QString clean = WithoutControlCharacters(text);
        if (clean != text) {
            // Shown, not silently changed: the name written is always the one in the box.
            edit->setText(clean.trimmed());
            QMessageBox::warning(this, windowTitle(),
                                 QStringLiteral("ファイル名に改行などの制御文字は使えません。"
                                                "取り除いた名前にしましたので、確かめてもう一度保存してください。"));
            return;
        }
        if (!text.contains(QLatin1Char('"'))) {
            QFileDialog::accept();
            return;
        }
        const QString name = TypedSaveName(text, directory().absolutePath(), QDir::homePath());
        const QFileInfo info(name);
        if (info.isDir()) {
            // As the toolkit does with a folder's name: go into it.
            setDirectory(info.absoluteFilePath());
            edit->clear();
            return;
        }
        typedName = name;
        QDialog::accept();
    }
};
} // namespace

TSaveDialog::~TSaveDialog()
{
    // Already gone (null) when the owner window was destroyed first.
    delete dialog_;
}

bool TSaveDialog::Execute()
{
    if (!dialog_) {
        dialog_ = new SaveFileDialog(owner_);
        dialog_->setObjectName(QStringLiteral("SaveDialog1"));
    }
    QFileDialog &dlg = *dialog_;
    // Back to where the dialog was left (see Park): a relative preset name is chosen in that folder.
    if (!parkedDir_.isEmpty()) {
        dlg.setDirectory(parkedDir_);
        dlg.setHistory(parkedHistory_);
        parkedDir_.clear();
    }
    dlg.setOption(QFileDialog::DontUseNativeDialog, true);
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setFileMode(QFileDialog::AnyFile);
    dlg.setNameFilters(FilterToNameFilters(Filter));
    // The extension is settled here, not by the toolkit, and the overwrite question is asked on
    // the name that will be written: the toolkit asks about the name as typed ("dot."), before
    // ".wmv" is added, and so would let "dot..wmv" be replaced without a word.
    dlg.setDefaultSuffix(QString());
    dlg.setOption(QFileDialog::DontConfirmOverwrite, true);
    dlg.setSizeGripEnabled(EnableSizing);
    if (!InitialDir.isEmpty())
        dlg.setDirectory(InitialDir);
    else if (FileName.isEmpty() || QFileInfo(FileName).path() == QStringLiteral("."))
        dlg.setDirectory(FirstSaveFolder(Filter, QDir::currentPath(),
                                         QStandardPaths::writableLocation(QStandardPaths::MoviesLocation)));
    if (!FileName.isEmpty()) {
        dlg.selectFile(FileName);
    } else if (auto *edit = dlg.findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))) {
        // No preset: the name typed last time must not come back.
        edit->clear();
    }
    // Last, since the settings above make some of the dialog's buttons anew.
    FitToWindows(dlg);
    for (;;) {
        const int result = dlg.exec();
        const QString typed = static_cast<SaveFileDialog &>(dlg).typedName;
        if (result != QDialog::Accepted || (typed.isEmpty() && dlg.selectedFiles().isEmpty())) {
            Park();
            return false;
        }
        const QString chosen = WithDefaultExtension(typed.isEmpty() ? dlg.selectedFiles().first() : typed, DefaultExt);
        const QFileInfo target(chosen);
        if (target.isDir()) {
            // The name with its extension is a folder's ("x" typed, "x.wmv" a folder): into it,
            // as the dialog goes into a folder whose name is typed.
            dlg.setDirectory(target.absoluteFilePath());
            if (auto *edit = dlg.findChild<QLineEdit *>(QStringLiteral("fileNameEdit")))
                edit->clear();
            continue;
        }
        if (OverwritePrompt && (target.exists() || target.isSymLink())) {
            QMessageBox question(QMessageBox::Warning, dlg.windowTitle(), OverwriteQuestion(target.fileName()),
                                 QMessageBox::Yes | QMessageBox::No, owner_);
            question.setDefaultButton(QMessageBox::No);
            SetFontThroughout(&question, TahomaFont(11));
            if (question.exec() != QMessageBox::Yes) {
                // Back to the dialog with the name kept, as when the toolkit itself asks.
                dlg.selectFile(chosen);
                continue;
            }
        }
        FileName = chosen;
        Park();
        return true;
    }
}

void TSaveDialog::Park()
{
    // The hidden dialog's file list would otherwise keep watching its folder, which is where the
    // recording now grows: every write re-reads the folder on the UI and file-information threads.
    // Showing the drives instead drops that watch; the folder and the recent-folder list come back
    // at the next Execute.
    if (!dialog_)
        return;
    QFileDialog &dlg = *dialog_;
    parkedDir_ = dlg.directory().absolutePath();
    parkedHistory_ = dlg.history();
    dlg.setDirectory(QString());
}
