// SPDX-License-Identifier: GPL-2.0-or-later
#include "app/CommandLine.h"

#include "media/MediaInit.h"

#include <QCoreApplication>
#include <QLocale>

namespace {
bool Ja(MessageLanguage language)
{
    return language == MessageLanguage::Japanese;
}

// Qt's own options as QGuiApplication, QApplication and the xcb plugin take them out of argv
// (Qt 6.4), each also written with two dashes. Qt still has the last word: one it does not take
// on the window system in use stays in argv and CheckLeftOver refuses it.
enum class QtOption { NotQt, Switch, TakesValue };
QtOption QtOptionKind(QString name)
{
    if (name.startsWith(QLatin1String("--")))
        name.remove(0, 1);
    static const char *const withValue[] = {"-platform", "-platformpluginpath", "-platformtheme", "-plugin",
                                            "-display", "-name", "-visual", "-session",
                                            "-qwindowgeometry", "-geometry", "-qwindowtitle", "-title",
                                            "-qwindowicon", "-icon", "-style", "-stylesheet"};
    static const char *const switches[] = {"-reverse", "-widgetcount", "-testability", "-nograb", "-dograb"};
    for (const char *o : withValue)
        if (name == QLatin1String(o))
            return QtOption::TakesValue;
    for (const char *o : switches)
        if (name == QLatin1String(o))
            return QtOption::Switch;
    // The forms with the value joined on.
    for (const char *o : {"-style=", "-stylesheet=", "-qmljsdebugger="})
        if (name.startsWith(QLatin1String(o)))
            return QtOption::Switch;
    return QtOption::NotQt;
}

QString UnknownOption(MessageLanguage language, const QString &option)
{
    return Ja(language) ? QStringLiteral("不明なオプションです: '%1'").arg(option)
                        : QStringLiteral("unknown option '%1'.").arg(option);
}

QString NeedsValue(MessageLanguage language, const QString &option)
{
    return Ja(language) ? QStringLiteral("オプション '%1' には値が必要です。").arg(option)
                        : QStringLiteral("option '%1' needs a value.").arg(option);
}

QString TakesNoValue(MessageLanguage language, const QString &option)
{
    return Ja(language) ? QStringLiteral("オプション '%1' は値を取りません。").arg(option)
                        : QStringLiteral("option '%1' takes no value.").arg(option);
}

QString NoArguments(MessageLanguage language, const QStringList &arguments)
{
    const QString list = arguments.join(QStringLiteral("' '"));
    return Ja(language)
               ? QStringLiteral("Tessaline は引数を取りません (ファイルは録画開始のときに選びます): '%1'").arg(list)
               : QStringLiteral("no arguments are taken (the file is chosen at Start): '%1'.").arg(list);
}

QString HelpText(MessageLanguage language)
{
    if (Ja(language))
        return QStringLiteral(
            "使い方: tessaline [オプション...]\n"
            "カメラとマイクを WMV ファイルに録画します。\n"
            "録画はそれぞれ、録画開始のときに保存ダイアログで選んだファイルに書かれます。\n"
            "\n"
            "オプション:\n"
            "  -h, --help       このヘルプを表示して終了します。\n"
            "  --help-all       このヘルプに Qt と GStreamer のオプションを添えて表示し、終了します。\n"
            "  --help-gst       GStreamer のオプションを表示して終了します。\n"
            "  -v, --version    プログラムの名前とバージョンを表示して終了します。\n"
            "\n"
            "GStreamer のオプション (--gst-debug-level=LEVEL、--gst-debug=LIST、\n"
            "--gst-plugin-path=PATHS など。一覧は --help-gst) と Qt のオプション (-platform、\n"
            "-style など。一覧は --help-all) は、それぞれに渡されます。\n");
    return QStringLiteral(
        "Usage: tessaline [OPTION...]\n"
        "Records a camera and a microphone into a WMV file.\n"
        "Each recording goes to the file chosen in the save dialog at Start.\n"
        "\n"
        "Options:\n"
        "  -h, --help       Print this help and exit.\n"
        "  --help-all       Print this help with Qt's and GStreamer's options and exit.\n"
        "  --help-gst       Print GStreamer's options and exit.\n"
        "  -v, --version    Print the program's name and version and exit.\n"
        "\n"
        "GStreamer's options (--gst-debug-level=LEVEL, --gst-debug=LIST,\n"
        "--gst-plugin-path=PATHS ...; --help-gst lists them) and Qt's (-platform,\n"
        "-style ...; --help-all lists them) are passed on.\n");
}

QString QtOptionsText(MessageLanguage language)
{
    if (Ja(language))
        return QStringLiteral(
            "Qt のオプション:\n"
            "  -platform NAME[:OPTIONS]   ウィンドウシステムのプラグイン (xcb、wayland、offscreen など)\n"
            "  -platformpluginpath PATH   プラグインを探すフォルダー\n"
            "  -platformtheme NAME        プラットフォームのテーマ\n"
            "  -plugin PLUGIN             入力デバイスのプラグインを読み込みます\n"
            "  -display DISPLAY           X のディスプレイ (xcb。DISPLAY の代わり)\n"
            "  -name NAME                 ウィンドウの X のインスタンス名 (xcb)\n"
            "  -qwindowgeometry GEOMETRY  メインウィンドウの位置と大きさ (幅x高さ+X+Y。xcb では -geometry も)\n"
            "  -qwindowtitle TITLE        メインウィンドウのタイトル (xcb では -title も)\n"
            "  -qwindowicon FILE          メインウィンドウのアイコン (xcb では -icon も)\n"
            "  -reverse                   右から左へのレイアウト\n"
            "  -session SESSION           その名前のセッションを復元します\n"
            "  -style STYLE               ウィジェットのスタイル (-style=STYLE も)\n"
            "  -stylesheet FILE           スタイルシート (-stylesheet=FILE も)\n"
            "  -widgetcount               終了時に残ったウィジェットの数を表示します\n");
    return QStringLiteral(
        "Qt's options:\n"
        "  -platform NAME[:OPTIONS]   The window system plugin (xcb, wayland, offscreen ...).\n"
        "  -platformpluginpath PATH   Where to look for those plugins.\n"
        "  -platformtheme NAME        The platform theme.\n"
        "  -plugin PLUGIN             Loads an input device plugin.\n"
        "  -display DISPLAY           The X display (xcb), in place of DISPLAY.\n"
        "  -name NAME                 The X instance name of the windows (xcb).\n"
        "  -qwindowgeometry GEOMETRY  The main window's place and size, WIDTHxHEIGHT+X+Y (xcb: -geometry too).\n"
        "  -qwindowtitle TITLE        The main window's title (xcb: -title too).\n"
        "  -qwindowicon FILE          The main window's icon (xcb: -icon too).\n"
        "  -reverse                   Lays the windows out right to left.\n"
        "  -session SESSION           Restores the session of that name.\n"
        "  -style STYLE               The widget style (-style=STYLE too).\n"
        "  -stylesheet FILE           A style sheet (-stylesheet=FILE too).\n"
        "  -widgetcount               Prints the number of widgets left at exit.\n");
}

QString FrameworkOptionsText(MessageLanguage language, const std::function<QString()> &frameworkHelp)
{
    const QString options = frameworkHelp ? frameworkHelp() : QString();
    if (!options.trimmed().isEmpty())
        return options.endsWith(QLatin1Char('\n')) ? options : options + QLatin1Char('\n');
    return Ja(language) ? QStringLiteral("この GStreamer はコマンドラインのオプションを取りません。\n")
                        : QStringLiteral("This GStreamer takes no command-line options.\n");
}
} // namespace

