#!/usr/bin/env python3
"""Draws the player's skin: every bitmap, PNG image and the icon, at the sizes the
dialog's layout expects. Run it after changing the art; the PNG files it writes are
committed and embedded into the program at build time (ui/skin/embed.cmake).

Shapes are signed distance fields with analytic anti-aliasing, so the script needs
nothing beyond the Python standard library."""
import math
import os
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

# Palette: a quiet dark navy, one cool accent.
TOP_BAR = (9, 13, 21)        # under the file-name and snapshot-tip labels
BOTTOM_BAR = (8, 13, 19)     # under the time label and both sliders
PANEL = (12, 17, 26)
FRAME = (24, 32, 46)
TRACK = (38, 47, 62)
ACCENT = (64, 156, 255)
ACCENT_HI = (120, 190, 255)
WHITE = (236, 241, 248)
MUTED = (150, 162, 180)


def clamp(v, lo=0.0, hi=1.0):
    return lo if v < lo else hi if v > hi else v


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(len(a)))


class Canvas:
    """RGBA float canvas; colours are 0..255, alpha 0..1."""

    def __init__(self, w, h, fill=(0, 0, 0), alpha=1.0):
        self.w, self.h = w, h
        self.px = [[fill[0], fill[1], fill[2], alpha] for _ in range(w * h)]

    def blend(self, x, y, rgb, a):
        if a <= 0.0 or x < 0 or y < 0 or x >= self.w or y >= self.h:
            return
        p = self.px[y * self.w + x]
        da = p[3]
        oa = a + da * (1.0 - a)
        if oa <= 0.0:
            return
        for i in range(3):
            p[i] = (rgb[i] * a + p[i] * da * (1.0 - a)) / oa
        p[3] = oa

    def shape(self, sdf, rgb, alpha=1.0, box=None, shade=None):
        """Fills where sdf(x, y) < 0 (pixel centres), anti-aliased over one pixel.
        shade(x, y) may return a colour per pixel instead of rgb."""
        x0, y0, x1, y1 = box if box else (0, 0, self.w, self.h)
        x0, y0 = max(0, int(x0)), max(0, int(y0))
        x1, y1 = min(self.w, int(math.ceil(x1))), min(self.h, int(math.ceil(y1)))
        for y in range(y0, y1):
            for x in range(x0, x1):
                d = sdf(x + 0.5, y + 0.5)
                cov = clamp(0.5 - d)
                if cov > 0.0:
                    self.blend(x, y, shade(x + 0.5, y + 0.5) if shade else rgb, cov * alpha)

    def save_png(self, name, with_alpha, folder=HERE):
        rows = bytearray()
        for y in range(self.h):
            rows.append(0)
            for x in range(self.w):
                p = self.px[y * self.w + x]
                c = [int(round(clamp(p[i], 0, 255))) for i in range(3)]
                if with_alpha:
                    rows += bytes(c + [int(round(clamp(p[3]) * 255))])
                else:
                    rows += bytes(c)

        def chunk(tag, data):
            return (struct.pack(">I", len(data)) + tag + data +
                    struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF))

        ihdr = struct.pack(">IIBBBBB", self.w, self.h, 8, 6 if with_alpha else 2, 0, 0, 0)
        data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) +
                chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


# ---- distance functions ------------------------------------------------------------

def rrect(cx, cy, hw, hh, r):
    def f(x, y):
        qx, qy = abs(x - cx) - hw + r, abs(y - cy) - hh + r
        return math.hypot(max(qx, 0), max(qy, 0)) + min(max(qx, qy), 0) - r
    return f


def circle(cx, cy, r):
    return lambda x, y: math.hypot(x - cx, y - cy) - r


def ring(cx, cy, r, half_width):
    return lambda x, y: abs(math.hypot(x - cx, y - cy) - r) - half_width


def segment(ax, ay, bx, by, half_width):
    def f(x, y):
        px, py, vx, vy = x - ax, y - ay, bx - ax, by - ay
        t = clamp((px * vx + py * vy) / (vx * vx + vy * vy or 1e-9))
        return math.hypot(px - vx * t, py - vy * t) - half_width
    return f


