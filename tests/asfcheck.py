#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""A reader of the ASF container of our own, for the tests.

Walks a file's header objects, data packets and index byte by byte and checks each field against
the ASF format, so that a fault names the field that is wrong. Prints a JSON summary on stdout
(the fields a test compares with what was recorded) and one line per fault on stderr; exits 1 when
there was any fault.

    asfcheck.py FILE... [--killed | --torn]

--killed: the files are from recordings that were cut off (the header is the broadcast one, brought
up to date while recording, and no index need follow). With several files, one JSON line each, in
order, and each fault line starts with the file's name.
--torn: as --killed, for a header that may be part one update and part another: the file must read,
but its fields need not agree with each other."""

import json
import struct
import sys
import uuid


def guid(text):
    return uuid.UUID(text).bytes_le


HEADER = guid("75B22630-668E-11CF-A6D9-00AA0062CE6C")
DATA = guid("75B22636-668E-11CF-A6D9-00AA0062CE6C")
SIMPLE_INDEX = guid("33000890-E5B1-11CF-89F4-00A0C90349CB")
FILE_PROPERTIES = guid("8CABDCA1-A947-11CF-8EE4-00C00C205365")
STREAM_PROPERTIES = guid("B7DC0791-A9B7-11CF-8EE6-00C00C205365")
HEADER_EXTENSION = guid("5FBF03B5-A92E-11CF-8EE3-00C00C205365")
HEADER_EXTENSION_RESERVED = guid("ABD3D211-A9BA-11CF-8EE6-00C00C205365")
STREAM_BITRATE_PROPERTIES = guid("7BF875CE-468D-11D1-8D82-006097C9A2B2")
EXTENDED_STREAM_PROPERTIES = guid("14E6A5CB-C672-4332-8399-A96952065B5A")
AUDIO_MEDIA = guid("F8699E40-5B4D-11CF-A8FD-00805F5C442B")
VIDEO_MEDIA = guid("BC19EFC0-5B4D-11CF-A8FD-00805F5C442B")
CODEC_LIST = guid("86D15240-311D-11D0-A3A4-00A0C90348F6")
CODEC_LIST_RESERVED = guid("86D15241-311D-11D0-A3A4-00A0C90348F6")
LANGUAGE_LIST = guid("7C4346A9-EFE0-4BFC-B229-393EDE415C85")

WAVE_FORMAT_WMA2 = 0x0161
# What the codec list calls the codecs, as other ASF writers do.
CODEC_NAMES = {(1, b"WMV2"): "Windows Media Video 8", (2, b"\x61\x01"): "Windows Media Audio V2"}

# Extended Stream Properties flags.
ESP_SEEKABLE = 2

# A declared bitrate may be the profile's where the encoder came this close to it.
BITRATE_TOLERANCE = 0.05

# Seconds between 1601-01-01 and 1970-01-01, the two epochs of FILETIME and Unix time.
EPOCH_DIFFERENCE_S = 11644473600

faults = []


def fault(where, text):
    faults.append(f"{where}: {text}")


def sized(data, pos, kind, where):
    """Reads a field of the 2-bit length type `kind` (0 none, 1 BYTE, 2 WORD, 3 DWORD)."""
    width = (0, 1, 2, 4)[kind]
    if pos + width > len(data):
        raise ValueError(f"{where}: field runs past the packet")
    value = int.from_bytes(data[pos:pos + width], "little") if width else 0
    return value, pos + width


def wma_frame_samples(rate):
    """Samples in one WMA v2 frame: the format fixes it by the sampling rate."""
    return 512 if rate <= 16000 else 1024 if rate <= 22050 else 2048 if rate <= 48000 else 4096


def utf16(data):
    return data.decode("utf-16-le").rstrip("\0")


def read_codec_list(body, info):
    if body[:16] != CODEC_LIST_RESERVED:
        fault("Codec List.Reserved", "wrong GUID")
    count = struct.unpack_from("<I", body, 16)[0]
    pos, codecs = 20, []
    for i in range(count):
        where = f"Codec List.entry {i}"
        ctype, name_len = struct.unpack_from("<HH", body, pos)
        pos += 4
        name = utf16(body[pos:pos + 2 * name_len])
        pos += 2 * name_len
        desc_len = struct.unpack_from("<H", body, pos)[0]
        pos += 2
        desc = utf16(body[pos:pos + 2 * desc_len])
        pos += 2 * desc_len
        info_len = struct.unpack_from("<H", body, pos)[0]
        pos += 2
        cinfo = body[pos:pos + info_len]
        pos += info_len
        if pos > len(body):
            fault(where, "runs past the object")
            break
        expected = CODEC_NAMES.get((ctype, bytes(cinfo)))
        if expected is None:
            fault(where, f"type {ctype} with codec information {cinfo.hex()} is not one of ours")
        elif name != expected:
            fault(f"{where}.Codec Name", f"{name!r} instead of {expected!r}")
        if not desc:
            fault(f"{where}.Codec Description", "empty")
        codecs.append({"type": ctype, "name": name, "description": desc})
    if pos != len(body):
        fault("Codec List", f"{len(body) - pos} bytes past the last entry")
    info["codecs"] = codecs


def read_language_list(body, info):
    count = struct.unpack_from("<H", body, 0)[0]
    pos, languages = 2, []
    for _ in range(count):
        length = body[pos]
        languages.append(utf16(body[pos + 1:pos + 1 + length]))
        pos += 1 + length
    if pos != len(body):
        fault("Language List", f"{len(body) - pos} bytes past the last record")
    info["languages"] = languages


def read_header(buf, killed, torn=False):
    info = {"streams": {}, "bitrates": {}, "extended_bitrates": {}, "extended": {}, "formats": {}}
    if buf[:16] != HEADER:
        fault("Header Object", "the file does not start with the Header Object")
        return info, 0
    size, count = struct.unpack_from("<QI", buf, 16)
    if buf[28] != 1 or buf[29] != 2:
        fault("Header Object.Reserved", f"{buf[28]}, {buf[29]} instead of 1, 2")
    info["header_size"] = size
    pos, seen = 30, 0
    while pos < size:
        oid = buf[pos:pos + 16]
        osize = struct.unpack_from("<Q", buf, pos + 16)[0]
        if osize < 24 or pos + osize > size:
            fault("Header Object", f"object at {pos} has size {osize}, past the header")
            break
        body = buf[pos + 24:pos + osize]
        seen += 1
        if oid == FILE_PROPERTIES:
            if osize != 104:
                fault("File Properties.Object Size", f"{osize} instead of 104")
            (file_size, created, packets, play, send, preroll, flags, min_ps, max_ps,
             max_bitrate) = struct.unpack_from("<QQQQQQIIII", body, 16)
            info.update(file_size=file_size, created_unix=created / 1e7 - EPOCH_DIFFERENCE_S,
                        packets=packets, play_duration=play, send_duration=send,
                        preroll_ms=preroll, flags=flags, packet_size=max_ps,
                        max_bitrate=max_bitrate)
            if min_ps != max_ps:
                fault("File Properties.Minimum Data Packet Size", f"{min_ps} differs from the maximum {max_ps}")
        elif oid == STREAM_PROPERTIES:
            stype = body[:16]
            tsize, esize, sflags = struct.unpack_from("<IIH", body, 40)
            number = sflags & 0x7F
            kind = "video" if stype == VIDEO_MEDIA else "audio" if stype == AUDIO_MEDIA else "other"
            info["streams"][number] = kind
            where = f"Stream Properties {number}"
            if kind == "audio" and tsize >= 18:
                tag, channels, rate, avg_bytes, block_align, bits = struct.unpack_from("<HHIIHH", body, 54)
                info.setdefault("audio_avg_bytes", {})[number] = avg_bytes
                info["formats"][number] = {"tag": tag, "channels": channels, "rate": rate}
                if tag == WAVE_FORMAT_WMA2:
                    if bits != 16:
                        fault(f"{where}.wBitsPerSample", f"{bits} instead of 16")
                    # The encoder's own rate, which decoders take their coding parameters from: the
                    # blocks are cut to it, so they give it to within a block a second.
                    blocks = block_align * rate / wma_frame_samples(rate)
                    if not blocks <= avg_bytes <= blocks + block_align:
                        fault(f"{where}.nAvgBytesPerSec", f"{avg_bytes}, but {block_align}-byte blocks at "
                              f"{rate} Hz give {blocks:g}")
            elif kind == "video" and tsize >= 51:
                width, height, bits, compression, size_image = struct.unpack_from("<iiH4sI", body, 54 + 11 + 4)[0:2] + \
                    struct.unpack_from("<H4sI", body, 54 + 11 + 14)
                info["formats"][number] = {"width": width, "height": height, "fourcc": compression.decode("latin-1")}
                if size_image not in (0, abs(width * height) * bits // 8):
                    fault(f"{where}.biSizeImage", f"{size_image}, not the {abs(width * height) * bits // 8} bytes "
                          f"of a {width} x {height} picture of {bits} bits")
        elif oid == STREAM_BITRATE_PROPERTIES:
            n = struct.unpack_from("<H", body, 0)[0]
            if osize != 26 + 6 * n:
                fault("Stream Bitrate Properties.Object Size", f"{osize} for {n} records")
            for i in range(n):
                rflags, rate = struct.unpack_from("<HI", body, 2 + 6 * i)
                info["bitrates"][rflags & 0x7F] = rate
        elif oid == CODEC_LIST:
            read_codec_list(body, info)
        elif oid == HEADER_EXTENSION:
            if body[:16] != HEADER_EXTENSION_RESERVED:
                fault("Header Extension.Reserved Field 1", "wrong GUID")
            data_size = struct.unpack_from("<I", body, 18)[0]
            if data_size != osize - 46:
                fault("Header Extension.Header Extension Data Size", f"{data_size} in an object of {osize}")
            epos = 22
            while epos + 24 <= len(body):
                eid = body[epos:epos + 16]
                esz = struct.unpack_from("<Q", body, epos + 16)[0]
                if esz < 24 or epos + esz > len(body):
                    fault("Header Extension", f"object of size {esz} runs past the extension")
                    break
                if eid == EXTENDED_STREAM_PROPERTIES:
                    ebody = body[epos + 24:epos + esz]
                    (start, end, rate, buffer_size, _fullness, alt_rate, alt_buffer, _alt_fullness, max_object,
                     eflags, number, language, time_per_frame) = struct.unpack_from("<QQIIIIIIIIHHQ", ebody, 0)
                    info["extended_bitrates"][number] = rate
                    info["extended"][number] = {
                        "start_ms": start, "end_ms": end, "bitrate": rate, "buffer_ms": buffer_size,
                        "alternate_bitrate": alt_rate, "alternate_buffer_ms": alt_buffer,
                        "max_object": max_object, "flags": eflags, "language": language,
                        "time_per_frame": time_per_frame}
                elif eid == LANGUAGE_LIST:
                    read_language_list(body[epos + 24:epos + esz], info)
                epos += esz
        pos += osize
    if seen != count:
        fault("Header Object.Number of Header Objects", f"{count} but {seen} objects follow")
    if pos != size:
        fault("Header Object.Object Size", f"{size} but the objects end at {pos}")
    if not info["bitrates"]:
        fault("Stream Bitrate Properties", "missing")
    if "codecs" not in info:
        fault("Codec List", "missing")
    elif len(info["codecs"]) != len(info["streams"]):
        fault("Codec List", f"{len(info['codecs'])} entries for {len(info['streams'])} streams")
    languages = info.get("languages", [])
    for number, kind in info["streams"].items():
        where = f"Extended Stream Properties {number}"
        if number not in info["bitrates"]:
            fault("Stream Bitrate Properties", f"no record for stream {number}")
        ext = info["extended"].get(number)
        if ext is None:
            fault(where, "missing")
            continue
        if ext["language"] >= len(languages):
            fault(f"{where}.Stream Language ID Index", f"{ext['language']}, but the Language List has "
                  f"{len(languages)} entries")
        if not ext["flags"] & ESP_SEEKABLE:
            fault(f"{where}.Flags", "not seekable")
        if ext["buffer_ms"] == 0:
            fault(f"{where}.Buffer Size", "0")
        if torn:
            continue  # the rest compares fields that may come from different updates
        if ext["alternate_bitrate"] < ext["bitrate"]:
            fault(f"{where}.Alternate Data Bitrate", f"{ext['alternate_bitrate']} below the Data Bitrate {ext['bitrate']}")
        if kind == "video" and ext["time_per_frame"] == 0:
            fault(f"{where}.Average Time Per Frame", "0")
        if ext["bitrate"] != info["bitrates"].get(number):
            fault(f"{where}.Data Bitrate", f"{ext['bitrate']}, but Stream Bitrate Properties say "
                  f"{info['bitrates'].get(number)}")
    return info, size


def read_packet(p, n, packet_size, counts, info, objects):
    where = f"Data Packet {n}"
    ecf = p[0]
    pos = 1
    if ecf & 0x80:
        if ecf & 0x60:
            fault(f"{where}.Error Correction Length Type", f"{(ecf >> 5) & 3} instead of 0")
        if ecf & 0x10:
            fault(f"{where}.Opaque Data Present", "set")
        ec_len = ecf & 0x0F
        if ec_len != 2:
            fault(f"{where}.Error Correction Data Length", f"{ec_len} instead of 2")
        if p[1] != 0 or p[2] != 0:
            fault(f"{where}.Error Correction Data", f"{p[1]:#x} {p[2]:#x} instead of 0 0")
        pos += ec_len
    ltf, pf = p[pos], p[pos + 1]
    pos += 2
    multiple = ltf & 1
    packet_length, pos = sized(p, pos, (ltf >> 5) & 3, f"{where}.Packet Length")
    _sequence, pos = sized(p, pos, (ltf >> 1) & 3, f"{where}.Sequence")
    padding, pos = sized(p, pos, (ltf >> 3) & 3, f"{where}.Padding Length")
    send_time, _duration = struct.unpack_from("<IH", p, pos)
    pos += 6
    if (ltf >> 5) & 3 and packet_length != packet_size:
        fault(f"{where}.Packet Length", f"{packet_length} instead of the packet size {packet_size}")
    end = packet_size - padding
    rep_type, off_type, obj_type = pf & 3, (pf >> 2) & 3, (pf >> 4) & 3
    if (pf >> 6) & 3 != 1:
        fault(f"{where}.Stream Number Length Type", f"{(pf >> 6) & 3} instead of 1")
    if multiple:
        flags = p[pos]
        pos += 1
        payloads, len_type = flags & 0x3F, (flags >> 6) & 3
        if len_type != 2:
            fault(f"{where}.Payload Length Type", f"{len_type} instead of 2")
    else:
        payloads, len_type = 1, 0
    last_pres = {}
    for i in range(payloads):
        stream = p[pos] & 0x7F
        pos += 1
        obj, pos = sized(p, pos, obj_type, f"{where}.Media Object Number")
        offset, pos = sized(p, pos, off_type, f"{where}.Offset Into Media Object")
        rep_len, pos = sized(p, pos, rep_type, f"{where}.Replicated Data Length")
        if rep_len == 1:
            fault(f"{where}.payload {i}", "compressed payloads are not expected")
        obj_size, pres = struct.unpack_from("<II", p, pos) if rep_len >= 8 else (None, None)
        pos += rep_len
        if multiple:
            length, pos = sized(p, pos, len_type, f"{where}.Payload Length")
        else:
            length = end - pos
        if pos + length > end:
            fault(f"{where}.payload {i}", f"length {length} runs past the padding (ends at {end})")
            return send_time
        pos += length
        if stream not in info["streams"]:
            fault(f"{where}.payload {i}", f"stream {stream} has no Stream Properties")
        # An object counts once its last fragment is in: what a reader can hand on.
        if obj_size is not None and offset + length == obj_size:
            counts[stream] = counts.get(stream, 0) + 1
        if obj_size is not None and offset + length > obj_size:
            fault(f"{where}.payload {i}", f"runs past its media object's size {obj_size}")
        if offset == 0 and pres is not None:
            last_pres[stream] = pres
        if pres is not None:
            objects.append((stream, pres, length, obj_size, n))
    if pos != end:
        fault(f"{where}.Padding Length", f"{padding}, but the payloads end at {pos}, not {end}")
    for stream, pres in last_pres.items():
        info["last_presentation_ms"][stream] = max(info["last_presentation_ms"].get(stream, 0), pres)
    return send_time


def measure(info, objects, packets):
    """What the payloads of the first `packets` packets hold, stream by stream."""
    per = {}
    for stream, pres, length, obj_size, n in objects:
        if n >= packets:
            continue
        m = per.setdefault(stream, {"bytes": 0, "times": [], "max_object": 0})
        m["bytes"] += length
        m["max_object"] = max(m["max_object"], obj_size)
        if not m["times"] or m["times"][-1] != pres:
            m["times"].append(pres)
    measured = {}
    for stream, m in per.items():
        times = sorted(set(m["times"]))
        last_gap = times[-1] - times[-2] if len(times) > 1 else 0
        span = times[-1] + last_gap - times[0]
        measured[stream] = {"bitrate": m["bytes"] * 8000 / span if span else 0, "first_ms": times[0],
                            "end_ms": times[-1] + last_gap, "last_ms": times[-1], "max_object": m["max_object"], "bytes": m["bytes"],
                            "frames": len(times)}
    info["measured"] = measured
    total = sum(m["bytes"] for m in measured.values())
    first = min((m["first_ms"] for m in measured.values()), default=0)
    end = max((m["end_ms"] for m in measured.values()), default=0)
    info["measured_total_bitrate"] = total * 8000 / (end - first) if end > first else 0
    # The most any buffer window of the file carries, windows starting at each object's time.
    window = max((e["buffer_ms"] for e in info["extended"].values()), default=0) or 1000
    timeline = sorted((pres, length) for _s, pres, length, _o, n in objects if n < packets)
    peak, j, running = 0, 0, 0
    for i, (start, _length) in enumerate(timeline):
        while j < len(timeline) and timeline[j][0] < start + window:
            running += timeline[j][1]
            j += 1
        peak = max(peak, running)
        running -= timeline[i][1]
    info["measured_peak_bitrate"] = peak * 8000 / window


def check_description(info, killed):
    """The header's bitrates, times and sizes against what the stated packets hold."""
    preroll = info.get("preroll_ms", 0)
    for number, m in info["measured"].items():
        where = f"stream {number}"
        declared = info["bitrates"].get(number, 0)
        if m["bitrate"] and abs(declared - m["bitrate"]) > m["bitrate"] * (BITRATE_TOLERANCE + 0.005):
            fault(f"Stream Bitrate Properties.{where}", f"{declared}, but the packets carry {m['bitrate']:.0f} bps")
        ext = info["extended"].get(number)
        if not ext:
            continue
        if ext["max_object"] != m["max_object"]:
            fault(f"Extended Stream Properties {number}.Maximum Object Size", f"{ext['max_object']}, but the "
                  f"largest object is {m['max_object']} bytes")
        if ext["start_ms"] != max(m["first_ms"] - preroll, 0):
            fault(f"Extended Stream Properties {number}.Start Time", f"{ext['start_ms']} ms, but the first "
                  f"object is at {m['first_ms'] - preroll} ms")
        if ext["end_ms"] != max(m["end_ms"] - preroll, 0):
            fault(f"Extended Stream Properties {number}.End Time", f"{ext['end_ms']} ms, but the last object "
                  f"ends at {m['end_ms'] - preroll} ms")
        if info["streams"].get(number) == "video" and m["frames"] > 1:
            frame = (m["last_ms"] - m["first_ms"]) / (m["frames"] - 1)
            if abs(ext["time_per_frame"] / 1e4 - frame) > frame * (BITRATE_TOLERANCE + 0.01):
                fault(f"Extended Stream Properties {number}.Average Time Per Frame", f"{ext['time_per_frame']}, "
                      f"but the frames come every {frame:.2f} ms")
    maximum = info.get("max_bitrate", 0)
    floor = max(sum(info["bitrates"].values()), info["measured_total_bitrate"], info["measured_peak_bitrate"])
    if maximum < floor - 1:
        fault("File Properties.Maximum Bitrate", f"{maximum}, below the streams' sum {sum(info['bitrates'].values())}, "
              f"the average {info['measured_total_bitrate']:.0f} or the peak {info['measured_peak_bitrate']:.0f}")


