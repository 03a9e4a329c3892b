// SPDX-License-Identifier: GPL-2.0-or-later
// The benchmark's report: which runs each figure comes from and how they combine.

#include "Report.h"

#include <QTest>

using bench::MakeReport;

namespace {

QString Rec(const QString &pass, const QString &impl, const QString &size, int rep, const QString &rest)
{
    return QStringLiteral("REC pass=%1 impl=%2 size=%3 rep=%4 platform=xcb %5").arg(pass, impl, size).arg(rep).arg(rest);
}

} // namespace

class TestBenchReport : public QObject {
    Q_OBJECT
private slots:
    void ratiosArePairedAndNetOfTheCamera();
    void eachPairIsNetOfItsOwnRoundsCamera();
    void workIsPairedApartFromCpu();
    void ratioWithoutTheCameraIsGross();
    void lostFramesAreTheWorstRunOfEachPass();
    void contendedFiguresComeFromTheLargestSize();
    void liveCameraPassesHaveTheirOwnTable();
    void missingFiguresShowAsNa();
    void otherLinesAreIgnored();
    void waylandIsSetAgainstX11RoundByRound();
};

void TestBenchReport::ratiosArePairedAndNetOfTheCamera()
{
    // Pair 0: (0.60-0.10)/(0.50-0.10) = 1.25; pair 1: (0.55-0.10)/(0.55-0.10) = 1.0; pair 2: 0.9/0.8.
    const QStringList lines = {
        Rec("free", "cam", "1280x720", 0, "cpu_per_s=0.10"),
        Rec("free", "prog", "1280x720", 0, "cpu_per_s=0.60 lost=0"),
        Rec("free", "ref", "1280x720", 0, "cpu_per_s=0.50 lost=0"),
        Rec("free", "ref", "1280x720", 1, "cpu_per_s=0.55"),
        Rec("free", "prog", "1280x720", 1, "cpu_per_s=0.55"),
        Rec("free", "prog", "1280x720", 2, "cpu_per_s=1.00"),
        Rec("free", "ref", "1280x720", 2, "cpu_per_s=0.90"),
        // A pinned program run is no part of the ratio.
        Rec("pinned", "prog", "1280x720", 0, "cpu_per_s=9.0"),
    };
    const bench::Report r = MakeReport(lines);
    QCOMPARE(r.sizes, QStringList{"1280x720"});
    const bench::SizeFigures &s = r.bySize["1280x720"];
    QCOMPARE(s.cameraCpu, 0.10);
    QVERIFY(qAbs(s.netRatio - 1.125) < 1e-9);                    // median of 1.25, 1.0, 1.125
    QVERIFY(qAbs(s.grossRatio - 1.1111111) < 1e-6);              // median of 1.2, 1.0, 1.111
    QVERIFY(qAbs(r.cpuRatio - 1.125) < 1e-9);
    QVERIFY2(r.result.contains("cpu_ratio=1.125 cpu_ratio_1280x720=1.125"), qPrintable(r.result));
}

void TestBenchReport::eachPairIsNetOfItsOwnRoundsCamera()
{
    // Round 0: (0.50-0.20)/(0.40-0.20) = 1.5; round 1: (0.46-0.10)/(0.40-0.10) = 1.2; round 2 has no
    // camera of its own and takes the median of the others, 0.15: 0.25/0.25 = 1.0. Median 1.2.
    // Netting every pair of the median camera instead would give 1.4, 1.24 and 1.0.
    const bench::Report r = MakeReport({
        Rec("free", "prog", "1280x720", 0, "cpu_per_s=0.50"),
        Rec("free", "cam", "1280x720", 0, "cpu_per_s=0.20"),
        Rec("free", "ref", "1280x720", 0, "cpu_per_s=0.40"),
        Rec("free", "ref", "1280x720", 1, "cpu_per_s=0.40"),
        Rec("free", "cam", "1280x720", 1, "cpu_per_s=0.10"),
        Rec("free", "prog", "1280x720", 1, "cpu_per_s=0.46"),
        Rec("free", "prog", "1280x720", 2, "cpu_per_s=0.40"),
        Rec("free", "cam", "1280x720", 2, "cpu_per_s=nan"),
        Rec("free", "ref", "1280x720", 2, "cpu_per_s=0.40"),
    });
    const bench::SizeFigures &s = r.bySize["1280x720"];
    QVERIFY(qAbs(s.cameraCpu - 0.15) < 1e-9);
    QVERIFY(qAbs(s.netRatio - 1.2) < 1e-9);
    QVERIFY(qAbs(s.pairRatioMin - 1.0) < 1e-9);
    QVERIFY(qAbs(s.pairRatioMax - 1.5) < 1e-9);
    QVERIFY2(r.text.contains("| 1.200 (1.00 – 1.50) |"), qPrintable(r.text));
}

