// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The program's command line: --help, --help-all, --help-gst and --version, answered before any
// window; Qt's options (-platform, -style ...) and GStreamer's (--gst-*) let through to them;
// anything else refused. Help and errors speak the user's language, Japanese or English.

#include <QString>
#include <QStringList>

#include <functional>

enum class MessageLanguage { English, Japanese };

// Japanese when the user's locale asks for it (LANGUAGE, LC_ALL, LC_MESSAGES, LANG), else English.
MessageLanguage SystemMessageLanguage();

struct CommandLineRequest {
    enum Action {
        Run,         // start the program
        ShowHelp,    // print `text` to standard output and exit 0
        ShowVersion, // the same
        FrameworkAnswers, // GStreamer prints what was asked (--gst-version) once brought up
        Fail,        // print `text` (and the pointer to --help) to standard error and exit 2
    };
    Action action = Run;
    QString text;
};

// Reads the whole command line (`arguments`, the program name first) before Qt or GStreamer has
// seen it. Help and version win over anything else on the line; otherwise the first option that
// is neither the program's nor Qt's nor GStreamer's, an option's missing value, or an argument is
// refused. `frameworkHelp` gives GStreamer's description of its options, asked only for
// --help-gst and --help-all.
CommandLineRequest ReadCommandLine(const QStringList &arguments, MessageLanguage language,
                                   const std::function<QString()> &frameworkHelp);

// After Qt and GStreamer have taken their options out of argv: whatever is left was not theirs
// (say a Qt option of another window system) and is refused.
CommandLineRequest CheckLeftOver(const QStringList &arguments, MessageLanguage language);

// The line under a refusal that points to the help.
QString TryHelpText(MessageLanguage language);

// Said when there is no display to open a window on; `command` is how the user starts the
// program, which the hint repeats under a virtual display.
QString NoDisplayText(MessageLanguage language, const QString &command);
