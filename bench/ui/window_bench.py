#!/usr/bin/env python3
"""The player window's cost per second of playback, beside two peers, in one Xvfb.

For each recording and program: CPU seconds (user + system of the whole process) per
second of wall time while it plays, peak memory (VmHWM), and threads, after `--seconds`
of playback; median of `--runs`. Programs: the player as built (`--pelmar`), optionally
a second build for a before/after figure (`--before`), and, when installed, ffplay
(`-threads 1`, SDL's software renderer, the player's 806 x 604 video area) and mpv
(`--vo=x11`, same size). Peers are only run, never linked. Sound goes to SDL's dummy
driver (the peers: none).

usage: bench/ui/window_bench.py [--pelmar build/bin/pelmar] [--before OTHER/bin/pelmar]
                                [--runs 3] [--seconds 30] FILE.av ...
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
TICK = os.sysconf("SC_CLK_TCK")


def proc_figures(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / TICK  # utime, stime
    hwm = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                hwm = int(line.split()[1]) / 1024.0
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return cpu, hwm, threads


def run_once(argv, env, seconds):
    p = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    t0 = time.monotonic()
    # Start-up is left out of the rate: figures from 2 s in to 2 s + seconds.
    time.sleep(2.0)
    c0, _, _ = proc_figures(p.pid)
    t1 = time.monotonic()
    time.sleep(seconds)
    if p.poll() is not None:
        sys.exit(f"{argv[0]} ended early (exit {p.returncode}); is the recording long enough?")
    c1, hwm, threads = proc_figures(p.pid)
    t2 = time.monotonic()
    p.terminate()
    try:
        p.wait(5)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    return {"cpu_per_s": (c1 - c0) / (t2 - t1), "peak_mib": hwm, "threads": threads}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pelmar", default=os.path.join(ROOT, "build", "bin", "pelmar"))
    ap.add_argument("--before")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("files", nargs="+")
    a = ap.parse_args()
    env = dict(os.environ)
    env["SDL_AUDIODRIVER"] = "dummy"
    if "DISPLAY" not in env:
        sys.exit("run under Xvfb: xvfb-run -s '-screen 0 1920x1080x24' bench/ui/window_bench.py ...")
    progs = []
    if a.before:
        progs.append(("pelmar before", lambda f: [a.before, f], {}))
    progs.append(("pelmar", lambda f: [a.pelmar, f], {}))
    if shutil.which("ffplay"):
        progs.append(("ffplay -threads 1", lambda f: ["ffplay", "-loglevel", "quiet", "-threads", "1", "-an",
                                                      "-x", "806", "-y", "604", "-f", "h264", f],
                      {"SDL_RENDER_DRIVER": "software"}))
    if shutil.which("mpv"):
        progs.append(("mpv --vo=x11", lambda f: ["mpv", "--really-quiet", "--no-config", "--vo=x11", "--ao=null",
                                                 "--vd-lavc-threads=1", "--geometry=806x604",
                                                 "--demuxer-lavf-format=h264", "--no-audio", f], {}))
    print(f"{'recording':22} {'program':18} {'cpu s/s':>8} {'peak MiB':>9} {'threads':>8}")
    for f in a.files:
        for name, argv, extra in progs:
            e = dict(env, **extra)
            src = f
            if not name.startswith("pelmar"):
                src = f + ".264"  # the peers read the video stream of the recording
                if not os.path.exists(src):
                    subprocess.run([sys.executable, os.path.join(ROOT, "tools", "fixtures", "extract_video.py"),
                                    f, f[:-3] + ".manifest", src], check=True)
            runs = [run_once(argv(src), e, a.seconds) for _ in range(a.runs)]
            med = lambda k: statistics.median(r[k] for r in runs)
            print(f"{os.path.basename(f):22} {name:18} {med('cpu_per_s'):8.3f} {med('peak_mib'):9.1f} "
                  f"{med('threads'):8.0f}", flush=True)


if __name__ == "__main__":
    main()