void TestBenchReport::workIsPairedApartFromCpu()
{
    // Instructions come from the work pass and make a ratio of their own, net of each round's
    // camera: round 0 (4-1)/(3-1) = 1.5, round 1 (2.2-0.2)/(2.2-0.2) = 1.0, round 2 has no count on
    // the program's side and is left out. Median 1.25. The free pass's counts are not used (its
    // runs have none), and the CPU ratio (1.0) comes from the free pass alone.
    const bench::Report r = MakeReport({
        Rec("free", "prog", "640x480", 0, "cpu_per_s=0.3 instr_per_s=9e9"),
        Rec("free", "cam", "640x480", 0, "cpu_per_s=0.1 instr_per_s=1e8"),
        Rec("free", "ref", "640x480", 0, "cpu_per_s=0.3 instr_per_s=1e8"),
        Rec("work", "prog", "640x480", 0, "cpu_per_s=0.9 instr_per_s=4e8"),
        Rec("work", "cam", "640x480", 0, "cpu_per_s=0.1 instr_per_s=1e8"),
        Rec("work", "ref", "640x480", 0, "cpu_per_s=0.3 instr_per_s=3e8"),
        Rec("work", "ref", "640x480", 1, "cpu_per_s=0.3 instr_per_s=2.2e8"),
        Rec("work", "cam", "640x480", 1, "cpu_per_s=0.1 instr_per_s=0.2e8"),
        Rec("work", "prog", "640x480", 1, "cpu_per_s=0.3 instr_per_s=2.2e8"),
        Rec("work", "prog", "640x480", 2, "cpu_per_s=0.3 instr_per_s=nan"),
        Rec("work", "cam", "640x480", 2, "cpu_per_s=0.1 instr_per_s=1e8"),
        Rec("work", "ref", "640x480", 2, "cpu_per_s=0.3 instr_per_s=1e9"),
    });
    const bench::SizeFigures &s = r.bySize["640x480"];
    QVERIFY(qAbs(s.workRatio - 1.25) < 1e-9);
    QCOMPARE(s.netRatio, 1.0);
    QCOMPARE(r.cpuRatio, 1.0);
    QVERIFY2(r.result.contains(" work_ratio=1.250 "), qPrintable(r.result));
    QVERIFY2(r.text.contains("| 1.000 (1.00 – 1.00) | 1.250 |"), qPrintable(r.text));
    // Without a work pass, or on a machine that gives no counters, the figure is na.
    const bench::Report none = MakeReport({
        Rec("free", "prog", "640x480", 0, "cpu_per_s=0.3"),
        Rec("free", "ref", "640x480", 0, "cpu_per_s=0.3"),
        Rec("work", "prog", "640x480", 0, "cpu_per_s=0.3 instr_per_s=nan"),
        Rec("work", "ref", "640x480", 0, "cpu_per_s=0.3 instr_per_s=nan"),
    });
    QVERIFY(std::isnan(none.workRatio));
    QVERIFY2(none.result.contains(" work_ratio=na "), qPrintable(none.result));
}

