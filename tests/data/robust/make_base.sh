#!/usr/bin/env bash
# Makes robust_base.av, the short recording that the damaged-recordings suite damages
# at test time, with its manifest and the reference MD5 of each picture (Debian's
# ffmpeg as the oracle). 2 s of 320 x 240 at 25 fps, an IDR every 10 pictures (so that
# damage spoils short groups of pictures), one reference frame, speech counting 1, 2.
# Usage: tests/data/robust/make_base.sh [BUILD_DIR]   (default: build-fixtures)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../../tools/fixtures/lib.sh"
need_tools
build_writer "${1:-$repo_dir/build-fixtures}"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

make_video "$tmp/v.264" 320 240 25 2 1705000000 10 30 --no-progress --ref 1 2>/dev/null
make_speech "$tmp/s.wav" 2 1
"$avwrite" --video "$tmp/v.264" --wav "$tmp/s.wav" --start-us 1705000000000000 \
    -o "$here/robust_base.av" --manifest "$here/robust_base.manifest"
ref_md5 "$tmp/v.264" 320 240 "$here/robust_base.md5"
check_recording_video "$here/robust_base.av" "$here/robust_base.manifest" 320 240 "$here/robust_base.md5"
