#!/bin/bash
# Streams of the peer benchmark, made with Debian's x264 CLI from a synthetic scene with a
# little sensor noise, at bit rates like those of recording devices: CAVLC, no B frames,
# no 8x8 transform, 2 reference frames, a key picture every 2 s, 300 pictures each.
#
#   make_streams.sh OUTDIR
set -euo pipefail
out=${1:?OUTDIR}
mkdir -p "$out"
frames=300

src() {  # WxH [extra lavfi filters]: y4m on stdout
    ffmpeg -loglevel error -f lavfi -i "testsrc2=size=$1:rate=25,noise=alls=4:allf=t${2:-}" \
        -frames:v "$frames" -pix_fmt yuv420p -f yuv4mpegpipe -
}
enc() {  # out size kbit/s extra-filters x264-options...
    local o=$1 size=$2 rate=$3 filt=$4
    shift 4
    [ -s "$o" ] && return 0
    src "$size" "$filt" | x264 --quiet --demuxer y4m --threads 4 --bframes 0 --no-cabac --no-8x8dct \
        --ref 2 --keyint 50 --bitrate "$rate" --vbv-maxrate "$rate" --vbv-bufsize "$rate" "$@" \
        -o "$o.tmp" - 2>/dev/null
    mv "$o.tmp" "$o"
}
enc "$out/cavlc_640x480.264" 640x480 768 "" --profile baseline
enc "$out/cavlc_1280x720.264" 1280x720 2048 "" --profile baseline
enc "$out/cavlc_1920x1080.264" 1920x1080 4096 "" --profile baseline
# Fades in and out every 4 s: explicit weighted prediction in a main-profile CAVLC stream.
enc "$out/weighted_1280x720.264" 1280x720 2048 ",fade=t=in:st=0:d=2,fade=t=out:st=4:d=2,loop=loop=-1:size=150" \
    --profile main --weightp 2
ls -l "$out"