void TestBenchReport::ratioWithoutTheCameraIsGross()
{
    const bench::Report r = MakeReport({
        Rec("free", "prog", "640x480", 0, "cpu_per_s=0.30"),
        Rec("free", "ref", "640x480", 0, "cpu_per_s=0.20"),
        Rec("free", "prog", "1920x1080", 0, "cpu_per_s=1.0"),
        Rec("free", "ref", "1920x1080", 0, "cpu_per_s=1.0"),
    });
    QVERIFY(std::isnan(r.bySize["640x480"].netRatio));
    QCOMPARE(r.bySize["640x480"].grossRatio, 1.5);
    // The worst size decides the headline figure.
    QCOMPARE(r.cpuRatio, 1.5);
    QVERIFY2(r.result.contains("cpu_ratio_640x480=1.500 cpu_ratio_1920x1080=1.000"), qPrintable(r.result));
}

void TestBenchReport::lostFramesAreTheWorstRunOfEachPass()
{
    const bench::Report r = MakeReport({
        Rec("free", "prog", "640x480", 0, "cpu_per_s=0.3 lost=0"),
        Rec("free", "prog", "640x480", 1, "cpu_per_s=0.3 lost=2"),
        Rec("free", "ref", "640x480", 0, "cpu_per_s=0.3 lost=40"), // the reference's losses are its own
        Rec("pinned", "prog", "640x480", 0, "lost=5"),
        Rec("pinned", "prog", "1920x1080", 0, "lost=1"),
        Rec("contended", "prog", "1920x1080", 0, "lost=7"),
    });
    QCOMPARE(r.lostFree, 2.0);
    QCOMPARE(r.lostPinned, 5.0);
    QCOMPARE(r.bySize["640x480"].lostPinned, 5.0);
    QVERIFY2(r.result.contains("lost_free=2 lost_pinned=5"), qPrintable(r.result));
}

void TestBenchReport::contendedFiguresComeFromTheLargestSize()
{
    const bench::Report r = MakeReport({
        Rec("free", "prog", "1920x1080", 0, "cpu_per_s=1"),
        Rec("contended", "prog", "640x480", 0, "stop_ms=3000 rss_start_mb=100 rss_peak_mb=900"),
        Rec("contended", "prog", "1920x1080", 0, "stop_ms=420 rss_start_mb=137 rss_peak_mb=150.5"),
        Rec("contended", "prog", "1920x1080", 1, "stop_ms=380 rss_start_mb=137 rss_peak_mb=180"),
    });
    QCOMPARE(r.contendedSize, QStringLiteral("1920x1080"));
    QCOMPARE(r.contendedStopMs, 420.0);
    QCOMPARE(r.contendedRssGrowthMb, 43.0);
    QVERIFY2(r.result.contains("contended_stop_ms=420 contended_rss_growth_mb=43.0"), qPrintable(r.result));
}

