#!/bin/bash
# Makes the decoder's small CAVLC test streams with Debian's x264 and their per-picture
# reference MD5s with Debian's ffmpeg (an oracle only; it is never part of the player).
#
#   make_fixtures.sh [OUTDIR]          fixtures (default: tests/data/h264 of this checkout)
#   make_fixtures.sh --bench OUTDIR    640x480, 1280x720 and 1920x1080 streams for bench/h264
#                                      (2 reference frames, as the player provides)
#
# NAME.264 is an Annex B stream; NAME.md5 has one line per picture in decoding order: the
# MD5 of its cropped I420 planes (Y, U, V, rows packed at the cropped width).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

src() {  # WxH frames: y4m on stdout; FILTER adds lavfi filters (",fade=...")
    ffmpeg -loglevel error -f lavfi -i "testsrc2=size=$1:rate=25${FILTER:-}" -frames:v "$2" \
        -pix_fmt yuv420p -f yuv4mpegpipe -
}

# x264 in its CAVLC settings; all share: no B frames, no 8x8 transform, one thread.
enc() {  # out size frames x264-options...
    local out=$1 size=$2 frames=$3
    shift 3
    src "$size" "$frames" | x264 --quiet --demuxer y4m --threads 1 --bframes 0 --no-cabac \
        --no-8x8dct --no-psy --keyint 250 "$@" -o "$out" - 2>/dev/null
}

reference() {  # stream: writes stream's .md5 next to it
    local s=$1 w h
    read -r w h < <(ffprobe -loglevel error -select_streams v:0 -show_entries stream=width,height \
        -of csv=p=0 "$s" | tr ',' ' ')
    ffmpeg -loglevel error -threads 1 -flags unaligned -i "$s" -fps_mode passthrough \
        -f rawvideo -pix_fmt yuv420p - |
        python3 -c '
import hashlib, sys
w, h = int(sys.argv[1]), int(sys.argv[2])
size = w * h + 2 * ((w // 2) * (h // 2))
data = sys.stdin.buffer
while True:
    frame = data.read(size)
    if len(frame) < size:
        break
    print(hashlib.md5(frame).hexdigest())
' "$w" "$h" > "${s%.264}.md5"
}

if [ "${1:-}" = "--bench" ]; then
    out=${2:?OUTDIR}
    mkdir -p "$out"
    enc "$out/bench_640x480.264" 640x480 60 --profile baseline --ref 2 --partitions all --crf 23
    enc "$out/bench_1280x720.264" 1280x720 40 --profile baseline --ref 2 --partitions all --crf 23
    enc "$out/bench_1920x1080.264" 1920x1080 30 --profile baseline --ref 2 --partitions all --crf 23
    exit 0
fi

out=${1:-$here/../../tests/data/h264}
mkdir -p "$out"
cd "$out"
Q=176x144
enc ref1_qcif.264       $Q 12 --profile baseline --ref 1 --qp 28
enc ref4_qcif.264       $Q 12 --profile baseline --ref 4 --qp 28 --partitions all
enc slices_qcif.264     $Q 8  --profile baseline --ref 2 --slices 3 --qp 30
enc partitions_qcif.264 $Q 10 --profile baseline --ref 2 --partitions all --subme 7 --qp 24
enc deblock_qcif.264    $Q 8  --profile baseline --ref 2 --deblock 3:-3 --qp 34
FILTER=",fade=t=in:st=0:d=0.4" enc weightp_qcif.264 $Q 12 --profile main --ref 3 --weightp 2 --qp 26
enc intrarefresh_qcif.264 $Q 12 --profile baseline --ref 1 --intra-refresh --keyint 6 --qp 28
enc qp1_qcif.264        $Q 3  --profile baseline --ref 1 --qp 1
enc qp51_qcif.264       $Q 8  --profile baseline --ref 2 --qp 51
enc crop98x66.264       98x66 8 --profile baseline --ref 2 --qp 26
enc idr_every4_qcif.264 $Q 10 --profile baseline --ref 2 --keyint 4 --min-keyint 4 --qp 30
# Pictures one macroblock wide or high: every neighbour beside or above is missing.
for size in 16x16 16x64 32x16 16x32; do
    enc size$size.264   $size 10 --profile baseline --ref 2 --partitions all --qp 26
done
for s in *.264; do reference "$s"; done
ls -l "$out"