def polygon(pts):
    """Convex or concave polygon, exact distance."""
    def f(x, y):
        d = float("inf")
        inside = False
        n = len(pts)
        for i in range(n):
            ax, ay = pts[i]
            bx, by = pts[(i + 1) % n]
            vx, vy, px, py = bx - ax, by - ay, x - ax, y - ay
            t = clamp((px * vx + py * vy) / (vx * vx + vy * vy or 1e-9))
            d = min(d, math.hypot(px - vx * t, py - vy * t))
            if (ay > y) != (by > y) and x < ax + (y - ay) * (bx - ax) / (by - ay):
                inside = not inside
        return -d if inside else d
    return f


def rounded_triangle(cx, cy, size, r):
    """Play symbol pointing right, centred on its centroid, corners rounded by r."""
    h = size
    w = size * 0.92
    pts = [(cx - w / 3, cy - h / 2), (cx + 2 * w / 3, cy), (cx - w / 3, cy + h / 2)]
    # shrink by r, then grow by r
    ccx = sum(p[0] for p in pts) / 3
    ccy = sum(p[1] for p in pts) / 3
    k = 1 - r / (size * 0.3)
    inner = [(ccx + (p[0] - ccx) * k, ccy + (p[1] - ccy) * k) for p in pts]
    poly = polygon(inner)
    return lambda x, y: poly(x, y) - r


def union(*fs):
    return lambda x, y: min(f(x, y) for f in fs)


def subtract(a, b):
    return lambda x, y: max(a(x, y), -b(x, y))


# ---- stroke lettering (logo and the open button) -------------------------------

LETTERS = {
    "P": [[(0, 1), (0, 0), (0.62, 0), (0.86, 0.13), (0.9, 0.27), (0.86, 0.41), (0.62, 0.54), (0, 0.54)]],
    "E": [[(0.82, 0), (0, 0), (0, 1), (0.82, 1)], [(0, 0.5), (0.66, 0.5)]],
    "L": [[(0, 0), (0, 1), (0.78, 1)]],
    "M": [[(0, 1), (0, 0), (0.5, 0.7), (1, 0), (1, 1)]],
    "A": [[(0, 1), (0.5, 0), (1, 1)], [(0.21, 0.64), (0.79, 0.64)]],
    "R": [[(0, 1), (0, 0), (0.62, 0), (0.86, 0.13), (0.9, 0.27), (0.86, 0.41), (0.62, 0.54), (0, 0.54)],
          [(0.5, 0.54), (0.9, 1)]],
    "N": [[(0, 1), (0, 0), (0.9, 1), (0.9, 0)]],
    "O": "ring",
}
WIDTHS = {"M": 1.0, "A": 1.0, "O": 1.0, "N": 0.9, "P": 0.9, "R": 0.9, "E": 0.82, "L": 0.78}


def word(text, x, baseline, cap, stroke, spacing):
    """Returns the distance function of the word and its advance width."""
    fs = []
    pen = x
    for ch in text:
        w = WIDTHS[ch] * cap * 0.72
        top = baseline - cap
        if LETTERS[ch] == "ring":
            rx, ry = w / 2, cap / 2
            cx, cy = pen + rx, top + ry

            def f(px, py, cx=cx, cy=cy, rx=rx, ry=ry):
                # ellipse ring, approximate distance by scaling
                k = math.hypot((px - cx) / rx, (py - cy) / ry)
                return abs(k - 1) * min(rx, ry) - stroke
            fs.append(f)
        else:
            for line in LETTERS[ch]:
                for (ax, ay), (bx, by) in zip(line, line[1:]):
                    fs.append(segment(pen + ax * w / WIDTHS[ch], top + ay * cap,
                                      pen + bx * w / WIDTHS[ch], top + by * cap, stroke))
        pen += w + spacing
    return union(*fs), pen - spacing - x


# ---- the images ---------------------------------------------------------------