void TestBenchReport::liveCameraPassesHaveTheirOwnTable()
{
    const bench::Report r = MakeReport({
        Rec("free", "prog", "1920x1080", 0, "cpu_per_s=1 lost=0"),
        Rec("live", "prog", "3840x2160", 0, "cpu_per_s=2.5 lost=0 gap_frames=2 stop_ms=700 rss_start_mb=200 rss_early_mb=640 rss_peak_mb=650 encoders=4 quality=40 encoder_thread_max=0.41 decoder_thread_max=0.3"),
        Rec("live", "prog", "3840x2160", 1, "cpu_per_s=2.7 lost=3 gap_frames=0 stop_ms=900 rss_start_mb=200 rss_peak_mb=600 encoders=4 quality=40 encoder_thread_max=0.38 decoder_thread_max=0.31"),
        Rec("live4", "prog", "3840x2160", 0, "cpu_per_s=2.9 lost=12 gap_frames=5 stop_ms=1400 rss_start_mb=210 rss_early_mb=470 rss_peak_mb=500 encoders=4 quality=40 encoder_thread_max=0.47 decoder_thread_max=0.35"),
        Rec("live", "prog", "2560x1440", 0, "cpu_per_s=1.2 lost=1 gap_frames=1 stop_ms=300 rss_start_mb=150 rss_peak_mb=200 encoders=2 quality=40 encoder_thread_max=0.52 decoder_thread_max=nan"),
        "ENC size=3840x2160 rep=0 ratio=0.95",
    });
    // The live sizes stay out of the main table and its figures.
    QCOMPARE(r.sizes, QStringList{"1920x1080"});
    QCOMPARE(r.lostFree, 0.0);
    QCOMPARE(r.liveSizes, (QStringList{"3840x2160", "2560x1440"}));
    QCOMPARE(r.liveLostFree, 3.0);
    QCOMPARE(r.liveLost4, 12.0);
    QCOMPARE(r.liveStopMs, 1400.0);
    QCOMPARE(r.liveRssGrowthMb, 450.0);
    QCOMPARE(r.liveGaps, 5.0);
    QCOMPARE(r.liveEncoderThreadMax, 0.52);
    QVERIFY2(r.text.contains("| 3840x2160 | 3 / 12 | 2 / 5 | 2 / 1 | 900 / 1400 | 450.0 | 30.0 | 2.600 | 4 | 0.41 / 0.47 | 0.35 | "),
             qPrintable(r.text));
    // Growth after 10 s from the runs that noted it (the second run did not); no decoder threads of
    // their own at 1440p, no run held to 4 cores there.
    QVERIFY2(r.text.contains("| 2560x1440 | 1 / na | 1 / na | 1 / 0 | 300 / na | 50.0 | na | 1.200 | 2 | 0.52 / na | na | "),
             qPrintable(r.text));
    QVERIFY2(r.text.contains("video slider at 40"), qPrintable(r.text));
    QVERIFY2(r.result.endsWith(" live_lost_free=3 live_lost_4cores=12 live_stop_ms=1400 live_rss_growth_mb=450.0"
                               " live_gap_frames=5 live_encoder_thread_max=0.52"),
             qPrintable(r.result));
    // The live lines alone (bench/run --live-only): no empty main table above theirs.
    const bench::Report alone = MakeReport({Rec("live4", "prog", "3840x2160", 0, "lost=0 stop_ms=700 quality=40")});
    QVERIFY2(!alone.text.contains("CPU s/s program"), qPrintable(alone.text));
    QVERIFY2(alone.text.contains("| 3840x2160 | na / 0 |"), qPrintable(alone.text));
    // Without live runs the RESULT line is as before.
    QVERIFY(!MakeReport({Rec("free", "prog", "640x480", 0, "cpu_per_s=1")}).result.contains("live_"));
}

void TestBenchReport::missingFiguresShowAsNa()
{
    // A run that could not measure prints nan; nothing at all gives no ratio.
    const bench::Report r = MakeReport({Rec("free", "prog", "640x480", 0, "cpu_per_s=nan lost=0")});
    QVERIFY(std::isnan(r.cpuRatio));
    QVERIFY2(r.result.startsWith("RESULT cpu_ratio=na cpu_ratio_640x480=na lost_free=0 lost_pinned=na "
                                 "contended_stop_ms=na contended_rss_growth_mb=na"),
             qPrintable(r.result));
    QVERIFY(std::isnan(MakeReport({}).cpuRatio));
}

void TestBenchReport::otherLinesAreIgnored()
{
    const bench::Report r = MakeReport({
        "== machine: 15 cores",
        "",
        "pipeline error: something",
        Rec("free", "prog", "640x480", 0, "cpu_per_s=0.2"),
        Rec("free", "ref", "640x480", 0, "cpu_per_s=0.2"),
        "ENC size=640x480 rep=0 ratio=1.10",
        "ENC size=640x480 rep=1 ratio=0.90",
        "ENC size=640x480 rep=2 ratio=1.00",
        "LIST reps=5 median_ms=0.4 max_ms=1.2",
    });
    QCOMPARE(r.sizes, QStringList{"640x480"});
    QCOMPARE(r.bySize["640x480"].encodeRatio, 1.0);
    QCOMPARE(r.listMs, 0.4);
    QVERIFY(r.text.endsWith(r.result + "\n"));
}

