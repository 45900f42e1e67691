#!/usr/bin/env bash
# Takes docs/screenshot.png: the player window playing the bundled sample, in Xvfb.
# Usage: tests/e2e/make_screenshot.sh [BUILD_DIR] [SECONDS_INTO_PLAYBACK]
# The sample is opened by its path relative to the repository, so that the title bar
# shows no folder of the machine the picture was taken on.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$repo/build}
at=${2:-6}
out=$repo/docs/screenshot.png
cd "$repo"
xvfb-run -a -s "-screen 0 1280x800x24" bash -c "
  openbox --sm-disable >/dev/null 2>&1 &
  sleep 0.5
  SDL_AUDIODRIVER=dummy '$build/bin/pelmar' samples/demo.av >/dev/null 2>&1 &
  pid=\$!
  sleep $at
  wid=\$(xdotool search --onlyvisible --name '^Pelmar\$' | head -1)
  xdotool mousemove 2000 2000
  import -window \"\$wid\" png:'$out'
  kill \$pid; wait \$pid || true
"
echo "wrote $out"