def background():
    W, H = 1080, 706
    c = Canvas(W, H, PANEL)
    for y in range(H):
        if y < 32:
            col = TOP_BAR
        elif y >= 640:
            col = BOTTOM_BAR
        else:
            t = (y - 32) / (640 - 32)
            col = mix((13, 18, 28), (10, 15, 23), t)
        for x in range(W):
            p = c.px[y * W + x]
            p[0], p[1], p[2] = col
    # hairlines under the title band and above the control band
    for x in range(W):
        c.blend(x, 32, (30, 40, 56), 1.0)
        c.blend(x, 33, (16, 22, 33), 1.0)
    # the video well: a soft shadow and a thin frame around 137,35 806x604
    vx, vy, vw, vh = 137, 35, 806, 604
    cx, cy = vx + vw / 2, vy + vh / 2
    shadow = rrect(cx, cy, vw / 2 + 2, vh / 2 + 2, 4)
    for y in range(vy - 14, vy + vh + 1):
        for x in range(vx - 14, vx + vw + 14):
            d = shadow(x + 0.5, y + 0.5)
            if 0 < d < 12 and y < 640:
                c.blend(x, y, (3, 5, 9), 0.35 * (1 - d / 12) ** 2)
    c.shape(subtract(rrect(cx, cy, vw / 2 + 1, vh / 2 + 1, 3), rrect(cx, cy, vw / 2, vh / 2, 2)),
            FRAME, box=(vx - 3, vy - 3, vx + vw + 3, vy + vh + 3))
    # a faint accent line at the very top
    for x in range(W):
        t = 1 - abs(x - W / 2) / (W / 2)
        c.blend(x, 0, ACCENT, 0.35 * t * t)
    c.save_png("bmp137_background.png", False)


def idle_picture():
    W, H = 806, 604
    c = Canvas(W, H, (0, 0, 0))
    cx, cy = W / 2, H * 0.36
    for y in range(H):
        for x in range(W):
            r = math.hypot((x - W / 2) / W, (y - H * 0.45) / H)
            t = clamp(1 - r * 1.6)
            p = c.px[y * W + x]
            p[0], p[1], p[2] = mix((7, 10, 16), (20, 28, 42), t * t)
    # emblem: a lens ring with a play mark, above the centred open button
    c.shape(ring(cx, cy, 58, 1.6), (52, 68, 92), box=(cx - 64, cy - 64, cx + 64, cy + 64))
    c.shape(ring(cx, cy, 46, 1.0), (34, 46, 64), box=(cx - 50, cy - 50, cx + 50, cy + 50))
    c.shape(rounded_triangle(cx + 3, cy, 40, 4), (58, 78, 108), box=(cx - 40, cy - 40, cx + 40, cy + 40))
    c.save_png("bmp130_idle.png", False)


def mark(c, x, y, s):
    """The product mark: an accent tile with a play triangle."""
    c.shape(rrect(x + s / 2, y + s / 2, s / 2, s / 2, s * 0.26), ACCENT,
            box=(x - 1, y - 1, x + s + 1, y + s + 1),
            shade=lambda px, py: mix(ACCENT_HI, ACCENT, clamp((py - y) / s)))
    c.shape(rounded_triangle(x + s * 0.53, y + s / 2, s * 0.46, s * 0.05), WHITE,
            box=(x, y, x + s, y + s))


def logo():
    c = Canvas(150, 32, TOP_BAR)
    mark(c, 8, 6, 20)
    f, _ = word("PELMAR", 38, 22.5, 13, 1.05, 3.2)
    c.shape(f, WHITE)
    c.save_png("bmp149_logo.png", False)


def volume_symbol():
    c = Canvas(19, 45, BOTTOM_BAR)
    cy = 22.5
    body = polygon([(2, cy - 3), (5.5, cy - 3), (10, cy - 7), (10, cy + 7), (5.5, cy + 3), (2, cy + 3)])
    c.shape(lambda x, y: body(x, y) - 0.4, MUTED)

    def arc(r):
        ringf = ring(10, cy, r, 0.75)
        return lambda x, y: max(ringf(x, y), -(x - 12.0))
    c.shape(arc(4.5), MUTED)
    c.shape(arc(7.5), MUTED, alpha=0.7)
    c.save_png("bmp165_volume.png", False)


