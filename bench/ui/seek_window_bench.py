#!/usr/bin/env python3
"""Seek time in the player window while it plays, beside mpv's exact seeks, in one Xvfb.

Both players play the same pictures (1280 x 720, 25 a second, 20 s, a key frame every
KEYINT_S seconds) in an 806 x 604 video area, and are seeked while they play; each seek
is timed from its request to the seek's own picture on screen. The pictures carry their
frame number as a code of bars in their top tenth, which pelmar_screen_change
(bench/ui/screen_change.cpp) reads off the screen, so the pictures that keep changing
while playing are told apart from the target's (the first at or after the target, or
one frame either side of it, for the slider's pixel steps).

- The player: `pelmar FILE.av` plays; its progress slider is clicked at the target
  through XTest, timed from the button's release.
- mpv (only run, never linked): `mpv --hr-seek=yes --vo=x11` plays an MP4 of the same
  stream; ["seek", T, "absolute+exact"] goes through --input-ipc-server, timed from
  the write. Its own figure is printed too: the reply to that command, then the
  playback-restart event that follows the reply (an event before the reply belongs
  to an earlier command).

Seeks land at 5 %, 50 % and 95 % of a group of pictures, --runs of each, in groups that
lie at least 3 s from the last target, so that playing on never reaches a target
within the time-out. --before times a second build of the player in the same run; the
programs take turns, a dozen seeks at a time.
The recordings are made once into --dir (ffmpeg draws, x264 encodes, pelmar-avwrite
writes; sox makes a tone for the sound).

usage: xvfb-run -a -s '-screen 0 1920x1080x24' bench/ui/seek_window_bench.py
           [--pelmar build/bin/pelmar] [--before OTHER/bin/pelmar] [--runs 24]
           [--dir /tmp/pelmar-seek-window] KEYINT_S [KEYINT_S ...]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SHARES = (0.05, 0.50, 0.95)
WIDTH, HEIGHT, FPS, SECONDS = 1280, 720, 25, 20
BITS = 10  # frame-number bars; 1024 frames > 20 s at 25 a second
FRAME_MS = 1000.0 / FPS
TIMEOUT_MS = 2000
MIN_JUMP_MS = 3000  # from the last target: playing on cannot reach the next within the time-out
SPACING_S = 0.6     # playing between seeks, as a person seeks
CHUNK = 12          # seeks in one start of a program
PLAYING_S = 1.5     # playing before the first seek of a start
PLAYING_MS = PLAYING_S * 1000

# The dialog's layout: the video area and the progress slider (whose thumb is 20
# pixels wide: its centre runs from 10 to width - 10).
VIDEO = (137, 35, 806, 604)
SLIDER_X, SLIDER_Y, SLIDER_W, THUMB = 50, 640, 970, 20


def make_recording(out_dir, keyint_s):
    """bars_kK.av and bars_kK.mp4: one H.264 stream, in the recording and in MP4."""
    base = os.path.join(out_dir, f"bars_k{keyint_s:g}")
    if os.path.exists(base + ".av") and os.path.exists(base + ".mp4"):
        return base + ".av", base + ".mp4"
    os.makedirs(out_dir, exist_ok=True)
    vf = ["drawbox=x=0:y=0:w=iw:h=ih/10:color=black:t=fill"]
    for k in range(BITS):
        vf.append(f"drawbox=x=iw*{k}/{BITS}+4:y=0:w=iw/{BITS}-8:h=ih/10:color=white:t=fill:"
                  f"enable='gt(bitand(n\\,{1 << k})\\,0)'")
    keyint = int(round(keyint_s * FPS))
    h264, wav = base + ".264", base + ".wav"
    draw = subprocess.Popen(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                             f"testsrc2=size={WIDTH}x{HEIGHT}:rate={FPS}:duration={SECONDS}", "-vf", ",".join(vf),
                             "-f", "rawvideo", "-pix_fmt", "yuv420p", "-"], stdout=subprocess.PIPE)
    subprocess.run(["x264", "--quiet", "--demuxer", "raw", "--input-res", f"{WIDTH}x{HEIGHT}", "--fps", str(FPS),
                    "--profile", "baseline", "--keyint", str(keyint), "--min-keyint", str(keyint), "--no-scenecut",
                    "--threads", "1", "--crf", "30", "--ref", "2", "-o", h264, "-"],
                   stdin=draw.stdout, stderr=subprocess.DEVNULL, check=True)
    draw.stdout.close()
    if draw.wait() != 0:
        sys.exit("ffmpeg could not draw the pictures")
    subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16", wav, "synth", str(SECONDS), "sine", "440",
                    "vol", "0.3"], check=True)
    subprocess.run([os.path.join(ROOT, "build", "bin", "pelmar-avwrite"), "--video", h264, "--wav", wav, "--fps",
                    str(FPS), "-o", base + ".av"], stdout=subprocess.DEVNULL, check=True)
    subprocess.run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-r", str(FPS), "-i", h264,
                    "-c", "copy", base + ".mp4"], check=True)
    return base + ".av", base + ".mp4"


def plan(keyint_s, runs):
    """(share, target ms) in the order made: the shares in turn, each target in a group
    at least MIN_JUMP_MS from the one before (or from where a program started afresh
    plays), groups used evenly, never the first group nor the last (the end is near)."""
    group_ms = keyint_s * 1000.0
    groups = list(range(1, int(SECONDS // keyint_s) - 1))
    if not groups:
        sys.exit(f"no group to seek into at {keyint_s:g} s between key frames")
    used = {g: 0 for g in groups}
    out, last = [], None
    for i in range(runs * len(SHARES)):
        share = SHARES[i % len(SHARES)]
        if i % CHUNK == 0:
            last = PLAYING_MS  # a program started afresh plays there
        at = {g: group_ms * g + group_ms * share for g in groups}
        far = [g for g in groups if last is None or abs(at[g] - last) >= MIN_JUMP_MS]
        if not far:
            sys.exit(f"groups of {keyint_s:g} s in {SECONDS} s leave no jump of {MIN_JUMP_MS} ms")
        g = min(far, key=lambda g: (used[g], -abs(at[g] - last) if last is not None else g))
        used[g] += 1
        last = at[g]
        out.append((share, int(at[g])))
    return out


def picture_rect(x, y, w, h):
    """Where a 16:9 picture lies letterboxed in an area (both players keep the aspect)."""
    ph = round(w * HEIGHT / WIDTH)
    if ph <= h:
        return x, y + (h - ph) // 2, w, ph
    pw = round(h * WIDTH / HEIGHT)
    return x + (w - pw) // 2, y, pw, h


def frames_of(target_ms):
    """The frame numbers that end a seek to target_ms: the first at or after it, one
    either side (the slider's pixel steps), and the rest of a 1 s window."""
    first = int(-(-target_ms // FRAME_MS))
    return max(0, first - 1), first + FPS - 1


def window_of(pid, name=None, size=None):
    """The window's place and size; with size, once it has that size (a window may be
    mapped small and resized to its geometry afterwards)."""
    for _ in range(100):
        cmd = ["xdotool", "search", "--pid", str(pid)] + (["--name", name] if name else [])
        ids = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.split()
        for wid in reversed(ids):
            g = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid],
                               stdout=subprocess.PIPE, text=True).stdout
            vals = dict(line.split("=", 1) for line in g.split() if "=" in line)
            got = (int(vals.get("WIDTH", 0)), int(vals.get("HEIGHT", 0)))
            if (size is None and got[0] > 100) or got == size:
                return int(vals["X"]), int(vals["Y"]), int(vals["WIDTH"]), int(vals["HEIGHT"])
        time.sleep(0.1)
    sys.exit(f"no window of process {pid}")


def stop(p):
    p.terminate()
    try:
        p.wait(5)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def pelmar_seeks(pelmar, change_tool, path, duration_ms, seeks):
    env = dict(os.environ, SDL_AUDIODRIVER="dummy")
    p = subprocess.Popen([pelmar, path], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    out = {share: [] for share in SHARES}
    try:
        ox, oy, _, _ = window_of(p.pid, "Pelmar")
        time.sleep(PLAYING_S)
        rect = picture_rect(ox + VIDEO[0], oy + VIDEO[1], VIDEO[2], VIDEO[3])
        for share, t in seeks:
            lo, hi = frames_of(t)
            x = ox + SLIDER_X + THUMB // 2 + round(t / duration_ms * (SLIDER_W - THUMB))
            r = subprocess.run([change_tool, *map(str, rect), str(lo), str(hi), "--click", str(x),
                                str(oy + SLIDER_Y + 10), "--timeout-ms", str(TIMEOUT_MS)],
                               stdout=subprocess.PIPE, text=True)
            out[share].append(float(r.stdout.split()[0]) if r.returncode == 0 else None)
            time.sleep(SPACING_S)
    finally:
        stop(p)
    return out


def mpv_seeks(change_tool, mp4, seeks):
    sock_dir = tempfile.mkdtemp()
    sock_path = os.path.join(sock_dir, "mpv.sock")
    p = subprocess.Popen(["mpv", "--no-config", "--really-quiet", "--vo=x11", "--no-audio", "--hr-seek=yes",
                          "--keep-open=yes", f"--geometry={VIDEO[2]}x{VIDEO[3]}+0+0",
                          f"--input-ipc-server={sock_path}", mp4],
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    out = {share: [] for share in SHARES}
    own = {share: [] for share in SHARES}
    try:
        for _ in range(100):
            if os.path.exists(sock_path):
                break
            time.sleep(0.1)
        time.sleep(PLAYING_S)
        x, y, w, h = window_of(p.pid, size=(VIDEO[2], VIDEO[3]))
        rect = picture_rect(x, y, w, h)
        for i, (share, t) in enumerate(seeks):
            lo, hi = frames_of(t)
            line = json.dumps({"command": ["seek", t / 1000.0, "absolute+exact"], "request_id": i + 1})
            r = subprocess.run([change_tool, *map(str, rect), str(lo), str(hi), "--ipc", sock_path, line,
                                "--timeout-ms", str(TIMEOUT_MS)], stdout=subprocess.PIPE, text=True)
            f = r.stdout.split()
            out[share].append(float(f[0]) if r.returncode == 0 else None)
            own[share].append(float(f[3]) if r.returncode == 0 and float(f[3]) >= 0 else None)
            time.sleep(SPACING_S)
    finally:
        stop(p)
        shutil.rmtree(sock_dir, ignore_errors=True)
    return out, own


def duration_of(path):
    r = subprocess.run([os.path.join(ROOT, "build", "bin", "pelmar-tool"), "probe", "--json", path],
                       stdout=subprocess.PIPE, text=True, check=True)
    return json.loads(r.stdout)["duration_us"] / 1000.0


def figures(times):
    shown = [t for t in times if t is not None]
    missed = len(times) - len(shown)
    text = f"{statistics.median(shown):>10.1f} {max(shown):>9.1f}" if shown else f"{'none':>10} {'-':>9}"
    if missed:
        text += f"  ({missed} of {len(times)} showed no target picture in {TIMEOUT_MS} ms)"
    return text, (statistics.median(shown) if shown else None)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--pelmar", default=os.path.join(ROOT, "build", "bin", "pelmar"))
    ap.add_argument("--before")
    ap.add_argument("--runs", type=int, default=24)
    ap.add_argument("--dir", default=os.path.join(tempfile.gettempdir(), "pelmar-seek-window"))
    ap.add_argument("--screen-change", default=os.path.join(ROOT, "build", "bench", "ui", "pelmar_screen_change"))
    ap.add_argument("keyints", nargs="+", type=float, metavar="KEYINT_S")
    a = ap.parse_args()
    if "DISPLAY" not in os.environ:
        sys.exit(__doc__)
    progs = ([("pelmar before", a.before)] if a.before else []) + [("pelmar", a.pelmar)]
    have_mpv = shutil.which("mpv") is not None
    if not have_mpv:
        print("mpv is not installed: the player alone is timed", flush=True)
    print(f"{'key frames':>10} {'in group':>8} {'program':>18} {'median ms':>10} {'worst ms':>9}")
    for keyint_s in a.keyints:
        path, mp4 = make_recording(a.dir, keyint_s)
        seeks = plan(keyint_s, a.runs)
        duration_ms = duration_of(path)
        names = [name for name, _ in progs] + (["mpv exact", "mpv restart event"] if have_mpv else [])
        results = {name: {share: [] for share in SHARES} for name in names}
        # The programs take turns, CHUNK seeks at a time, so that a load that comes and
        # goes on a shared machine falls on all of them alike.
        for c in range(0, len(seeks), CHUNK):
            part = seeks[c:c + CHUNK]
            got = [(name, pelmar_seeks(prog, a.screen_change, path, duration_ms, part)) for name, prog in progs]
            if have_mpv:
                on_screen, event = mpv_seeks(a.screen_change, mp4, part)
                got += [("mpv exact", on_screen), ("mpv restart event", event)]
            for name, r in got:
                for share in SHARES:
                    results[name][share] += r[share]
        for share in SHARES:
            medians = {}
            for name, r in results.items():
                text, medians[name] = figures(r[share])
                print(f"{keyint_s:>9g}s {share * 100:>7.0f}% {name:>18} {text}", flush=True)
            if have_mpv and medians.get("pelmar") is not None and medians.get("mpv exact") is not None:
                ok = medians["pelmar"] < medians["mpv exact"]
                print(f"goal: median on screen below mpv's exact seek: {'met' if ok else 'NOT met'} "
                      f"({medians['pelmar'] / medians['mpv exact']:.2f} of mpv's)", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
