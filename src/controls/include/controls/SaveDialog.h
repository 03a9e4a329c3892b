// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The save-file dialog: last name and folder kept in memory, default extension, one filter entry,
// overwrite prompt on the final name. Runs Qt's own (non-native) dialog so that it behaves the same
// everywhere.

#include <QPointer>
#include <QString>
#include <QStringList>

class QFileDialog;
class QWidget;

class TSaveDialog {
public:
    explicit TSaveDialog(QWidget *owner) : owner_(owner) {}
    ~TSaveDialog();
    TSaveDialog(const TSaveDialog &) = delete;
    TSaveDialog &operator=(const TSaveDialog &) = delete;

    QString FileName;   // in: preset name; out: the confirmed full path
    QString InitialDir; // folder the dialog opens in ("" = the system's default)
    QString DefaultExt = QStringLiteral("wmv");
    QString Filter = QStringLiteral("wmv|*.wmv"); // "description|pattern"
    bool OverwritePrompt = true;
    bool EnableSizing = true;

    // Shows the dialog modally; true when the user confirmed a name.
    bool Execute();

private:
    QWidget *owner_;
    // One Qt dialog for the component's lifetime: a fresh one per Execute loads its icons anew, and
    // Qt's global pixmap cache keeps keys for every such icon, so memory grew with each save asked.
    QPointer<QFileDialog> dialog_;
    // Between Executes the dialog shows no folder; these bring back the one it was left in.
    QString parkedDir_;
    QStringList parkedHistory_;

    void Park();
};

// "wmv|*.wmv" -> "wmv (*.wmv)" entries for a Qt file dialog.
QStringList FilterToNameFilters(const QString &filter);
// Where a save dialog with no folder of its own opens: the current folder when it holds files that
// match the filter's patterns, otherwise the user's videos folder (the home folder when that is
// missing).
QString FirstSaveFolder(const QString &filter, const QString &currentDir, const QString &videosDir);
// The name with the default extension appended when it has none.
QString WithDefaultExtension(const QString &path, const QString &defaultExt);

// The file a save dialog's typed text names, taken whole as one name: relative to `dir` unless
// absolute, "~" and "~/..." in the home folder on Unix (unless `dir` holds a file of that name).
// Quotes are part of the name; they do not separate several names, as in a dialog that opens files.
QString TypedSaveName(const QString &typed, const QString &dir, const QString &home);
// The typed text without its control characters (line breaks, tabs); the same text when it has none.
QString WithoutControlCharacters(const QString &typed);
