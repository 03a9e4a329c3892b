// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The program's command line: --help and --version, answered before any window; everything else
// belongs to Qt (-platform, -style ...) or GStreamer (--gst-*), which take their options out of argv.

#include <QString>
#include <QStringList>

struct CommandLineRequest {
    enum Action {
        Run,         // start the program
        ShowHelp,    // print `text` to standard output and exit 0
        ShowVersion, // the same
        Fail,        // print `text` to standard error and exit 2
    };
    Action action = Run;
    QString text;
};

// Reads `arguments` (the program name first). Before Qt and GStreamer have taken their options out
// (`othersRemoved` false) only help and version are answered, and whatever else is there is left to
// them; afterwards whatever is left is an error. Needs a QCoreApplication for the help text's usage
// line.
CommandLineRequest ParseCommandLine(const QStringList &arguments, bool othersRemoved);
