#!/usr/bin/env python3
"""The player window's cost per second of playback, beside two peers, in one Xvfb.

For each recording and program: CPU seconds (user + system of the whole process) per
second of wall time while it plays, peak memory (VmHWM), and threads, after `--seconds`
of playback; median of `--runs`. Then start to first picture on screen, median of
`--starts` starts, timed by pelmar_first_picture (bench/ui/first_picture.cpp) the same
way for every program. Programs: the player as built (`--pelmar`), optionally a second
build for a before/after figure (`--before`), and, when installed, ffplay (`-threads 1`,
SDL's software renderer, the player's 806 x 604 video area) and mpv (`--vo=x11`, same
size); both peers are placed at the screen's corner, as the player is. Peers are only
run, never linked. Sound goes to SDL's dummy driver (the peers: none). Each player row
ends with its ratios to the peers, and a last block says which goals are met.

usage: bench/ui/window_bench.py [--pelmar build/bin/pelmar] [--before OTHER/bin/pelmar]
                                [--first-picture build/bench/ui/pelmar_first_picture]
                                [--runs 3] [--seconds 30] [--starts 5] FILE.av ...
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


# Where each program shows the video: the player's video area, the peers' whole window.
VIDEO_AREA = {"pelmar": (137, 35, 806, 604), "peer": (0, 0, 806, 604)}

# The player's goals on the software path, against the peers in the same run.
GOAL_CPU_RATIO, GOAL_START_MS, GOAL_PEAK_MIB, GOAL_THREADS = 0.6, 250.0, 80.0, 10


def first_picture_ms(tool, argv, env, rect):
    r = subprocess.run([tool, *map(str, rect), "--timeout-ms", "10000", "--", *argv], env=env,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out = r.stdout.strip()
    if r.returncode == 1:
        sys.exit(f"{tool}: {r.stderr.strip()}")
    return float(out) if r.returncode == 0 else None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--pelmar", default=os.path.join(ROOT, "build", "bin", "pelmar"))
    ap.add_argument("--before")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--starts", type=int, default=5)
    ap.add_argument("--first-picture", default=os.path.join(ROOT, "build", "bench", "ui", "pelmar_first_picture"))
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
                                                      "-x", "806", "-y", "604", "-left", "0", "-top", "0",
                                                      "-f", "h264", f],
                      {"SDL_RENDER_DRIVER": "software"}))
    if shutil.which("mpv"):
        progs.append(("mpv --vo=x11", lambda f: ["mpv", "--really-quiet", "--no-config", "--vo=x11", "--ao=null",
                                                 "--vd-lavc-threads=1", "--geometry=806x604+0+0",
                                                 "--demuxer-lavf-format=h264", "--no-audio", f], {}))
    if not os.access(a.first_picture, os.X_OK):
        sys.exit(f"no {a.first_picture}: build with -DPELMAR_BENCH=ON, or give --first-picture")
    print(f"{'recording':22} {'program':18} {'cpu s/s':>8} {'peak MiB':>9} {'threads':>8} {'start ms':>9} "
          f"{'cpu/ffplay':>11} {'cpu/mpv':>8}", flush=True)
    verdicts = []
    for f in a.files:
        results = {}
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
            rect = VIDEO_AREA["pelmar" if name.startswith("pelmar") else "peer"]
            starts = []
            for _ in range(a.starts):
                time.sleep(0.3)  # the previous window is gone from the screen
                starts.append(first_picture_ms(a.first_picture, argv(src), e, rect))
            shown = [s for s in starts if s is not None]
            results[name] = {"cpu": med("cpu_per_s"), "peak": med("peak_mib"), "threads": med("threads"),
                             "start": statistics.median(shown) if shown else None,
                             "missed": len(starts) - len(shown)}
        peers = {k: v for k, v in results.items() if not k.startswith("pelmar")}
        for name, r in results.items():
            ratios = ""
            if name.startswith("pelmar"):
                for peer in ("ffplay -threads 1", "mpv --vo=x11"):
                    p = peers.get(peer)
                    ratios += f" {r['cpu'] / p['cpu']:{11 if peer.startswith('ffplay') else 8}.2f}" if p and p["cpu"] > 0 \
                        else f" {'-':>{11 if peer.startswith('ffplay') else 8}}"
            start = f"{r['start']:9.0f}" if r["start"] is not None else f"{'none':>9}"
            if r["missed"]:
                start += f" ({r['missed']} of {a.starts} starts showed no picture in 10 s)"
            print(f"{os.path.basename(f):22} {name:18} {r['cpu']:8.3f} {r['peak']:9.1f} {r['threads']:8.0f} "
                  f"{start}{ratios}", flush=True)
        r = results["pelmar"]
        cpu_ok = all(r["cpu"] <= GOAL_CPU_RATIO * p["cpu"] for p in peers.values()) if peers else None
        verdicts.append((os.path.basename(f), [
            (f"cpu <= {GOAL_CPU_RATIO}x each peer", cpu_ok),
            (f"start <= {GOAL_START_MS:.0f} ms", r["start"] is not None and r["start"] <= GOAL_START_MS),
            (f"peak <= {GOAL_PEAK_MIB:.0f} MiB", r["peak"] <= GOAL_PEAK_MIB),
            (f"threads <= {GOAL_THREADS}", r["threads"] <= GOAL_THREADS)]))
    print("\ngoals for pelmar (after):")
    for f, checks in verdicts:
        print(f"  {f:22} " + "; ".join(f"{c}: {'n/a' if ok is None else 'met' if ok else 'MISSED'}"
                                       for c, ok in checks))

if __name__ == "__main__":
    main()
