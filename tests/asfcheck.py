#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-2.0-or-later
"""A reader of the ASF container of our own, for the tests.

Walks a file's header objects, data packets and index byte by byte and checks each field against
the ASF format, so that a fault names the field that is wrong. Prints a JSON summary on stdout
(the fields a test compares with what was recorded) and one line per fault on stderr; exits 1 when
there was any fault.

    asfcheck.py FILE [--killed]

--killed: the file is from a recording that was cut off (the header may still be the broadcast
one written at the start, and no index need follow)."""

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


def read_header(buf, killed):
    info = {"streams": {}, "bitrates": {}, "extended_bitrates": {}}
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
            if kind == "audio" and tsize >= 12:
                info.setdefault("audio_avg_bytes", {})[number] = struct.unpack_from("<I", body, 54 + 8)[0]
        elif oid == STREAM_BITRATE_PROPERTIES:
            n = struct.unpack_from("<H", body, 0)[0]
            if osize != 26 + 6 * n:
                fault("Stream Bitrate Properties.Object Size", f"{osize} for {n} records")
            for i in range(n):
                rflags, rate = struct.unpack_from("<HI", body, 2 + 6 * i)
                info["bitrates"][rflags & 0x7F] = rate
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
                    rate = struct.unpack_from("<I", ebody, 16)[0]
                    number = struct.unpack_from("<H", ebody, 48)[0]
                    info["extended_bitrates"][number] = rate
                epos += esz
        pos += osize
    if seen != count:
        fault("Header Object.Number of Header Objects", f"{count} but {seen} objects follow")
    if pos != size:
        fault("Header Object.Object Size", f"{size} but the objects end at {pos}")
    if not killed:
        if not info["bitrates"]:
            fault("Stream Bitrate Properties", "missing")
        for number in info["streams"]:
            if number not in info["bitrates"]:
                fault("Stream Bitrate Properties", f"no record for stream {number}")
    return info, size


def read_packet(p, n, packet_size, counts, info):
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
    if pos != end:
        fault(f"{where}.Padding Length", f"{padding}, but the payloads end at {pos}, not {end}")
    for stream, pres in last_pres.items():
        info["last_presentation_ms"][stream] = max(info["last_presentation_ms"].get(stream, 0), pres)
    return send_time


def check(path, killed):
    with open(path, "rb") as f:
        buf = f.read()
    info, hsize = read_header(buf, killed)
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
    counts, n, last_send = {}, 0, -1
    data_end = pos + dsize - 50 if dsize >= 50 and not killed else len(buf)
    while pos + psize <= min(data_end, len(buf)):
        p = buf[pos:pos + psize]
        if killed and p[0] != 0x82:
            break
        try:
            send = read_packet(p, n, psize, counts, info)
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
    if not killed:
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
    total = sum(info["bitrates"].values())
    if not killed and info["bitrates"] and info.get("max_bitrate") != total:
        fault("File Properties.Maximum Bitrate", f"{info.get('max_bitrate')} instead of the streams' sum {total}")
    return info


def main():
    args = sys.argv[1:]
    killed = "--killed" in args
    paths = [a for a in args if not a.startswith("--")]
    if len(paths) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    info = check(paths[0], killed)
    print(json.dumps(info, sort_keys=True, default=str))
    for f in faults:
        print(f, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
