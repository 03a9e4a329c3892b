#include "SaveDialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QStandardPaths>
#include <QStringList>

QStringList FilterToNameFilters(const QString &filter)
{
    const QStringList parts = filter.split(QLatin1Char('|'));
    QStringList result;
    for (int i = 0; i + 1 < parts.size(); i += 2)
        result << QStringLiteral("%1 (%2)").arg(parts[i], QString(parts[i + 1]).replace(QLatin1Char(';'), QLatin1Char(' ')));
    return result;
}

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
    if (!QFileInfo(path).suffix().isEmpty())
        return path;
    return path + QLatin1Char('.') + defaultExt;
}

TSaveDialog::~TSaveDialog()
{
    // Already gone (null) when the owner window was destroyed first.
    delete dialog_;
}

bool TSaveDialog::Execute()
{
    if (!dialog_) {
        dialog_ = new QFileDialog(owner_);
        dialog_->setObjectName(QStringLiteral("SaveDialog1"));
    }
    QFileDialog &dlg = *dialog_;
    dlg.setOption(QFileDialog::DontUseNativeDialog, true);
    dlg.setAcceptMode(QFileDialog::AcceptSave);
    dlg.setFileMode(QFileDialog::AnyFile);
    dlg.setNameFilters(FilterToNameFilters(Filter));
    dlg.setDefaultSuffix(DefaultExt);
    dlg.setOption(QFileDialog::DontConfirmOverwrite, !OverwritePrompt);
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
    if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty())
        return false;
    FileName = WithDefaultExtension(dlg.selectedFiles().first(), DefaultExt);
    return true;
}