def channel(name, w, h, track_h, active, inset=0.0):
    c = Canvas(w, h, BOTTOM_BAR)
    cy = h / 2
    r = track_h / 2
    if active:
        c.shape(rrect(w / 2 + inset / 2, cy, w / 2 - r * 0 - 1 - inset / 2, r, r), ACCENT,
                shade=lambda x, y: mix(ACCENT_HI, ACCENT, clamp(x / w)))
    else:
        c.shape(rrect(w / 2, cy, w / 2 - 1, r, r), TRACK)
    c.save_png(name, False)


def thumb(name, s, ring_w):
    # black is the transparent colour: the corners stay pure black, and nothing
    # inside the thumb may be pure black
    c = Canvas(s, s, (0, 0, 0))
    cx = cy = s / 2
    c.shape(circle(cx, cy, s / 2 - 0.6), ACCENT)
    c.shape(circle(cx, cy, s / 2 - 0.6 - ring_w), WHITE)
    for p in c.px:
        if 0 < p[0] + p[1] + p[2] < 3:
            p[2] = 3  # keep anti-aliased edge pixels out of the transparent colour
    c.save_png(name, False)


def button_face(s_w, s_h, symbol, style, hot):
    """A round control: 'primary' is a filled accent disc, 'plain' a quiet ring."""
    c = Canvas(s_w, s_h, (0, 0, 0), alpha=0.0)
    cx, cy = s_w / 2, s_h / 2
    r = 19.5
    if style == "primary":
        base = ACCENT_HI if hot else ACCENT
        c.shape(circle(cx, cy, r), base,
                shade=lambda x, y: mix(mix(base, WHITE, 0.18), base, clamp((y - cy + r) / (2 * r))))
        ink = WHITE
    else:
        # a tinted disc and an accent rim, so that the grey look reads as unavailable
        fill = (34, 56, 88) if hot else (18, 34, 58)
        c.shape(circle(cx, cy, r), fill)
        c.shape(ring(cx, cy, r - 0.7, 0.7), ACCENT_HI if hot else ACCENT, alpha=0.85)
        ink = WHITE
    c.shape(symbol(cx, cy), ink)
    return c


def sym_play(cx, cy):
    return rounded_triangle(cx + 1.5, cy, 16, 1.6)


def sym_pause(cx, cy):
    return union(rrect(cx - 4, cy, 2.2, 7.5, 1.0), rrect(cx + 4, cy, 2.2, 7.5, 1.0))


def sym_stop(cx, cy):
    return rrect(cx, cy, 6.5, 6.5, 1.8)


def sym_capture(cx, cy):
    # a camera: body with a hump, the lens cut out, a pupil inside
    body = rrect(cx, cy + 1.5, 10, 7, 2.2)
    hump = rrect(cx, cy - 5.5, 4, 2.5, 1.0)
    return union(subtract(union(body, hump), circle(cx, cy + 1.5, 5.2)), circle(cx, cy + 1.5, 2.8))


def sym_info(cx, cy):
    # an "i": the dot over a stem with a small foot
    return union(circle(cx, cy - 7, 2.3), rrect(cx, cy + 2.5, 2.0, 6.5, 0.9), rrect(cx, cy + 8.2, 4.5, 1.0, 0.6))


