#!/usr/bin/env python3
"""Seek time, headless: from the seek request to the first picture at or after the
target handed to the renderer, as `pelmar-tool play` prints it ("SEEK T ms: X ms").

Seeks land at 5 %, 50 % and 95 % of a group of pictures, in groups 1 to 3 in turn (never
the first group, where playback starts); each share is run --runs times, one seek per
run made once the first picture is shown, and the median and worst are printed. With
--before a second tool (another build) is run the same way, for a before/after figure;
the two take turns run by run.

usage: bench/engine/seek_bench.py [--tool build/bin/pelmar-tool] [--before OTHER/bin/pelmar-tool]
                                  [--runs 50] KEYINT_S FILE.av [KEYINT_S FILE.av ...]
  e.g. seek_bench.py 2 /tmp/k2.av 4 /tmp/k4.av
Recordings (25 pictures a second, a key frame every KEYINT_S seconds, 20 s long):
  tools/fixtures/make_recording.sh /tmp/k2.av 1280 720 20 25 50
"""
import argparse
import os
import re
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SEEK_LINE = re.compile(r"^SEEK (\d+) ms: ([0-9.]+) ms$")
SHARES = (0.05, 0.50, 0.95)
GOAL_MEDIAN_MS, GOAL_WORST_MS = 30.0, 70.0  # at 2 s between key frames


def one_seek(tool, path, seek_ms):
    env = dict(os.environ, SDL_AUDIODRIVER="dummy", SDL_VIDEODRIVER="offscreen")
    p = subprocess.Popen([tool, "play", "--audio", "none", "--display", "none", "--seek-ms", str(seek_ms), path],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    took = None
    for line in p.stdout:
        m = SEEK_LINE.match(line.strip())
        if m:
            took = float(m.group(2))
            break
    p.terminate()
    p.communicate(timeout=20)
    if took is None:
        sys.exit(f"{tool}: no seek time for {path} at {seek_ms} ms")
    return took


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool", default=os.path.join(ROOT, "build", "bin", "pelmar-tool"))
    ap.add_argument("--before")
    ap.add_argument("--runs", type=int, default=50)
    ap.add_argument("pairs", nargs="+", metavar="KEYINT_S FILE.av")
    a = ap.parse_args()
    if len(a.pairs) % 2:
        ap.error("give KEYINT_S FILE.av pairs")
    tools = ([("before", a.before)] if a.before else []) + [("after" if a.before else "pelmar", a.tool)]
    print(f"{'recording':<14} {'key frames':>10} {'in group':>8} {'tool':>7} {'median ms':>10} {'worst ms':>9}")
    verdicts = []
    for k in range(0, len(a.pairs), 2):
        keyint_s, path = float(a.pairs[k]), a.pairs[k + 1]
        group_ms = int(keyint_s * 1000)
        for share in SHARES:
            # The tools take turns seek by seek, so that a load that comes and goes on a
            # shared machine falls on both alike.
            times = {name: [] for name, _ in tools}
            for r in range(a.runs):
                for name, tool in tools:
                    times[name].append(one_seek(tool, path, group_ms * (1 + r % 3) + int(group_ms * share)))
            for name, tool in tools:
                med, worst = statistics.median(times[name]), max(times[name])
                print(f"{os.path.basename(path):<14} {keyint_s:>9.0f}s {share * 100:>7.0f}% {name:>7} "
                      f"{med:>10.1f} {worst:>9.1f}", flush=True)
                if keyint_s == 2 and tool == a.tool:
                    verdicts.append((share, med <= GOAL_MEDIAN_MS and worst <= GOAL_WORST_MS))
    for share, ok in verdicts:
        print(f"goal at 2 s key frames, {share * 100:.0f}% in group (median <= {GOAL_MEDIAN_MS:.0f} ms, "
              f"worst <= {GOAL_WORST_MS:.0f} ms): {'met' if ok else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
