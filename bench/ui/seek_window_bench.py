#!/usr/bin/env python3
"""Seek time in the player window, beside mpv's exact seeks, in one Xvfb.

The player: `pelmar FILE.av` is started, paused with its pause button, and then its
progress slider is clicked at the target; pelmar_screen_change (bench/ui/screen_change.cpp)
times from the button's release to the new picture in the video area. A seek while
paused shows the target's picture and stays paused, so each change on screen is the
seek's. mpv, when installed (only run, never linked): `mpv --pause --hr-seek=yes` on an
MP4 of the same video, driven through --input-ipc-server; from sending
["seek", T, "absolute+exact"] to its playback-restart event.

Seeks land at 5 %, 50 % and 95 % of a group of pictures in groups 1 to 3, forward in one
round per start of the window; median and worst of --runs (rounded up to whole rounds) each. --before times a second build of the player the same way.

usage: xvfb-run -s '-screen 0 1280x800x24' bench/ui/seek_window_bench.py
           [--pelmar build/bin/pelmar] [--before OTHER/bin/pelmar] [--runs 50]
           KEYINT_S FILE.av [KEYINT_S FILE.av ...]
"""
import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SHARES = (0.05, 0.50, 0.95)

# The dialog's layout: the video area, the pause button and the progress slider (whose
# thumb is 20 pixels wide: its centre runs from 10 to width - 10).
VIDEO = (137, 35, 806, 604)
PAUSE = (385 + 34, 660 + 23)
SLIDER_X, SLIDER_Y, SLIDER_W, THUMB = 50, 640, 970, 20