def buttons():
    for normal, alt, sym, style in [(133, 139, sym_play, "primary"), (132, 142, sym_pause, "plain"),
                                    (131, 143, sym_stop, "plain"), (156, 157, sym_capture, "plain"),
                                    (170, 171, sym_info, "plain")]:
        button_face(68, 46, sym, style, False).save_png(f"png{normal}.png", True)
        button_face(68, 46, sym, style, True).save_png(f"png{alt}.png", True)
    # minimise and close: glyphs only at rest, a soft tile behind them when hot
    for nid, aid, kind in [(135, 141, "min"), (134, 140, "close")]:
        for hot, rid in [(False, nid), (True, aid)]:
            c = Canvas(25, 25, (0, 0, 0), alpha=0.0)
            if hot:
                c.shape(rrect(12.5, 12.5, 12, 12, 4), (200, 52, 60) if kind == "close" else (40, 52, 70))
            ink = WHITE if hot else MUTED
            if kind == "min":
                c.shape(segment(7.5, 13, 17.5, 13, 0.8), ink)
            else:
                c.shape(union(segment(8, 8, 17, 17, 0.8), segment(17, 8, 8, 17, 0.8)), ink)
            c.save_png(f"png{rid}.png", True)
    # open: a pill with a folder and the word OPEN
    for hot, rid in [(False, 144), (True, 145)]:
        c = Canvas(115, 48, (0, 0, 0), alpha=0.0)
        base = ACCENT_HI if hot else ACCENT
        c.shape(rrect(57.5, 24, 53, 18, 18), base,
                shade=lambda x, y: mix(mix(base, WHITE, 0.15), base, clamp((y - 6) / 36)))
        folder = union(rrect(32, 25.5, 9, 6.5, 1.5), rrect(28, 18.5, 5, 2.5, 1.2))
        c.shape(folder, WHITE)
        c.shape(rrect(32, 27, 9, 5, 1.0), base, alpha=0.35)
        f, _ = word("OPEN", 48, 29.5, 11, 1.0, 3.0)
        c.shape(f, WHITE)
        c.save_png(f"png{rid}.png", True)


def icon():
    for s in (16, 32):
        c = Canvas(s, s, (0, 0, 0), alpha=0.0)
        mark(c, 0, 0, s)
        c.save_png(f"icon128_{s}.png", True)


DIST_ICONS = os.path.join(HERE, "..", "..", "dist", "icons")


def app_icon_svg():
    """The application icon as SVG: the same mark as mark(), in a 256-unit square."""
    s = 256.0
    r = s * 0.26
    size, rr = s * 0.46, s * 0.05
    cx, cy = s * 0.53, s / 2
    w = size * 0.92
    pts = [(cx - w / 3, cy - size / 2), (cx + 2 * w / 3, cy), (cx - w / 3, cy + size / 2)]
    ccx = sum(p[0] for p in pts) / 3
    ccy = sum(p[1] for p in pts) / 3
    k = 1 - rr / (size * 0.3)
    inner = " ".join(f"{ccx + (x - ccx) * k:.2f},{ccy + (y - ccy) * k:.2f}" for x, y in pts)
    hex_ = lambda c: "#%02x%02x%02x" % tuple(int(v) for v in c)
    # The rounded triangle is the inner triangle grown by rr: a round-joined stroke of 2 rr.
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
  <defs>
    <linearGradient id="tile" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="{hex_(ACCENT_HI)}"/>
      <stop offset="1" stop-color="{hex_(ACCENT)}"/>
    </linearGradient>
  </defs>
  <rect x="0" y="0" width="256" height="256" rx="{r:.2f}" ry="{r:.2f}" fill="url(#tile)"/>
  <polygon points="{inner}" fill="{hex_(WHITE)}" stroke="{hex_(WHITE)}"
           stroke-width="{2 * rr:.2f}" stroke-linejoin="round"/>
</svg>
"""


def app_icons():
    """The application's icons for the desktop (hicolor sizes and scalable), the same
    mark as the window icon."""
    os.makedirs(DIST_ICONS, exist_ok=True)
    for s in (16, 24, 32, 48, 64, 128, 256):
        c = Canvas(s, s, (0, 0, 0), alpha=0.0)
        mark(c, 0, 0, s)
        c.save_png(f"{s}.png", True, DIST_ICONS)
    with open(os.path.join(DIST_ICONS, "scalable.svg"), "w") as f:
        f.write(app_icon_svg())


def main():
    jobs = {"background": background, "idle": idle_picture, "logo": logo, "volume": volume_symbol,
            "sliders": lambda: (channel("bmp151_volume_channel.png", 87, 11, 3, False),
                                channel("bmp163_volume_active.png", 87, 11, 3, True),
                                thumb("bmp164_volume_thumb.png", 11, 2.2),
                                channel("bmp160_progress_channel.png", 970, 20, 4, False),
                                channel("bmp161_progress_active.png", 969, 20, 4, True),
                                thumb("bmp162_progress_thumb.png", 20, 3.5)),
            "buttons": buttons, "icon": icon, "app_icons": app_icons}
    for name in sys.argv[1:] or jobs:
        jobs[name]()


if __name__ == "__main__":
    main()