MessageLanguage SystemMessageLanguage()
{
    // uiLanguages follows the message locale (LANGUAGE first, then LC_ALL, LC_MESSAGES, LANG), not
    // the one for numbers.
    const QStringList languages = QLocale::system().uiLanguages();
    return !languages.isEmpty() && languages.constFirst().startsWith(QLatin1String("ja"))
               ? MessageLanguage::Japanese
               : MessageLanguage::English;
}

CommandLineRequest ReadCommandLine(const QStringList &arguments, MessageLanguage language,
                                   const std::function<QString()> &frameworkHelp)
{
    bool help = false, helpAll = false, helpFramework = false, version = false, frameworkAnswers = false;
    QString error;
    QStringList positional;
    bool optionsEnded = false;
    const auto refuse = [&error](const QString &text) {
        if (error.isEmpty())
            error = text;
    };
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &a = arguments.at(i);
        if (optionsEnded || !a.startsWith(QLatin1Char('-')) || a == QLatin1String("-")) {
            positional << a;
            continue;
        }
        if (a == QLatin1String("--")) {
            optionsEnded = true;
        } else if (a == QLatin1String("-h") || a == QLatin1String("--help")) {
            help = true;
        } else if (a == QLatin1String("--help-all")) {
            helpAll = true;
        } else if (a == QLatin1String("--help-gst")) {
            helpFramework = true;
        } else if (a == QLatin1String("-v") || a == QLatin1String("--version")) {
            version = true;
        } else if (a.startsWith(QLatin1String("--gst-"))) {
            const qsizetype eq = a.indexOf(QLatin1Char('='));
            const QString name = eq < 0 ? a : a.left(eq);
            switch (media::FrameworkOptionKind(name)) {
            case media::FrameworkOption::TakesValue:
                if (eq < 0 && ++i >= arguments.size())
                    refuse(NeedsValue(language, name));
                break;
            case media::FrameworkOption::Answers:
                frameworkAnswers = true;
                [[fallthrough]];
            case media::FrameworkOption::Switch:
                if (eq >= 0)
                    refuse(TakesNoValue(language, name));
                break;
            case media::FrameworkOption::NotFramework:
                refuse(UnknownOption(language, name));
                break;
            }
        } else {
            switch (QtOptionKind(a)) {
            case QtOption::TakesValue:
                if (++i >= arguments.size())
                    refuse(NeedsValue(language, a));
                break;
            case QtOption::Switch:
                break;
            case QtOption::NotQt:
                refuse(UnknownOption(language, a.section(QLatin1Char('='), 0, 0)));
                break;
            }
        }
    }

    if (help || helpAll || helpFramework) {
        QString text;
        if (help || helpAll)
            text = HelpText(language);
        if (helpAll)
            text += QLatin1Char('\n') + QtOptionsText(language);
        if (helpAll || helpFramework) {
            if (!text.isEmpty())
                text += QLatin1Char('\n');
            text += FrameworkOptionsText(language, frameworkHelp);
        }
        return {CommandLineRequest::ShowHelp, text};
    }
    if (version)
        return {CommandLineRequest::ShowVersion,
                QStringLiteral("tessaline %1\n").arg(QCoreApplication::applicationVersion())};
    if (!error.isEmpty())
        return {CommandLineRequest::Fail, error};
    if (!positional.isEmpty())
        return {CommandLineRequest::Fail, NoArguments(language, positional)};
    if (frameworkAnswers)
        return {CommandLineRequest::FrameworkAnswers, {}};
    return {};
}

