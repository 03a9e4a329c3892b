// SPDX-License-Identifier: GPL-2.0-or-later
// The performance benchmark: the program recording in its window against a reference pipeline
// doing the same work, the writer's encoding cost against the ffmpeg command line, the window's
// media-type listing, and the report that reads the measured lines back.
//
// Every measuring mode prints one machine-readable line per run ("REC ...", "ENC ...", "LIST ...");
// "report" reads such lines and prints the table and the RESULT line ("compare": the program on
// Wayland against X11). Each recording runs in a process of its own, so that CPU is whole process
// against whole process.

#include "Encode.h"
#include "Measure.h"
#include "Pipeline.h"
#include "Report.h"
#include "Runs.h"
#include "WindowDriver.h"

#include "controls/TApplication.h"
#include "media/MediaInit.h"
#include "media/virtual/VirtualDevices.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace {

using namespace bench;

struct Args {
    QStringList list;
    QString value(const QString &name, const QString &def = {}) const
    {
        const int i = list.indexOf(name);
        return i >= 0 && i + 1 < list.size() ? list[i + 1] : def;
    }
    bool has(const QString &name) const { return list.contains(name); }
    std::vector<Size> sizes() const
    {
        std::vector<Size> out;
        for (const QString &s : value("--sizes", value("--size", "640x480,1280x720,1920x1080")).split(','))
            out.push_back(ParseSize(s));
        return out;
    }
};

void InitMedia(int &argc, char **&argv)
{
    media::Initialize(&argc, &argv);
    virtualdev::Register();
    virtualdev::HideOtherProviders();
    virtualdev::ResetDefaults();
    virtualdev::SetCameras({BenchCamera()});
}

QString SelfPath()
{
    return QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
}

int Usage()
{
    fprintf(stderr,
            "usage: tessaline_bench pairs --pass free|work|pinned|contended|long [--impls prog,ref,cam] --sizes WxH,...\n"
            "                             --seconds S --pairs N --outdir D [--rss-at S] [--tag NAME]\n"
            "       tessaline_bench rec --impl prog|ref|cam --size WxH --seconds S --file F [--pass P] [--rep N]\n"
            "                           [--preview-area WxH] [--rss-at S] [--tag NAME] [--quality POSITION]\n"
            "       tessaline_bench encode --sizes WxH,... --frames N --pairs N --outdir D [--quality POSITION]\n"
            "                              [--jpeg-dir D (the live camera's frames, decoded)]\n"
            "       tessaline_bench encode-one --size WxH --raw FILE --frames N --file F [--quality POSITION]\n"
            "       tessaline_bench make-jpegs --sizes WxH,... --frames N --picture noisy|grain --dir D\n"
            "       tessaline_bench list [--reps N]\n"
            "       tessaline_bench report FILE...\n"
            "       tessaline_bench compare FILE... (REC lines of the program on X11 and on Wayland)\n");
    return 2;
}

// One recording in this process.
int RecMode(const Args &a)
{
    RecOptions o;
    o.pass = a.value("--pass", "free");
    o.impl = a.value("--impl", "prog");
    o.size = ParseSize(a.value("--size", "640x480"));
    o.seconds = a.value("--seconds", "10").toDouble();
    o.file = a.value("--file");
    o.rep = a.value("--rep", "0").toInt();
    o.rssAtSeconds = a.value("--rss-at", "0").toDouble();
    o.tag = a.value("--tag");
    o.quality = a.value("--quality", QString::number(kQuality)).toInt();
    if (a.has("--preview-area")) {
        const Size p = ParseSize(a.value("--preview-area"));
        o.previewArea = QSize(p.w, p.h);
    }
    if (o.file.isEmpty() && o.impl != QLatin1String("cam"))
        throw std::invalid_argument("--file is required");
    if (!o.file.isEmpty())
        QFile::remove(o.file);
    const RecResult r = Record(o);
    QTextStream(stdout) << RecLine(o, r) << "\n";
    return 0;
}

