// SPDX-License-Identifier: GPL-2.0-or-later
#include "app/CommandLine.h"

#include <QCommandLineParser>

CommandLineRequest ParseCommandLine(const QStringList &arguments, bool othersRemoved)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Records a camera and a microphone into a WMV file.\n"
        "Each recording goes to the file chosen in the save dialog at Start.\n\n"
        "GStreamer's options (--gst-debug-level=LEVEL, --gst-debug=LIST, --gst-plugin-path=PATHS ...,\n"
        "listed by gst-launch-1.0 --help-gst) and Qt's (-platform, -style ...) are passed on."));
    // Qt's own options are single-dash words ("-platform"); read them as one name, not as letters.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();

    const bool ok = parser.parse(arguments);
    // Help and version win over anything else on the line, as with most programs.
    // Qt adds --help-all for its own options too; with the parser reading, not Qt, it is plain help.
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all")))
        return {CommandLineRequest::ShowHelp, parser.helpText()};
    if (parser.isSet(version))
        return {CommandLineRequest::ShowVersion,
                QStringLiteral("tessaline %1\n").arg(QCoreApplication::applicationVersion())};
    if (!othersRemoved)
        return {};
    // Said here rather than by the parser, whose text follows the user interface's language.
    if (!parser.unknownOptionNames().isEmpty())
        return {CommandLineRequest::Fail,
                QStringLiteral("unknown option '%1'.").arg(parser.unknownOptionNames().constFirst())};
    if (!ok)
        return {CommandLineRequest::Fail, parser.errorText()};
    if (!parser.positionalArguments().isEmpty())
        return {CommandLineRequest::Fail,
                QStringLiteral("no arguments are taken: '%1'.").arg(parser.positionalArguments().join(QStringLiteral("' '")))};
    return {};
}