CommandLineRequest CheckLeftOver(const QStringList &arguments, MessageLanguage language)
{
    QStringList positional;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &a = arguments.at(i);
        if (a == QLatin1String("--"))
            continue;
        if (a.startsWith(QLatin1Char('-')) && a != QLatin1String("-"))
            return {CommandLineRequest::Fail, UnknownOption(language, a.section(QLatin1Char('='), 0, 0))};
        positional << a;
    }
    if (!positional.isEmpty())
        return {CommandLineRequest::Fail, NoArguments(language, positional)};
    return {};
}

QString TryHelpText(MessageLanguage language)
{
    return Ja(language) ? QStringLiteral("オプションは 'tessaline --help' で確かめられます。")
                        : QStringLiteral("Try 'tessaline --help' for the options.");
}

QString NoDisplayText(MessageLanguage language, const QString &command)
{
    if (Ja(language))
        return QStringLiteral("ディスプレイが見つかりません (DISPLAY が設定されていません)。\n"
                              "デスクトップのセッションから起動するか、仮想ディスプレイの上で起動してください: "
                              "xvfb-run -a %1")
            .arg(command);
    return QStringLiteral("no display found (DISPLAY is not set).\n"
                          "Start it from a desktop session, or with a virtual display: xvfb-run -a %1")
        .arg(command);
}
