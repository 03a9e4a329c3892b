#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""Sound against picture in a recording of tests/helpers/flash_beep: where ffmpeg shows each flash
(a picture whose mean luma is above 128, first of a run) and starts each beep (the first sample past
a quarter of the full scale after a fifth of a second of quiet), both on the file's own timeline, each
beep paired with the flash nearest to it. Prints each offset (beep after its flash, ms), the range,
the mean and the drift (least-squares slope of the offset over the recording, ms per s).

    av_offsets.py FILE [--skip SECONDS]
    av_offsets.py --listened FIXTURE_OUTPUT LISTENER_OUTPUT
    av_offsets.py --compare FILE LISTENER_OUTPUT

The second form reads what flash_beep printed as the fixture ("origin T") and as its own listener
("beep T", "flash T"): how long after its instant each flash and beep reached a plain GStreamer
source, the fixture's own latency on each path (for a fixture that does not make the beeps, only
their offset from the flashes) (the first 5 s, while the listener's sources settle,
left out; the median too, since a source's first stamps may be off by a buffer's length).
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
    origins = [int(l.split()[1]) for l in open(fixture) if l.startswith("origin")]
    heard = {"flash": [], "beep": []}
    for line in open(listener):
        w = line.split()
        if len(w) == 2 and w[0] in heard and w[1].isdigit():
            heard[w[0]].append(int(w[1]))
    # Without the instants (beeps not made by the fixture), each beep against its nearest flash.
    origin = origins[0] if origins else heard["flash"][0]
    late = {"flash": {}, "beep": {}}
    for what, times in heard.items():
        for t in times:
            t = (t - origin) / 1e9
            k = round(t)
            if k >= 5:
                late[what].setdefault(k, (t - k) * 1000)
    for what in ("flash", "beep"):
        v = list(late[what].values())
        if v:
            print("%s: %d, %+.2f .. %+.2f ms after its instant (mean %+.2f, median %+.2f)"
                  % (what, len(v), min(v), max(v), sum(v) / len(v), sorted(v)[len(v) // 2]))
    both = sorted(late["beep"][k] - late["flash"][k] for k in late["beep"] if k in late["flash"])
    if both:
        print("beep after its flash: %+.2f .. %+.2f ms (mean %+.2f, median %+.2f)"
              % (both[0], both[-1], sum(both) / len(both), both[len(both) // 2]))
    return 0


def listener_offsets(listener):
    """Beep after its nearest flash (ms) per flash, as the listener heard them: [(flash s, ms)]."""
    heard = {"flash": [], "beep": []}
    for line in open(listener):
        w = line.split()
        if len(w) == 2 and w[0] in heard and w[1].isdigit():
            heard[w[0]].append(int(w[1]) / 1e9)
    f = heard["flash"]
    out = []
    for t in heard["beep"]:
        if f:
            near = min(f, key=lambda x: abs(x - t))
            if abs(near - t) < 0.4:
                out.append((near, (t - near) * 1000))
    return out


def stats(name, pairs):
    offs = [o for _, o in pairs]
    mean = sum(offs) / len(offs)
    mt = sum(t for t, _ in pairs) / len(pairs)
    den = sum((t - mt) ** 2 for t, _ in pairs)
    slope = sum((t - mt) * (o - mean) for t, o in pairs) / den if den else 0.0
    print("%s: %d, %+.1f .. %+.1f ms, mean %+.1f ms, drift %+.3f ms/s"
          % (name, len(offs), min(offs), max(offs), mean, slope))


def compare(path, listener):
    """The file's offsets less the listener's for the same flashes: the recorder's own share. The
    flashes are a second apart in both, so the file's are matched to the listener's by their order,
    at the shift where the two sequences of offsets agree best over most of the recording (the
    first seconds of each left out)."""
    f, b = flashes(path), beeps(path)
    filed = []
    for t in b:
        near = min(f, key=lambda x: abs(x - t))
        if abs(near - t) < 0.4:
            filed.append((near, (t - near) * 1000))
    heard = listener_offsets(listener)[5:]
    filed = filed[2:]
    best = None
    need = int(0.8 * min(len(filed), len(heard)))
    for shift in range(-len(filed), len(heard)):
        d = [(filed[i][0], filed[i][1] - heard[i + shift][1]) for i in range(len(filed)) if 0 <= i + shift < len(heard)]
        if len(d) < max(need, 3):
            continue
        spread = max(o for _, o in d) - min(o for _, o in d)
        if best is None or spread < best[0]:
            best = (spread, d)
    stats("in the file", filed)
    stats("as the listener heard them", heard)
    if best:
        stats("the recorder's own (file less listener, flash by flash)", best[1])
    return 0


def main():
    if sys.argv[1] == "--listened":
        return listened(sys.argv[2], sys.argv[3])
    if sys.argv[1] == "--compare":
        return compare(sys.argv[2], sys.argv[3])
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
