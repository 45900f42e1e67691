#!/bin/bash
# Makes the small CAVLC streams whose SPS carries a VUI (sample aspect ratio, sample range,
# matrix) with Debian's x264, from ffmpeg's testsrc2 picture (ffmpeg only makes the source).
#
#   make_vui_fixtures.sh [OUTDIR]      default: tests/data/h264 of this checkout
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
out=${1:-$here/../../tests/data/h264}
mkdir -p "$out"
cd "$out"

enc() {  # out size frames x264-options...
    local o=$1 size=$2 frames=$3
    shift 3
    ffmpeg -loglevel error -f lavfi -i "testsrc2=size=$size:rate=25" -frames:v "$frames" \
        -pix_fmt yuv420p -f yuv4mpegpipe - |
        x264 --quiet --demuxer y4m --threads 1 --bframes 0 --no-cabac --no-8x8dct --no-psy \
            --profile baseline --qp 20 "$@" -o "$o" - 2>/dev/null
}

# x264 takes the y4m header's A1:1 as a sample aspect ratio, so its streams carry a VUI
# unless the header says A0:0.
# Sample aspect ratio 16:11 from Table E-1 (aspect_ratio_idc 4), BT.601 limited range.
enc vui_sar16x11_qcif.264 176x144 3 --sar 16:11
# An Extended_SAR (aspect_ratio_idc 255) of 5:4 with the 4:3 camera size 352 x 288.
enc vui_sar5x4_cif.264 352x288 2 --sar 5:4
# Full-range BT.709 (video_full_range_flag 1, matrix_coefficients 1); the source picture
# is scaled to the full range first so that the samples use it.
ffmpeg -loglevel error -f lavfi -i "testsrc2=size=176x144:rate=25" -frames:v 3 \
    -vf "scale=out_range=full:out_color_matrix=bt709" -pix_fmt yuvj420p -strict -1 \
    -f yuv4mpegpipe - 2>/dev/null |
    x264 --quiet --demuxer y4m --threads 1 --bframes 0 --no-cabac --no-8x8dct --no-psy \
        --profile baseline --qp 20 --input-range pc --range pc --colormatrix bt709 \
        --colorprim bt709 --transfer bt709 -o vui_pc709_qcif.264 - 2>/dev/null
# The 4:3 camera size 352 x 288 with no aspect ratio information: the source's y4m
# header says A0:0 (unknown), where it otherwise says A1:1, which x264 would write.
ffmpeg -loglevel error -f lavfi -i "testsrc2=size=352x288:rate=25" -frames:v 2 -pix_fmt yuv420p \
    -f yuv4mpegpipe - | sed '1s/ A1:1 / A0:0 /' |
    x264 --quiet --demuxer y4m --threads 1 --bframes 0 --no-cabac --no-8x8dct --no-psy \
        --profile baseline --qp 20 -o nosar_cif.264 - 2>/dev/null
