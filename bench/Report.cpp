// SPDX-License-Identifier: GPL-2.0-or-later
#include "Report.h"

#include <QTextStream>

#include <algorithm>
#include <vector>

namespace bench {

using Fields = QMap<QString, QString>;

Fields ParseLine(const QString &line)
{
    Fields f;
    const QStringList parts = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    f[QStringLiteral("kind")] = parts.value(0);
    for (const QString &p : parts.mid(1)) {
        const int eq = p.indexOf(QLatin1Char('='));
        if (eq > 0)
            f[p.left(eq)] = p.mid(eq + 1);
    }
    return f;
}

namespace {

// A field as a number; NaN when absent or not a number ("nan", "na", "").
double Num(const Fields &f, const QString &key)
{
    bool ok = false;
    const double v = f.value(key).toDouble(&ok);
    return ok ? v : NAN;
}

double MaxOf(const std::vector<double> &v)
{
    double m = NAN;
    for (double x : v)
        if (!std::isnan(x) && (std::isnan(m) || x > m))
            m = x;
    return m;
}

double MinOf(const std::vector<double> &v)
{
    double m = NAN;
    for (double x : v)
        if (!std::isnan(x) && (std::isnan(m) || x < m))
            m = x;
    return m;
}

void Worse(double &acc, double v)
{
    if (!std::isnan(v) && (std::isnan(acc) || v > acc))
        acc = v;
}

QString Fmt(double v, int prec = 2)
{
    return std::isnan(v) ? QStringLiteral("na") : QString::number(v, 'f', prec);
}

int Pixels(const QString &size)
{
    const QStringList p = size.split(QLatin1Char('x'));
    return p.value(0).toInt() * p.value(1).toInt();
}

} // namespace

double Median(std::vector<double> v)
{
    v.erase(std::remove_if(v.begin(), v.end(), [](double x) { return std::isnan(x); }), v.end());
    if (v.empty())
        return NAN;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Report MakeReport(const QStringList &lines)
{
    std::vector<Fields> recs, encs, lists;
    for (const QString &line : lines) {
        const Fields f = ParseLine(line.trimmed());
        if (f["kind"] == QLatin1String("REC"))
            recs.push_back(f);
        else if (f["kind"] == QLatin1String("ENC"))
            encs.push_back(f);
        else if (f["kind"] == QLatin1String("LIST"))
            lists.push_back(f);
    }

    Report rep;
    auto select = [&](const QString &pass, const QString &size, const QString &impl) {
        std::vector<const Fields *> out;
        for (const Fields &r : recs)
            if (r["pass"] == pass && r["size"] == size && r["impl"] == impl)
                out.push_back(&r);
        return out;
    };
    auto values = [](const std::vector<const Fields *> &runs, const char *key) {
        std::vector<double> v;
        for (const Fields *r : runs)
            v.push_back(Num(*r, QLatin1String(key)));
        return v;
    };

    for (const Fields &r : recs) {
        if (r["pass"] == QLatin1String("free") && !rep.sizes.contains(r["size"]))
            rep.sizes << r["size"];
        if (r["impl"] == QLatin1String("prog") && !r["platform"].isEmpty() && !rep.platform.contains(r["platform"]))
            rep.platform += (rep.platform.isEmpty() ? QString() : QStringLiteral("+")) + r["platform"];
        if (r["pass"] == QLatin1String("contended")
            && (rep.contendedSize.isEmpty() || Pixels(r["size"]) > Pixels(rep.contendedSize)))
            rep.contendedSize = r["size"];
    }

    for (const QString &size : rep.sizes) {
        SizeFigures s;
        const auto prog = select("free", size, "prog"), ref = select("free", size, "ref");
        const auto cam = select("free", size, "cam");
        s.progCpu = Median(values(prog, "cpu_per_s"));
        s.refCpu = Median(values(ref, "cpu_per_s"));
        s.cameraCpu = Median(values(cam, "cpu_per_s"));
        // Each round's pair net of that round's camera when it was measured there, else of the
        // median of all its runs: CPU time in the free pass, user-space instructions in the work pass.
        auto pairs = [&](const char *pass, const char *key, std::vector<double> *gross, std::vector<double> &net) {
            const QLatin1String k(key);
            const auto p = select(pass, size, "prog"), r = select(pass, size, "ref"), c = select(pass, size, "cam");
            const double cameraMedian = Median(values(c, key));
            for (const Fields *pr : p)
                for (const Fields *rr : r)
                    if ((*pr)["rep"] == (*rr)["rep"]) {
                        double cc = cameraMedian;
                        for (const Fields *cr : c)
                            if ((*cr)["rep"] == (*pr)["rep"] && !std::isnan(Num(*cr, k)))
                                cc = Num(*cr, k);
                        const double pc = Num(*pr, k), rc = Num(*rr, k);
                        if (std::isnan(pc) || std::isnan(rc))
                            continue;
                        if (gross)
                            gross->push_back(pc / rc);
                        if (!std::isnan(cc) && rc > cc)
                            net.push_back((pc - cc) / (rc - cc));
                    }
        };
        std::vector<double> gross, net, workNet;
        pairs("free", "cpu_per_s", &gross, net);
        pairs("work", "instr_per_s", nullptr, workNet); // only the net figure is shown
        s.grossRatio = Median(gross);
        s.netRatio = Median(net);
        s.pairRatioMin = MinOf(net);
        s.pairRatioMax = MaxOf(net);
        s.workRatio = Median(workNet);
        s.uiCpu = Median(values(prog, "ui_cpu_per_s"));
        s.xCpuProg = Median(values(prog, "x_cpu_per_s"));
        s.xCpuRef = Median(values(ref, "x_cpu_per_s"));
        s.lostFree = MaxOf(values(prog, "lost"));
        s.lostPinned = MaxOf(values(select("pinned", size, "prog"), "lost"));
        s.lostContended = MaxOf(values(select("contended", size, "prog"), "lost"));
        s.stopMs = MaxOf(values(prog, "stop_ms"));
        s.keyToHandlerMs = Median(values(prog, "key_to_handler_ms"));
        s.paintFps = Median(values(prog, "paint_fps"));
        s.cameraFps = Median(values(prog, "src_fps"));
        s.avOffsetMs = MaxOf(values(prog, "av_offset_ms"));
        std::vector<double> enc;
        for (const Fields &e : encs)
            if (e["size"] == size)
                enc.push_back(Num(e, "ratio"));
        s.encodeRatio = Median(enc);
        rep.bySize[size] = s;

        Worse(rep.cpuRatio, std::isnan(s.netRatio) ? s.grossRatio : s.netRatio);
        Worse(rep.workRatio, s.workRatio);
        Worse(rep.lostFree, s.lostFree);
        Worse(rep.lostPinned, s.lostPinned);
    }

    if (!rep.contendedSize.isEmpty()) {
        const auto runs = select("contended", rep.contendedSize, "prog");
        rep.contendedStopMs = MaxOf(values(runs, "stop_ms"));
        std::vector<double> growth;
        for (const Fields *r : runs)
            growth.push_back(Num(*r, "rss_peak_mb") - Num(*r, "rss_start_mb"));
        rep.contendedRssGrowthMb = MaxOf(growth);
    }
    for (const Fields &l : lists)
        Worse(rep.listMs, Num(l, "median_ms"));

    QString text;
    QTextStream out(&text);
    out << "Program in a window on " << (rep.platform.isEmpty() ? QStringLiteral("?") : rep.platform)
        << "; CPU is process CPU per recorded second over the middle of each recording.\n\n";
    // A pass of the live camera's lines alone has no recordings for the main table.
    if (!rep.sizes.isEmpty()) {
        out << "| size | CPU s/s program | CPU s/s reference | CPU s/s camera alone | ratio (gross) | ratio net of the camera (pairs: lowest – highest)"
           " | work ratio net of the camera (user-space instructions) | UI thread CPU s/s | X server CPU s/s (program / reference) | frames lost: free / 2 cores / contended"
           " | Stop from the key, ms (key to handler, ms) | A/V offset ms | preview fps (camera fps) | writer ÷ ffmpeg, whole process |\n";
        out << "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
    }
    for (const QString &size : rep.sizes) {
        const SizeFigures &s = rep.bySize[size];
        out << "| " << size << " | " << Fmt(s.progCpu, 3) << " | " << Fmt(s.refCpu, 3) << " | " << Fmt(s.cameraCpu, 3)
            << " | " << Fmt(s.grossRatio, 3) << " | " << Fmt(s.netRatio, 3)
            << (std::isnan(s.pairRatioMin) ? QString()
                                           : " (" + Fmt(s.pairRatioMin, 2) + " – " + Fmt(s.pairRatioMax, 2) + ")")
            << " | " << Fmt(s.workRatio, 3) << " | " << Fmt(s.uiCpu, 3) << " | "
            << Fmt(s.xCpuProg, 3) << " / " << Fmt(s.xCpuRef, 3) << " | " << Fmt(s.lostFree, 0) << " / "
            << Fmt(s.lostPinned, 0) << " / " << Fmt(s.lostContended, 0) << " | " << Fmt(s.stopMs, 0) << " ("
            << Fmt(s.keyToHandlerMs, 0) << ") | " << Fmt(s.avOffsetMs, 1) << " | " << Fmt(s.paintFps, 1) << " ("
            << Fmt(s.cameraFps, 1) << ") | " << Fmt(s.encodeRatio, 3) << " |\n";
    }
    if (!rep.contendedSize.isEmpty()) {
        out << "\nContended (2 cores, two busy processes), " << rep.contendedSize << ":";
        for (const Fields *r : select("contended", rep.contendedSize, "prog"))
            out << " Stop " << Fmt(Num(*r, "stop_ms"), 0) << " ms, RSS " << Fmt(Num(*r, "rss_start_mb"), 1) << " → "
                << Fmt(Num(*r, "rss_peak_mb"), 1) << " MB, lost " << Fmt(Num(*r, "lost"), 0) << ", preview "
                << Fmt(Num(*r, "paint_fps"), 1) << " fps;";
        out << "\n";
    }
    for (const Fields &l : lists)
        out << "\nListing the media types of a device (open, read, close): median " << l["median_ms"] << " ms, max "
            << l["max_ms"] << " ms over " << l["reps"] << " runs\n";
    for (const Fields &r : recs) {
        if (r["pass"] != QLatin1String("long"))
            continue;
        out << "\nLong run (" << r["tag"] << ", " << r["size"] << ", " << Fmt(Num(r, "wall_s"), 0) << " s): Stop "
            << Fmt(Num(r, "stop_ms"), 0) << " ms, frames lost " << Fmt(Num(r, "lost"), 0) << ", A/V offset "
            << Fmt(Num(r, "av_offset_ms"), 1) << " ms, drift " << Fmt(Num(r, "drift_ms"), 1) << " ms";
        const double early = Num(r, "rss_early_mb"), end = Num(r, "rss_end_mb");
        if (!std::isnan(early)) {
            out << ", RSS " << Fmt(early, 1) << " → " << Fmt(end, 1) << " MB";
            Worse(rep.longRssGrowthMb, end - early);
        }
        out << "\n";
    }

    for (const Fields &r : recs)
        if ((r["pass"] == QLatin1String("live") || r["pass"] == QLatin1String("live4")) && !rep.liveSizes.contains(r["size"]))
            rep.liveSizes << r["size"];
    if (!rep.liveSizes.isEmpty()) {
        QString quality = QStringLiteral("?");
        for (const Fields &r : recs)
            if (r["pass"].startsWith(QLatin1String("live")) && r.contains("quality")) {
                quality = r["quality"];
                break;
            }
        out << "\nCamera serving pre-made JPEG frames live, video slider at " << quality
            << ", the program in its window:\n\n"
            << "| size | frames lost: free / 4 cores (worst run) | frames missing inside the file: free / 4 cores"
               " | runs | Stop from the key, worst ms: free / 4 cores"
               " | RSS growth, worst MB | RSS growth after 10 s (1 s with --quick), worst MB | CPU s/s free (median) | encoder instances"
               " | busiest encoder thread, CPU s/s (worst run): free / 4 cores | busiest JPEG decoder thread"
               " | camera fps (median) | writer ÷ ffmpeg, whole process |\n"
            << "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n";
        for (const QString &size : rep.liveSizes) {
            const auto free = select("live", size, "prog"), four = select("live4", size, "prog");
            std::vector<double> growth, later;
            for (const auto *runs : {&free, &four})
                for (const Fields *r : *runs) {
                    growth.push_back(Num(*r, "rss_peak_mb") - Num(*r, "rss_start_mb"));
                    later.push_back(Num(*r, "rss_peak_mb") - Num(*r, "rss_early_mb"));
                }
            const double lostFree = MaxOf(values(free, "lost")), lost4 = MaxOf(values(four, "lost"));
            const double stopFree = MaxOf(values(free, "stop_ms")), stop4 = MaxOf(values(four, "stop_ms"));
            const double gapsFree = MaxOf(values(free, "gap_frames")), gaps4 = MaxOf(values(four, "gap_frames"));
            const double encFree = MaxOf(values(free, "encoder_thread_max"));
            const double enc4 = MaxOf(values(four, "encoder_thread_max"));
            std::vector<double> dec = values(free, "decoder_thread_max");
            for (double d : values(four, "decoder_thread_max"))
                dec.push_back(d);
            std::vector<double> enc;
            for (const Fields &e : encs)
                if (e["size"] == size)
                    enc.push_back(Num(e, "ratio"));
            out << "| " << size << " | " << Fmt(lostFree, 0) << " / " << Fmt(lost4, 0) << " | " << Fmt(gapsFree, 0)
                << " / " << Fmt(gaps4, 0) << " | " << free.size() << " / " << four.size() << " | " << Fmt(stopFree, 0)
                << " / " << Fmt(stop4, 0) << " | " << Fmt(MaxOf(growth), 1) << " | " << Fmt(MaxOf(later), 1) << " | "
                << Fmt(Median(values(free, "cpu_per_s")), 3) << " | " << Fmt(MaxOf(values(free, "encoders")), 0) << " | "
                << Fmt(encFree, 2) << " / " << Fmt(enc4, 2) << " | " << Fmt(MaxOf(dec), 2) << " | "
                << Fmt(Median(values(free, "src_fps")), 1) << " | " << Fmt(Median(enc), 3) << " |\n";
            Worse(rep.liveLostFree, lostFree);
            Worse(rep.liveLost4, lost4);
            Worse(rep.liveStopMs, std::max(std::isnan(stopFree) ? 0.0 : stopFree, std::isnan(stop4) ? 0.0 : stop4));
            Worse(rep.liveRssGrowthMb, MaxOf(growth));
            Worse(rep.liveGaps, std::max(std::isnan(gapsFree) ? 0.0 : gapsFree, std::isnan(gaps4) ? 0.0 : gaps4));
            if (!std::isnan(encFree) || !std::isnan(enc4))
                Worse(rep.liveEncoderThreadMax, std::max(std::isnan(encFree) ? 0.0 : encFree, std::isnan(enc4) ? 0.0 : enc4));
        }
    }

    QString result;
    QTextStream res(&result);
    res << "RESULT cpu_ratio=" << Fmt(rep.cpuRatio, 3);
    for (const QString &size : rep.sizes)
        res << " cpu_ratio_" << size << "="
            << Fmt(std::isnan(rep.bySize[size].netRatio) ? rep.bySize[size].grossRatio : rep.bySize[size].netRatio, 3);
    res << " lost_free=" << Fmt(rep.lostFree, 0) << " lost_pinned=" << Fmt(rep.lostPinned, 0)
        << " contended_stop_ms=" << Fmt(rep.contendedStopMs, 0)
        << " contended_rss_growth_mb=" << Fmt(rep.contendedRssGrowthMb, 1) << " list_ms=" << Fmt(rep.listMs, 1)
        << " long_rss_growth_mb=" << Fmt(rep.longRssGrowthMb, 1) << " work_ratio=" << Fmt(rep.workRatio, 3)
        << " platform=" << (rep.platform.isEmpty() ? QStringLiteral("na") : rep.platform);
    if (!rep.liveSizes.isEmpty())
        res << " live_lost_free=" << Fmt(rep.liveLostFree, 0) << " live_lost_4cores=" << Fmt(rep.liveLost4, 0)
            << " live_stop_ms=" << Fmt(rep.liveStopMs, 0) << " live_rss_growth_mb=" << Fmt(rep.liveRssGrowthMb, 1)
            << " live_gap_frames=" << Fmt(rep.liveGaps, 0) << " live_encoder_thread_max=" << Fmt(rep.liveEncoderThreadMax, 2);
    res.flush();
    rep.result = result;
    out << "\n" << result << "\n";
    out.flush();
    rep.text = text;
    return rep;
}

PlatformComparison ComparePlatforms(const QStringList &lines)
{
    std::vector<Fields> recs;
    for (const QString &line : lines) {
        const Fields f = ParseLine(line.trimmed());
        if (f["kind"] == QLatin1String("REC") && f["pass"] == QLatin1String("platforms"))
            recs.push_back(f);
    }
    PlatformComparison cmp;
    for (const Fields &r : recs)
        if (!cmp.sizes.contains(r["size"]))
            cmp.sizes << r["size"];

    // "NAME@CPU,..." as a map.
    auto threadsOf = [](const Fields &r) {
        QMap<QString, double> t;
        for (const QString &item : r.value("threads").split(QLatin1Char(','), Qt::SkipEmptyParts)) {
            const int at = item.lastIndexOf(QLatin1Char('@'));
            bool ok = false;
            const double v = item.mid(at + 1).toDouble(&ok);
            if (at > 0 && ok)
                t[item.left(at)] += v;
        }
        return t;
    };

    for (const QString &size : cmp.sizes) {
        PlatformFigures pf;
        // Each round's three recordings: X11, Wayland and the camera alone.
        QMap<QString, const Fields *> x11, wayland, camera;
        for (const Fields &r : recs) {
            if (r["size"] != size)
                continue;
            if (r["impl"] == QLatin1String("cam"))
                camera[r["rep"]] = &r;
            else if (r["impl"] == QLatin1String("prog") && r["platform"] == QLatin1String("xcb"))
                x11[r["rep"]] = &r;
            else if (r["impl"] == QLatin1String("prog") && r["platform"] == QLatin1String("wayland"))
                wayland[r["rep"]] = &r;
        }
        std::vector<double> gross, net, xc, wc, cc;
        QMap<QString, std::vector<double>> xt, wt;
        for (auto it = x11.cbegin(); it != x11.cend(); ++it) {
            const Fields *w = wayland.value(it.key());
            if (!w)
                continue;
            const double x = Num(*it.value(), "cpu_per_s"), y = Num(*w, "cpu_per_s");
            if (std::isnan(x) || std::isnan(y) || x <= 0)
                continue;
            ++pf.rounds;
            xc.push_back(x);
            wc.push_back(y);
            gross.push_back(y / x);
            if (const Fields *c = camera.value(it.key())) {
                const double cam = Num(*c, "cpu_per_s");
                cc.push_back(cam);
                if (!std::isnan(cam) && x > cam)
                    net.push_back((y - cam) / (x - cam));
            }
            for (const auto &[from, into] : {std::pair{it.value(), &xt}, std::pair{w, &wt}}) {
                const QMap<QString, double> t = threadsOf(*from);
                for (auto ti = t.cbegin(); ti != t.cend(); ++ti)
                    (*into)[ti.key()].push_back(ti.value());
            }
        }
        pf.x11Cpu = Median(xc);
        pf.waylandCpu = Median(wc);
        pf.cameraCpu = Median(cc);
        pf.gross = Median(gross);
        pf.grossMin = MinOf(gross);
        pf.grossMax = MaxOf(gross);
        pf.net = Median(net);
        pf.netMin = MinOf(net);
        pf.netMax = MaxOf(net);
        // A thread present in only some rounds counts as idle (0) in the others.
        QStringList names = xt.keys();
        for (const QString &n : wt.keys())
            if (!names.contains(n))
                names << n;
        for (const QString &n : names) {
            auto median = [&](const QMap<QString, std::vector<double>> &m) {
                if (!m.contains(n))
                    return double(NAN);
                std::vector<double> v = m[n];
                v.resize(std::max(v.size(), size_t(pf.rounds)), 0.0);
                return Median(v);
            };
            pf.threads[n] = {median(xt), median(wt)};
        }
        cmp.bySize[size] = pf;
    }

    QString text;
    QTextStream out(&text);
    out << "The program on Wayland against X11: process CPU per recorded second over the middle of each"
           " recording, both platforms and the camera alone in every round.\n\n"
        << "| size | rounds | CPU s/s X11 | CPU s/s Wayland | CPU s/s camera alone | Wayland ÷ X11 (rounds: lowest – highest)"
           " | net of the camera (lowest – highest) |\n|---|---|---|---|---|---|---|\n";
    for (const QString &size : cmp.sizes) {
        const PlatformFigures &p = cmp.bySize[size];
        out << "| " << size << " | " << p.rounds << " | " << Fmt(p.x11Cpu, 3) << " | " << Fmt(p.waylandCpu, 3) << " | "
            << Fmt(p.cameraCpu, 3) << " | " << Fmt(p.gross, 3) << " (" << Fmt(p.grossMin, 3) << " – "
            << Fmt(p.grossMax, 3) << ") | " << Fmt(p.net, 3) << " (" << Fmt(p.netMin, 3) << " – " << Fmt(p.netMax, 3)
            << ") |\n";
    }
    for (const QString &size : cmp.sizes) {
        const PlatformFigures &p = cmp.bySize[size];
        out << "\nPer thread at " << size << ", CPU s/s, median of the rounds (threads above 0.0005 on either side):\n\n"
            << "| thread | X11 | Wayland |\n|---|---|---|\n";
        for (auto it = p.threads.cbegin(); it != p.threads.cend(); ++it) {
            const double x = it.value().first, w = it.value().second;
            if (!(x > 0.0005) && !(w > 0.0005))
                continue;
            out << "| " << it.key() << " | " << Fmt(x, 4) << " | " << Fmt(w, 4) << " |\n";
        }
    }
    QString result;
    QTextStream res(&result);
    res << "RESULT";
    for (const QString &size : cmp.sizes) {
        const PlatformFigures &p = cmp.bySize[size];
        res << " wayland_x11_" << size << "=" << Fmt(p.gross, 3) << " wayland_x11_net_" << size << "=" << Fmt(p.net, 3)
            << " rounds_" << size << "=" << p.rounds;
    }
    res.flush();
    cmp.result = result;
    out << "\n" << result << "\n";
    out.flush();
    cmp.text = text;
    return cmp;
}

} // namespace bench