void TestBenchReport::waylandIsSetAgainstX11RoundByRound()
{
    auto rec = [](const char *impl, const char *platform, int rep, const QString &rest) {
        return QStringLiteral("REC pass=platforms impl=%1 size=640x480 rep=%2 platform=%3 %4")
            .arg(QLatin1String(impl)).arg(rep).arg(QLatin1String(platform), rest);
    };
    // Round 0: 0.18/0.15 = 1.2 gross, (0.18-0.05)/(0.15-0.05) = 1.3 net; round 1: 0.15/0.15 = 1.0 and
    // 1.0; round 2: 0.22/0.20 = 1.1 and (0.22-0.10)/(0.20-0.10) = 1.2. Round 3 has no Wayland run and
    // counts nowhere; neither do the other passes' runs.
    const bench::PlatformComparison c = bench::ComparePlatforms({
        rec("prog", "xcb", 0, "cpu_per_s=0.15 threads=tessaline_bench@0.013,QXcbEventQueue@0.002"),
        rec("cam", "none", 0, "cpu_per_s=0.05 threads=tessaline_bench@0.001"),
        rec("prog", "wayland", 0, "cpu_per_s=0.18 threads=tessaline_bench@0.018,wayland@0.004,wayland@0.003"),
        rec("prog", "wayland", 1, "cpu_per_s=0.15 threads=tessaline_bench@0.016"),
        rec("cam", "none", 1, "cpu_per_s=0.05"),
        rec("prog", "xcb", 1, "cpu_per_s=0.15 threads=tessaline_bench@0.012,QXcbEventQueue@0.002"),
        rec("prog", "xcb", 2, "cpu_per_s=0.20 threads=tessaline_bench@0.014"),
        rec("cam", "none", 2, "cpu_per_s=0.10"),
        rec("prog", "wayland", 2, "cpu_per_s=0.22 threads=tessaline_bench@0.019,wayland@0.009"),
        rec("prog", "xcb", 3, "cpu_per_s=0.10"),
        Rec("free", "prog", "640x480", 0, "cpu_per_s=9"),
    });
    QCOMPARE(c.sizes, QStringList{"640x480"});
    const bench::PlatformFigures &p = c.bySize["640x480"];
    QCOMPARE(p.rounds, 3);
    QVERIFY(qAbs(p.gross - 1.1) < 1e-9);
    QVERIFY(qAbs(p.grossMin - 1.0) < 1e-9);
    QVERIFY(qAbs(p.grossMax - 1.2) < 1e-9);
    QVERIFY(qAbs(p.net - 1.2) < 1e-9);
    QVERIFY(qAbs(p.netMin - 1.0) < 1e-9);
    QVERIFY(qAbs(p.netMax - 1.3) < 1e-9);
    QVERIFY(qAbs(p.x11Cpu - 0.15) < 1e-9);
    QVERIFY(qAbs(p.waylandCpu - 0.18) < 1e-9);
    // Threads of one name add up in a round; a thread missing from a round counts as idle there:
    // Wayland's event threads 0.007, 0 and 0.009 (median 0.007); X11's event thread 0.002, 0.002, 0.
    QVERIFY(qAbs(p.threads["wayland"].second - 0.007) < 1e-9);
    QVERIFY(std::isnan(p.threads["wayland"].first));
    QVERIFY(qAbs(p.threads["QXcbEventQueue"].first - 0.002) < 1e-9);
    QVERIFY(qAbs(p.threads["tessaline_bench"].first - 0.013) < 1e-9);
    QVERIFY(qAbs(p.threads["tessaline_bench"].second - 0.018) < 1e-9);
    QVERIFY2(c.text.contains("| 640x480 | 3 | 0.150 | 0.180 | 0.050 | 1.100 (1.000 – 1.200) | 1.200 (1.000 – 1.300) |"),
             qPrintable(c.text));
    QVERIFY2(c.text.contains("| wayland | na | 0.0070 |"), qPrintable(c.text));
    QVERIFY2(c.result == "RESULT wayland_x11_640x480=1.100 wayland_x11_net_640x480=1.200 rounds_640x480=3",
             qPrintable(c.result));
    QVERIFY(bench::ComparePlatforms({Rec("free", "prog", "640x480", 0, "cpu_per_s=1")}).sizes.isEmpty());
}

QTEST_APPLESS_MAIN(TestBenchReport)
#include "tst_bench_report.moc"
