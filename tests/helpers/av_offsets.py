#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Sound against picture in a recording of tests/helpers/flash_beep: where ffmpeg shows each flash
(a picture whose mean luma is above 128, first of a run) and starts each beep (the first sample past
a quarter of the full scale after a fifth of a second of quiet), both on the file's own timeline, each
beep paired with the flash nearest to it. Prints each offset (beep after its flash, ms), the range,
the mean and the drift (least-squares slope of the offset over the recording, ms per s).

    av_offsets.py FILE [--skip SECONDS]
    av_offsets.py --listened FIXTURE_OUTPUT LISTENER_OUTPUT

The second form reads what flash_beep printed as the fixture ("origin T") and as its own listener
("beep T", "flash T"): how long after its instant each flash and beep reached a plain GStreamer
source, the fixture's own latency on each path (the first 3 s, while the server settles, left out).
"""
import struct
import subprocess
import sys

RATE = 48000
LEVEL = 8192  # a quarter of the full scale, as flash_beep hears its beeps


def ffmpeg(args):
    return subprocess.run(["ffmpeg", "-nostdin"] + args, capture_output=True, check=True)


def flashes(path):
    out = ffmpeg(["-v", "warning", "-copyts", "-i", path, "-map", "0:v:0", "-vf",
                  "signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-", "-f", "null", "-"]).stdout
    times, pts, white = [], 0.0, False
    for line in out.decode().splitlines():
        if "pts_time:" in line:
            pts = float(line.split("pts_time:")[1].split()[0])
        elif line.startswith("lavfi.signalstats.YAVG="):
            now = float(line.split("=")[1]) > 128
            if now and not white:
                times.append(pts)
            white = now
    return times


def beeps(path):
    log = ffmpeg(["-v", "info", "-copyts", "-i", path, "-map", "0:a:0", "-af", "ashowinfo", "-frames:a", "1",
                  "-f", "null", "-"]).stderr.decode()
    start = float(log.split("pts_time:")[1].split()[0])
    pcm = ffmpeg(["-v", "warning", "-copyts", "-i", path, "-map", "0:a:0", "-ac", "1", "-ar", str(RATE),
                  "-f", "s16le", "-"]).stdout
    samples = struct.unpack("<%dh" % (len(pcm) // 2), pcm)
    times, quiet = [], 0
    for i, s in enumerate(samples):
        if abs(s) >= LEVEL:
            if quiet >= RATE // 5:
                times.append(start + i / RATE)
            quiet = 0
        else:
            quiet += 1
    return times


def listened(fixture, listener):
    origin = next(int(l.split()[1]) for l in open(fixture) if l.startswith("origin"))
    late = {"flash": {}, "beep": {}}
    for line in open(listener):
        w = line.split()
        if len(w) == 2 and w[0] in late and w[1].isdigit():
            t = (int(w[1]) - origin) / 1e9
            k = round(t)
            if k >= 3:
                late[w[0]].setdefault(k, (t - k) * 1000)
    for what in ("flash", "beep"):
        v = list(late[what].values())
        if v:
            print("%s: %d, %+.2f .. %+.2f ms after its instant (mean %+.2f)" % (what, len(v), min(v), max(v), sum(v) / len(v)))
    both = [late["beep"][k] - late["flash"][k] for k in late["beep"] if k in late["flash"]]
    if both:
        print("beep after its flash: %+.2f .. %+.2f ms (mean %+.2f)" % (min(both), max(both), sum(both) / len(both)))
    return 0


def main():
    if sys.argv[1] == "--listened":
        return listened(sys.argv[2], sys.argv[3])
    path = sys.argv[1]
    skip = float(sys.argv[sys.argv.index("--skip") + 1]) if "--skip" in sys.argv else 0.0
    f, b = flashes(path), beeps(path)
    pairs = []
    for t in b:
        if not f:
            break
        near = min(f, key=lambda x: abs(x - t))
        if abs(near - t) < 0.4 and t >= skip:
            pairs.append((near, (t - near) * 1000))
    print("%d flashes, %d beeps, %d pairs" % (len(f), len(b), len(pairs)))
    if not pairs:
        return 1
    print("offsets (ms): " + " ".join("%.1f" % o for _, o in pairs))
    offs = [o for _, o in pairs]
    mean = sum(offs) / len(offs)
    slope = 0.0
    if len(pairs) > 1:
        mt = sum(t for t, _ in pairs) / len(pairs)
        den = sum((t - mt) ** 2 for t, _ in pairs)
        slope = sum((t - mt) * (o - mean) for t, o in pairs) / den if den else 0.0
    print("range %+.1f .. %+.1f ms, mean %+.1f ms, drift %+.3f ms/s over %.0f s"
          % (min(offs), max(offs), mean, slope, pairs[-1][0] - pairs[0][0]))
    fs = [f[i + 1] - f[i] for i in range(len(f) - 1)]
    bs = [b[i + 1] - b[i] for i in range(len(b) - 1)]
    if fs and bs:
        print("flashes apart %.4f .. %.4f s, beeps apart %.4f .. %.4f s" % (min(fs), max(fs), min(bs), max(bs)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
