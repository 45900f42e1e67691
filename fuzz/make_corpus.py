#!/usr/bin/env python3
"""Seed corpora for the fuzz targets, made from the project's fixtures and, when the
shared folder exists, its H.264 streams. Nothing here is committed: run it into a build
folder.

usage: make_corpus.py OUT_DIR [--shared DIR]
Writes OUT_DIR/{av_format,engine,h264,amr}/ (one file per seed).
"""
import argparse
import hashlib
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
SYNC = b"\xff\xff\xff\x88"


def put(folder, data):
    os.makedirs(folder, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def frames(data):
    """(kind, table, subframes, video) of each well-formed frame, walking from 0."""
    pos = data.find(SYNC)
    while 0 <= pos and pos + 28 <= len(data):
        kind = data[pos + 5]
        count, vlen = struct.unpack_from("<HI", data, pos + 6)
        p = pos + 28
        if kind in (1, 2):
            yield kind, [], [], b""
            pos = data.find(SYNC, p)
            continue
        n = min(count, 64)
        table = list(struct.unpack_from("<%dH" % n, data, p)) if p + 2 * n <= len(data) else []
        p += 2 * n
        subs = []
        for length in table:
            subs.append(data[p:p + length])
            p += length
        yield kind, table, subs, data[p:p + vlen]
        nxt = data.find(SYNC, p + vlen)
        pos = nxt


def av_files():
    folder = os.path.join(ROOT, "tests", "data", "av")
    out = [os.path.join(folder, f) for f in sorted(os.listdir(folder)) if f.endswith(".av")]
    robust = os.path.join(ROOT, "tests", "data", "robust")
    if os.path.isdir(robust):
        out += [os.path.join(robust, f) for f in sorted(os.listdir(robust)) if f.endswith(".av")]
    sample = os.path.join(ROOT, "samples", "demo.av")
    if os.path.exists(sample):
        out.append(sample)
    return out


def h264_streams(shared):
    out = []
    for folder in (os.path.join(ROOT, "tests", "data", "h264"), os.path.join(ROOT, "tests", "data", "av")):
        out += [os.path.join(folder, f) for f in sorted(os.listdir(folder)) if f.endswith(".264")]
    if shared and os.path.isdir(shared):
        out += [os.path.join(shared, f) for f in sorted(os.listdir(shared))
                if f.endswith((".264", ".jsv", ".h264", ".26l"))]
    return out


def reframe_octet(octet, fmt):
    ftype, quality = (octet >> 3) & 15, (octet >> 2) & 1
    if fmt == 1:
        return (ftype << 4) | (quality << 3)
    if fmt == 2:
        return ftype
    return octet


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("out")
    ap.add_argument("--shared", default=os.path.join(ROOT, "..", "shared", "h264"))
    args = ap.parse_args()

    # Attributes and chunking bytes in front of each stream (see fuzz_h264.cpp). The
    # streams need up to 16 reference frames, which the player's 2 buffers refuse:
    # CIF-sized with 16 buffers and one access unit per chunk, 720 x 576 with 16 and
    # random chunks, CIF-sized with 4096-byte chunks, CIF-sized deinterlaced, and the
    # player's attributes.
    h264_prefixes = [b"\x01\x00\x00\x00", b"\x03\x02\x2d\x24", b"\x01\x01\xff\x0f", b"\x11\x00\x00\x00",
                     b"\x00\x00\x00\x00"]
    for path in av_files():
        data = open(path, "rb").read()
        # Whole small recordings and the heads of larger ones (the walk is linear, so
        # a head holds every structure the whole has).
        for cut in (4096, 16384, 65536):
            put(os.path.join(args.out, "av_format"), data[:cut])
        for cut in (8192, 24576):
            put(os.path.join(args.out, "engine"), data[:cut])
        video = b""
        amr = bytearray()
        for i, (kind, _table, subs, vid) in enumerate(frames(data[:262144])):
            video += vid
            for s in subs:
                if s and len(amr) < 2048:
                    fmt = i % 3
                    amr += bytes([fmt, reframe_octet(s[0], fmt)]) + s[1:]
        if video:
            put(os.path.join(args.out, "h264"), b"\x00\x00\x00\x00" + video[:32768])
        if amr:
            put(os.path.join(args.out, "amr"), bytes(amr))
    for i, path in enumerate(h264_streams(args.shared)):
        data = open(path, "rb").read()[:32768]
        put(os.path.join(args.out, "h264"), h264_prefixes[i % len(h264_prefixes)] + data)
    # The kept inputs of the regression replays (fuzz finds and small seeds).
    for name in ("av_format", "engine", "h264", "amr"):
        kept = os.path.join(ROOT, "tests", "data", "robust", "fuzz_" + name)
        if os.path.isdir(kept):
            for f in sorted(os.listdir(kept)):
                put(os.path.join(args.out, name), open(os.path.join(kept, f), "rb").read())
    for name in ("av_format", "engine", "h264", "amr"):
        folder = os.path.join(args.out, name)
        print("%s: %d seeds" % (name, len(os.listdir(folder)) if os.path.isdir(folder) else 0))
    return 0


if __name__ == "__main__":
    sys.exit(main())