// Runs each recording in a child process; program and reference alternate with the order swapped
// every pair, so that drifts of the machine fall on both sides. The camera alone, when asked for,
// runs in every round between the two, so that each pair is taken net of a camera measured beside it.
int PairsMode(const Args &a)
{
    const QString pass = a.value("--pass", "free");
    const QStringList impls = a.value("--impls", "prog,ref").split(',');
    const QString seconds = a.value("--seconds", "10");
    const int pairs = std::max(1, a.value("--pairs", "1").toInt());
    const QString outdir = a.value("--outdir", "/tmp");
    QString previewArea;
    auto run = [&](const QString &impl, const Size &s, int rep) {
        QStringList args = {"rec", "--pass", pass, "--impl", impl, "--size", s.text(), "--seconds", seconds,
                            "--rep", QString::number(rep), "--file",
                            QStringLiteral("%1/%2-%3-%4-%5.wmv").arg(outdir, pass, impl, s.text()).arg(rep)};
        for (const char *opt : {"--rss-at", "--tag", "--quality"})
            if (a.has(opt))
                args << opt << a.value(opt);
        if (impl == QLatin1String("ref") && !previewArea.isEmpty())
            args << "--preview-area" << previewArea;
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        child.start(SelfPath(), args);
        if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
            throw std::runtime_error("the " + impl.toStdString() + " recording at " + s.text().toStdString() + " failed");
        const QString line = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
        const QMap<QString, QString> f = ParseLine(line.section('\n', -1));
        if (impl == QLatin1String("prog"))
            previewArea = f.value("preview_area", f.value("preview"));
        QTextStream(stdout) << line << "\n";
        fflush(stdout);
    };
    for (const Size &s : a.sizes()) {
        previewArea.clear();
        const bool both = impls.contains("prog") && impls.contains("ref");
        for (int rep = 0; rep < pairs; ++rep) {
            // The reference needs the program's preview size, so the first round starts with the program.
            const bool progFirst = !both || rep % 2 == 0;
            const QStringList order = progFirst ? QStringList{"prog", "cam", "ref"} : QStringList{"ref", "cam", "prog"};
            for (const QString &impl : order)
                if (impls.contains(impl))
                    run(impl, s, rep);
        }
    }
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    Args a;
    for (int i = 2; i < argc; ++i)
        a.list << QString::fromLocal8Bit(argv[i]);
    const QString mode = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();

    try {
        if (mode == QLatin1String("report") || mode == QLatin1String("compare")) {
            QStringList lines;
            for (const QString &name : a.list) {
                QFile f(name);
                if (f.open(QIODevice::ReadOnly | QIODevice::Text))
                    lines << QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'));
            }
            if (mode == QLatin1String("compare")) {
                const PlatformComparison c = ComparePlatforms(lines);
                QTextStream(stdout) << c.text;
                return c.sizes.isEmpty() ? 1 : 0;
            }
            const Report r = MakeReport(lines);
            QTextStream(stdout) << r.text;
            return std::isnan(r.cpuRatio) ? 1 : 0;
        }
        if (mode == QLatin1String("pairs")) {
            QCoreApplication app(argc, argv);
            return PairsMode(a);
        }
        if (mode == QLatin1String("encode")) {
            QCoreApplication app(argc, argv);
            InitMedia(argc, argv);
            EncodeInput input;
            input.jpegDir = a.value("--jpeg-dir");
            input.quality = a.has("--quality") ? a.value("--quality").toInt() : -1;
            CompareEncoding(a.sizes(), a.value("--frames", "150").toInt(),
                            std::max(1, a.value("--pairs", "1").toInt()), a.value("--outdir", "/tmp"), SelfPath(), input);
            return 0;
        }
        if (mode == QLatin1String("make-jpegs")) {
            QCoreApplication app(argc, argv);
            InitMedia(argc, argv);
            for (const Size &s : a.sizes())
                MakeJpegFrames(s, a.value("--frames", "30").toInt(), a.value("--picture") == QLatin1String("noisy"),
                               a.value("--dir", "/tmp"));
            return 0;
        }
        if (mode == QLatin1String("encode-one")) {
            InitMedia(argc, argv);
            EncodeWithWriter(ParseSize(a.value("--size")), a.value("--raw"), a.value("--frames").toInt(),
                             a.value("--file"), a.has("--quality") ? a.value("--quality").toInt() : -1);
            return 0;
        }
        if (mode == QLatin1String("rec") || mode == QLatin1String("list")) {
            // The program's own application object (with its error guard) where its windows run.
            std::unique_ptr<QCoreApplication> app;
            if (mode == QLatin1String("list") || a.value("--impl", "prog") == QLatin1String("prog")) {
                auto *t = new TApplication(argc, argv);
                t->SetTitle(QStringLiteral("Tessaline"));
                app.reset(t);
            } else {
                app = std::make_unique<QCoreApplication>(argc, argv);
            }
            InitMedia(argc, argv);
            if (mode == QLatin1String("rec"))
                return RecMode(a);
            const int reps = std::max(1, a.value("--reps", "10").toInt());
            std::vector<double> ms;
            {
                ProgramWindows windows;
                ms = windows.TimeListing(reps);
            }
            std::sort(ms.begin(), ms.end());
            QTextStream(stdout) << "LIST reps=" << reps << " median_ms=" << Median(ms) << " max_ms=" << ms.back() << "\n";
            return 0;
        }
    } catch (const std::exception &e) {
        fprintf(stderr, "tessaline_bench %s: %s\n", qPrintable(mode), e.what());
        return 1;
    }
    return Usage();
}