def check(path, killed, torn=False):
    with open(path, "rb") as f:
        buf = f.read()
    info, hsize = read_header(buf, killed, torn)
    info["last_presentation_ms"] = {}
    if hsize == 0:
        return info
    pos = hsize
    if buf[pos:pos + 16] != DATA:
        fault("Data Object", "does not follow the Header Object")
        return info
    dsize = struct.unpack_from("<Q", buf, pos + 16)[0]
    dpackets = struct.unpack_from("<Q", buf, pos + 40)[0]
    if buf[pos + 48:pos + 50] != b"\x01\x01":
        fault("Data Object.Reserved", "not 0x0101")
    psize = info.get("packet_size", 0)
    if psize <= 0:
        fault("File Properties.Maximum Data Packet Size", "zero")
        return info
    pos += 50
    counts, n, last_send, objects = {}, 0, -1, []
    data_end = pos + dsize - 50 if dsize >= 50 and not killed else len(buf)
    while pos + psize <= min(data_end, len(buf)):
        p = buf[pos:pos + psize]
        if killed and p[0] != 0x82:
            break
        try:
            send = read_packet(p, n, psize, counts, info, objects)
        except ValueError as e:
            fault(f"Data Packet {n}", str(e))
            break
        if send < last_send:
            fault(f"Data Packet {n}.Send Time", f"{send} before the previous {last_send}")
        last_send = send
        n += 1
        pos += psize
    info["packets_read"] = n
    info["objects"] = counts
    # The header describes the packets it counts; those of a killed recording may go beyond them.
    stated = min(info.get("packets", 0), n) if killed else n
    measure(info, objects, stated)
    if not torn:
        check_description(info, killed)
    if killed:
        header_packets = info.get("packets", 0)
        if header_packets > n:
            fault("File Properties.Data Packets Count", f"{header_packets}, but only {n} packets are in the file")
        if dpackets > n:
            fault("Data Object.Total Data Packets", f"{dpackets}, but only {n} packets are in the file")
        if torn:
            return info
        if dpackets != header_packets:
            fault("Data Object.Total Data Packets", f"{dpackets}, but File Properties say {header_packets}")
        if dsize != 50 + header_packets * psize:
            fault("Data Object.Object Size", f"{dsize} for {header_packets} packets of {psize}")
        if info.get("file_size", 0) != hsize + 50 + header_packets * psize:
            fault("File Properties.File Size", f"{info.get('file_size')} for {header_packets} packets")
        info["last_stated_presentation_ms"] = max((o[1] for o in objects if o[4] < header_packets), default=0)
    else:
        if dpackets != n or info.get("packets") != n:
            fault("Data Packets Count", f"Data Object {dpackets}, File Properties {info.get('packets')}, {n} in the file")
        if dsize != 50 + n * psize:
            fault("Data Object.Object Size", f"{dsize} for {n} packets of {psize}")
        if info.get("file_size") != len(buf):
            fault("File Properties.File Size", f"{info.get('file_size')} but the file has {len(buf)} bytes")
        if not info.get("flags", 0) & 2:
            fault("File Properties.Flags", "not seekable")
        if info.get("flags", 0) & 1:
            fault("File Properties.Flags", "still says broadcast")
        last = max(info["last_presentation_ms"].values(), default=0)
        # Both count the preroll.
        play_ms = info.get("play_duration", 0) / 1e4
        if not last <= play_ms <= last + 1000:
            fault("File Properties.Play Duration", f"{play_ms:.0f} ms, but the last payload is at {last} ms")
        index_at = pos
        if buf[index_at:index_at + 16] == SIMPLE_INDEX:
            info["index"] = True
            isize = struct.unpack_from("<Q", buf, index_at + 16)[0]
            index_at += isize
        if index_at != len(buf):
            fault("Simple Index Object", f"{len(buf) - index_at} bytes past the last object")
    return info


def main():
    args = sys.argv[1:]
    torn = "--torn" in args
    killed = "--killed" in args or torn
    paths = [a for a in args if not a.startswith("--")]
    if not paths:
        print(__doc__, file=sys.stderr)
        return 2
    failed = False
    for path in paths:
        faults.clear()
        info = check(path, killed, torn)
        print(json.dumps(info, sort_keys=True, default=str))
        prefix = f"{path}: " if len(paths) > 1 else ""
        for f in faults:
            print(prefix + f, file=sys.stderr)
        failed = failed or bool(faults)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