def rounds(keyint_s, runs):
    """Rounds of (share, target) pairs, each round forward only: groups 1 to 3 with the
    three shares in each. The window starts afresh for every round, because a seek back
    while paused is much slower and is not what is measured here."""
    group_ms = int(keyint_s * 1000)
    one = [(share, group_ms * g + int(group_ms * share)) for g in (1, 2, 3) for share in SHARES]
    return [one] * max(1, (runs + 2) // 3)


def window_origin(pid):
    for _ in range(100):
        r = subprocess.run(["xdotool", "search", "--pid", str(pid), "--name", "Pelmar"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        ids = r.stdout.split()
        if ids:
            g = subprocess.run(["xdotool", "getwindowgeometry", "--shell", ids[-1]],
                               stdout=subprocess.PIPE, text=True).stdout
            vals = dict(line.split("=", 1) for line in g.split() if "=" in line)
            return int(vals["X"]), int(vals["Y"])
        time.sleep(0.1)
    sys.exit("no player window")


def pelmar_seeks(pelmar, change_tool, path, duration_ms, plan):
    out = {share: [] for share in SHARES}
    for one in plan:
        for share, took in pelmar_round(pelmar, change_tool, path, duration_ms, one):
            out[share].append(took)
    return out


def pelmar_round(pelmar, change_tool, path, duration_ms, one):
    env = dict(os.environ, SDL_AUDIODRIVER="dummy")
    p = subprocess.Popen([pelmar, path], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        ox, oy = window_origin(p.pid)
        time.sleep(1.5)  # playing
        subprocess.run(["xdotool", "mousemove", str(ox + PAUSE[0]), str(oy + PAUSE[1]), "click", "1"], check=True)
        time.sleep(0.5)
        out = []
        for share, t in one:
            x = ox + SLIDER_X + THUMB // 2 + round(t / duration_ms * (SLIDER_W - THUMB))
            r = subprocess.run([change_tool, str(ox + VIDEO[0]), str(oy + VIDEO[1]), str(VIDEO[2]), str(VIDEO[3]),
                                str(x), str(oy + SLIDER_Y + 10)], stdout=subprocess.PIPE, text=True)
            # A seek that shows nothing within the time-out is counted as missed.
            out.append((share, float(r.stdout) if r.returncode == 0 else None))
            time.sleep(0.6)  # apart from a double click
        return out
    finally:
        p.terminate()
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def mp4_of(path):
    mp4 = path[:-3] + ".mp4"
    if not os.path.exists(mp4):
        h264 = path[:-3] + ".264"
        subprocess.run([sys.executable, os.path.join(ROOT, "tools", "fixtures", "extract_video.py"), path,
                        path[:-3] + ".manifest", h264], check=True)
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-r", "25", "-i", h264, "-c", "copy", mp4], check=True)
    return mp4


def mpv_seeks(path, plan):
    sock_dir = tempfile.mkdtemp()
    sock_path = os.path.join(sock_dir, "mpv.sock")
    p = subprocess.Popen(["mpv", "--no-config", "--really-quiet", "--vo=x11", "--no-audio", "--pause",
                          "--hr-seek=yes", "--geometry=806x604+0+0", f"--input-ipc-server={sock_path}", mp4_of(path)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            if os.path.exists(sock_path):
                break
            time.sleep(0.1)
        s = socket.socket(socket.AF_UNIX)
        s.connect(sock_path)
        f = s.makefile("rwb", buffering=0)
        time.sleep(1.0)  # the first picture is up
        out = {share: [] for share in SHARES}
        for one in plan:
            for share, t in one:
                t0 = time.monotonic()
                f.write((json.dumps({"command": ["seek", t / 1000.0, "absolute+exact"]}) + "\n").encode())
                while True:
                    line = f.readline()
                    if not line:
                        sys.exit("mpv ended")
                    if json.loads(line).get("event") == "playback-restart":
                        break
                out[share].append((time.monotonic() - t0) * 1000.0)
                time.sleep(0.25)
        s.close()
        return out
    finally:
        p.terminate()
        p.wait()
        shutil.rmtree(sock_dir, ignore_errors=True)


def duration_of(path):
    r = subprocess.run([os.path.join(ROOT, "build", "bin", "pelmar-tool"), "probe", "--json", path],
                       stdout=subprocess.PIPE, text=True, check=True)
    return json.loads(r.stdout)["duration_us"] / 1000.0


def main():
    ap = argparse.ArgumentParser(usage=__doc__)
    ap.add_argument("--pelmar", default=os.path.join(ROOT, "build", "bin", "pelmar"))
    ap.add_argument("--before")
    ap.add_argument("--runs", type=int, default=50)
    ap.add_argument("--screen-change", default=os.path.join(ROOT, "build", "bench", "ui", "pelmar_screen_change"))
    ap.add_argument("pairs", nargs="+", metavar="KEYINT_S FILE.av")
    a = ap.parse_args()
    if len(a.pairs) % 2:
        ap.error("give KEYINT_S FILE.av pairs")
    if "DISPLAY" not in os.environ:
        sys.exit(__doc__)
    progs = ([("pelmar before", a.before)] if a.before else []) + [("pelmar", a.pelmar)]
    have_mpv = shutil.which("mpv") is not None
    print(f"{'recording':<14} {'key frames':>10} {'in group':>8} {'program':>14} {'median ms':>10} {'worst ms':>9}")
    for k in range(0, len(a.pairs), 2):
        keyint_s, path = float(a.pairs[k]), a.pairs[k + 1]
        plan = rounds(keyint_s, a.runs)
        results = {name: pelmar_seeks(prog, a.screen_change, path, duration_of(path), plan) for name, prog in progs}
        if have_mpv:
            results["mpv exact"] = mpv_seeks(path, plan)
        for share in SHARES:
            for name, r in results.items():
                shown = [t for t in r[share] if t is not None]
                missed = len(r[share]) - len(shown)
                figures = f"{statistics.median(shown):>10.1f} {max(shown):>9.1f}" if shown else f"{'none':>10} {'-':>9}"
                print(f"{os.path.basename(path):<14} {keyint_s:>9.0f}s {share * 100:>7.0f}% {name:>14} {figures}"
                      + (f"  ({missed} of {len(r[share])} showed no new picture in 5 s)" if missed else ""), flush=True)
            shown = {n: [t for t in r[share] if t is not None] for n, r in results.items()}
            if have_mpv and shown["pelmar"] and shown["mpv exact"]:
                ok = statistics.median(shown["pelmar"]) < statistics.median(shown["mpv exact"])
                print(f"goal: median below mpv's exact seek: {'met' if ok else 'NOT met'}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
