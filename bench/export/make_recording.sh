#!/usr/bin/env bash
# Makes the benchmark's recording: 60 minutes of 1280 x 720 at 25 fps with speech, an IDR
# every second, into /tmp (not committed). About 40 minutes on one core (x264, one thread).
#   bench/export/make_recording.sh [OUT.av [SECONDS]]
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
out=${1:-/tmp/pelmar-export-bench/rec60_720p.av}
secs=${2:-3600}
mkdir -p "$(dirname "$out")"
exec "$here/tools/fixtures/make_recording.sh" "$out" 1280 720 "$secs" 25 25 30 "${PELMAR_FIXTURE_BUILD:-/tmp/pelmar-export-bench/build}"
