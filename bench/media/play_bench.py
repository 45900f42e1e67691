#!/usr/bin/env python3
"""Whole-program playback figures for `pelmar-tool play`.

For each recording: wall time against its duration, CPU seconds per second of
playback (user + system of the whole process), peak memory, and the A/V offset of the
shown pictures, median of several runs.

usage: bench/media/play_bench.py [--tool build/bin/pelmar-tool] [--runs 3] [FILE.av ...]
"""
import argparse
import os
import re
import resource
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))


def play(tool, path, audio, env):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    proc = subprocess.run([tool, "play", "--audio", audio, "--display", "none", path],
                          capture_output=True, text=True, env=env)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if proc.returncode != 0:
        sys.exit(f"play failed ({proc.returncode}): {path}\n{proc.stdout}{proc.stderr}")
    out = proc.stdout
    m = re.search(r"played ([\d.]+) s of ([\d.]+) s", out)
    wall, duration = float(m.group(1)), float(m.group(2))
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    av = re.search(r"median (-?[\d.]+) ms, worst ([\d.]+) ms", out)
    shown = int(re.search(r"pictures shown (\d+)", out).group(1))
    return {
        "wall": wall, "duration": duration, "cpu_per_s": cpu / max(duration, 1e-9),
        "peak_mib": after.ru_maxrss / 1024.0, "shown": shown,
        "av_median": float(av.group(1)) if av else None, "av_worst": float(av.group(2)) if av else None,
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", default=os.path.join(ROOT, "build", "bin", "pelmar-tool"))
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--audio", default="none,device")
    ap.add_argument("files", nargs="*")
    a = ap.parse_args()
    files = a.files or [os.path.join(ROOT, "samples", "demo.av"),
                        os.path.join(ROOT, "tests", "data", "av", "clean_640x480.av"),
                        os.path.join(ROOT, "tests", "data", "av", "clean_1280x720.av")]
    env = dict(os.environ)
    env.setdefault("SDL_AUDIODRIVER", "dummy")
    print(f"{'recording':28} {'audio':6} {'wall/dur s':>13} {'cpu s/s':>8} {'peak MiB':>8} "
          f"{'A/V med ms':>10} {'A/V worst':>9} {'shown':>6}")
    for f in files:
        for audio in a.audio.split(","):
            runs = [play(a.tool, f, audio, env) for _ in range(a.runs)]
            med = lambda k: statistics.median(r[k] for r in runs if r[k] is not None) \
                if any(r[k] is not None for r in runs) else float("nan")
            # Peak memory is per process; the children's maximum is what ru_maxrss keeps.
            print(f"{os.path.basename(f):28} {audio:6} {med('wall'):6.2f}/{runs[0]['duration']:<6.2f} "
                  f"{med('cpu_per_s'):8.3f} {max(r['peak_mib'] for r in runs):8.1f} "
                  f"{med('av_median'):10.1f} {med('av_worst'):9.1f} {runs[0]['shown']:6d}")


if __name__ == "__main__":
    main()
