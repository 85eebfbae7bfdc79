#!/usr/bin/python3
"""Draws the launcher's artwork: the window frame, logo, buttons, window
icons, an unused landscape background and the application icon.

usage: /usr/bin/python3 tools/artwork/generate.py [repo root]

Needs Debian's python3-pil, python3-numpy and fonts-cardo. The output is
deterministic, so regenerating leaves git clean unless the drawing changed.
"""

import os
import struct
import sys
import zlib

import numpy as np
from PIL import Image

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from draw import (BRONZE, DARK_BRONZE, GOLD, Canvas, blur, coords, coverage,  # noqa: E402
                  erode_height, fbm, hexrgb, metal, ramp, sd_circle, sd_diamond,
                  sd_polygon, sd_rrect, sd_segment, smoothstep, text_mask,
                  value_noise, white_noise)

FONT_BOLD = '/usr/share/fonts/truetype/cardo/Cardob101.ttf'


# ------------------------------------------------------------------ output

def png_bytes(rgba):
    """8-bit RGBA, non-interlaced, no ancillary chunks."""
    h, w, _ = rgba.shape

    def chunk(kind, data):
        return (struct.pack('>I', len(data)) + kind + data
                + struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff))

    raw = b''.join(b'\x00' + rgba[y].tobytes() for y in range(h))
    return (b'\x89PNG\r\n\x1a\n'
            + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(raw, 9))
            + chunk(b'IEND', b''))


def ico_bytes(images):
    """images: {size: rgba uint8 array}. 256 is stored as PNG, the rest as
    32-bpp BMP DIBs with an AND mask, which every Windows loader reads."""
    sizes = sorted(images)
    blobs = []
    for s in sizes:
        rgba = images[s]
        if s >= 256:
            blobs.append(png_bytes(rgba))
            continue
        bgra = rgba[::-1, :, [2, 1, 0, 3]]  # bottom-up rows, BGRA
        stride = ((s + 31) // 32) * 4
        mask = bytearray()
        for y in range(s - 1, -1, -1):
            row = bytearray(stride)
            for x in range(s):
                if rgba[y, x, 3] == 0:
                    row[x // 8] |= 0x80 >> (x % 8)
            mask += row
        header = struct.pack('<IiiHHIIiiII', 40, s, 2 * s, 1, 32, 0,
                             s * s * 4 + len(mask), 0, 0, 0, 0)
        blobs.append(header + bgra.tobytes() + bytes(mask))
    out = struct.pack('<HHH', 0, 1, len(sizes))
    offset = 6 + 16 * len(sizes)
    for s, blob in zip(sizes, blobs):
        b = 0 if s >= 256 else s
        out += struct.pack('<BBBBHHII', b, b, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
    return out + b''.join(blobs)


# ------------------------------------------------------------ window frame

FRAME_W, FRAME_H = 1272, 879
FRAME_TOP, FRAME_SIDE, FRAME_BOTTOM, FRAME_R = 34, 8, 8, 46
BORDER = 30


def gem(c, x, y, cx, cy, r, color, clip=1.0):
    """A round cabochon with a gold bezel."""
    d = sd_circle(x, y, cx, cy, r)
    bez = sd_circle(x, y, cx, cy, r + 3.5)
    hb = np.clip(-bez / 3.5, 0, 1)
    c.over(metal(np.sqrt(hb) * 3, 1.2, GOLD, spec=0.6), coverage(bez) * clip)
    rr = np.clip(1 - ((x - cx) ** 2 + (y - cy) ** 2) / (r * r), 0, 1)
    dome = np.sqrt(rr) * r * 0.8
    base = hexrgb(color)
    lit = metal(dome, 1.0, [(0, '#000000'), (1, '#ffffff')], spec=0.0)[..., 0]
    col = base * (0.35 + 0.9 * lit[..., None])
    # inner glow, lower right, and a sharp highlight, upper left
    glow = np.exp(-(((x - cx - r * 0.25) ** 2 + (y - cy - r * 0.3) ** 2) / (r * r * 0.35)))
    col = col + glow[..., None] * base * 0.6
    hl = np.exp(-(((x - cx + r * 0.35) ** 2 + (y - cy + r * 0.4) ** 2) / (r * r * 0.04)))
    col = np.clip(col + hl[..., None] * 0.85, 0, 1)
    c.over(col, coverage(d) * clip)


def ridge_line(x, cell, seed, octaves=5):
    """Mountain skyline in [0, 1]: ridged noise, sharp peaks."""
    total, amp, norm = 0.0, 1.0, 0.0
    for o in range(octaves):
        v = value_noise(x, np.full_like(x, 7.0 + o), cell / (2 ** o), seed + 13 * o)
        total = total + amp * (1 - np.abs(2 * v - 1)) ** 1.5
        norm += amp
        amp *= 0.5
    return total / norm


def interior(x, y, w, h, warm=1.0, light=1.0):
    """Dark dusk scene: cool sky, warm glow behind the logo, misty mountain
    ridges low down, a few embers, vignette. light scales the brightness."""
    t = y / h
    col = ramp(t, [(0.0, '#0c0f15'), (0.45, '#15151c'), (0.72, '#1c1714'), (1.0, '#100d0b')])
    # soft warm light behind the logo
    g = np.exp(-(((x - w * 0.5) / (w * 0.30)) ** 2 + ((y - h * 0.32) / (h * 0.26)) ** 2))
    col = col + g[..., None] * hexrgb('#8a5020') * 0.28 * warm
    # faint clouds
    cl = fbm(x, y * 2.4, 280, 7, octaves=5)
    col = col + (smoothstep(0.45, 0.8, cl) * (1 - t) * 0.045)[..., None] * hexrgb('#8c9ab8')
    # far ridge, hazy, lit faintly from the glow
    ridge1 = h * 0.74 - 170 * ridge_line(x, 300, 11)
    haze1 = np.exp(-np.maximum(ridge1 - y, 0) / 50.0) * (y < ridge1)
    col = col + (haze1 * 0.07)[..., None] * hexrgb('#b08060')
    m1 = coverage(ridge1 - y)
    far = ramp((y - h * 0.5) / (h * 0.35), [(0, '#342e33'), (0.5, '#231f25'), (1, '#161419')])
    far = far + (np.exp(-np.maximum(y - ridge1, 0) / 5.0) * 0.06)[..., None]
    col = col * (1 - m1[..., None]) + m1[..., None] * far
    # mist between the ridges
    mist = np.exp(-((y - h * 0.80) / (h * 0.06)) ** 2) * (0.4 + 0.6 * fbm(x, y * 3, 200, 21))
    col = col + (mist * 0.08)[..., None] * hexrgb('#a89890')
    ridge2 = h * 0.86 - 110 * ridge_line(x + 500, 220, 31)
    m2 = coverage(ridge2 - y)
    near = ramp((y - h * 0.7) / (h * 0.3), [(0, '#17130f'), (1, '#0c0a09')])
    col = col * (1 - m2[..., None]) + m2[..., None] * near
    # a few embers drifting up from below
    ember = white_noise(x.shape[1], x.shape[0], 5)
    e = (ember > 0.99985).astype(np.float64)
    e = blur(e, 1.5) * 9 * smoothstep(0.4, 1.0, t)
    col = col + np.clip(e, 0, 1)[..., None] * hexrgb('#ffa048') * 0.8 * warm
    # vignette
    r = np.hypot((x - w / 2) / (w * 0.62), (y - h * 0.46) / (h * 0.62))
    col = col * (1 - 0.6 * smoothstep(0.45, 1.15, r))[..., None] * light
    # no grain: dithering noise would triple the file size for no visible gain
    return np.clip(col, 0, 1)


def frame():
    w, h = FRAME_W, FRAME_H
    x, y = coords(w, h)
    cx, cy = w / 2, (FRAME_TOP + h - FRAME_BOTTOM) / 2
    hw, hh = (w - 2 * FRAME_SIDE) / 2, (h - FRAME_BOTTOM - FRAME_TOP) / 2
    d = sd_rrect(x, y, cx, cy, hw, hh, FRAME_R)
    u = -d  # depth inside the outline
    inside = coverage(d)
    c = Canvas(w, h)

    # interior scene with an inset shadow along the border
    scene = interior(x - FRAME_SIDE, y - FRAME_TOP, w - 2 * FRAME_SIDE, h - FRAME_TOP - FRAME_BOTTOM)
    shadow = 1 - 0.75 * np.exp(-np.maximum(u - BORDER, 0) / 16.0)
    c.over(scene * shadow[..., None], inside)

    # bevelled bronze border with a bead and a groove
    outer = smoothstep(0, 6, u)
    inner = 1 - smoothstep(BORDER - 8, BORDER, u)
    height = np.minimum(outer, inner) * 5
    height += 1.6 * np.exp(-((u - 13) / 2.6) ** 2)
    height -= 1.0 * np.exp(-((u - 20.5) / 1.6) ** 2)
    lip = 1.2 * np.exp(-((u - (BORDER + 3.5)) / 1.3) ** 2)
    height += lip
    grain = fbm(x * 0.4, y * 3.0, 40, 3, octaves=3) - 0.5
    tone = 0.10 * grain - 0.10 * (y / h) + 0.04
    border_rgb = metal(height + grain * 0.3, 1.0, DARK_BRONZE, tone=tone, spec=0.35)
    # gold on the bead and the lip
    gold_rgb = metal(height, 1.0, GOLD, tone=tone * 0.5, spec=0.7)
    gw = np.clip(np.exp(-((u - 13) / 3.0) ** 2) + np.exp(-((u - (BORDER + 3.5)) / 1.8) ** 2)
                 + np.exp(-((u - 4) / 1.6) ** 2), 0, 1)
    border_rgb = border_rgb * (1 - gw[..., None]) + gold_rgb * gw[..., None]
    band = 1 - smoothstep(BORDER + 5.5, BORDER + 6.5, u)
    c.over(border_rgb, inside * band)
    # dark hairline on the outer edge
    c.over(hexrgb('#0b0705'), inside * (1 - smoothstep(0.8, 2.0, u)) * 0.9)

    # corner ornaments: a gold diamond plate holding a gem, with filigree arms
    corners = [(FRAME_SIDE, FRAME_TOP, 1, 1), (w - FRAME_SIDE, FRAME_TOP, -1, 1),
               (FRAME_SIDE, h - FRAME_BOTTOM, 1, -1), (w - FRAME_SIDE, h - FRAME_BOTTOM, -1, -1)]
    for ox, oy, sx, sy in corners:
        px, py = ox + sx * 33, oy + sy * 33
        dd = sd_diamond(x, y, px, py, 27, 27)
        hp = np.clip(-dd / 6, 0, 1) * 4 + np.clip(-dd / 16, 0, 1) * 2
        c.over(hexrgb('#050302'), coverage(dd - 2.5) * 0.6 * inside)
        c.over(metal(hp, 1.0, GOLD, tone=0.0, spec=0.65), coverage(dd) * inside)
        c.over(hexrgb('#1a0e06'), coverage(np.abs(dd) - 0.7) * 0.8 * inside)
        # filigree: an arc hugging the corner, arms along the edges, tips
        a0 = BORDER + 14
        ax, ay = ox + sx * a0, oy + sy * a0
        rad = 34
        arm = sd_segment(x, y, ax + sx * rad, ay, ax + sx * 170, ay, 2.2)
        arm = np.minimum(arm, sd_segment(x, y, ax, ay + sy * rad, ax, ay + sy * 130, 2.2))
        ring = np.abs(sd_circle(x, y, ax, ay, rad)) - 2.2
        quadrant = ((x - ax) * sx >= -1) & ((y - ay) * sy >= -1)
        arm = np.minimum(arm, np.where(quadrant, ring, np.inf))
        arm = np.minimum(arm, sd_diamond(x, y, ax + sx * rad * 0.707, ay + sy * rad * 0.707, 7, 7))
        arm = np.minimum(arm, sd_diamond(x, y, ax + sx * 176, ay, 9, 5))
        arm = np.minimum(arm, sd_diamond(x, y, ax, ay + sy * 136, 5, 9))
        harm = np.clip(-arm / 2.2, 0, 1) * 2
        c.over(hexrgb('#050302'), coverage(arm - 2.0) * 0.6 * inside)
        c.over(metal(harm, 1.0, GOLD, spec=0.6), coverage(arm) * inside)
        gem(c, x, y, px, py, 9, '#b0281a', clip=inside)

    # centre plates on the top and bottom edges, small gems on the sides
    for py in (FRAME_TOP + BORDER / 2, h - FRAME_BOTTOM - BORDER / 2):
        dd = sd_diamond(x, y, w / 2, py, 70, 20)
        hp = np.clip(-dd / 5, 0, 1) * 4
        c.over(metal(hp, 1.0, GOLD, spec=0.65), coverage(dd) * inside)
        c.over(hexrgb('#1a0e06'), coverage(np.abs(dd) - 0.7) * 0.8 * inside)
        gem(c, x, y, w / 2, py, 8, '#b0281a', clip=inside)
        for s in (-1, 1):
            gem(c, x, y, w / 2 + s * 44, py, 3.5, '#d8a040', clip=inside)
    for px in (FRAME_SIDE + BORDER / 2, w - FRAME_SIDE - BORDER / 2):
        gem(c, x, y, px, cy, 6, '#b0281a', clip=inside)

    return c


# -------------------------------------------------------------------- logo

def dilate(mask, r):
    """Round-ish dilation by r pixels, anti-aliased."""
    return smoothstep(0.03, 0.45, blur(mask, r * 0.55))


def crown_sdf(x, y, cx, base_y, w, hgt):
    """A five-pointed crown outline."""
    l, r = cx - w / 2, cx + w / 2
    top = base_y - hgt
    pts = [(l, base_y), (l - w * 0.06, top + hgt * 0.25), (l + w * 0.2, top + hgt * 0.55),
           (cx - w * 0.22, top + hgt * 0.12), (cx - w * 0.1, top + hgt * 0.5),
           (cx, top - hgt * 0.05), (cx + w * 0.1, top + hgt * 0.5),
           (cx + w * 0.22, top + hgt * 0.12), (r - w * 0.2, top + hgt * 0.55),
           (r + w * 0.06, top + hgt * 0.25), (r, base_y)]
    d = sd_polygon(x, y, pts)
    band = sd_rrect(x, y, cx, base_y + hgt * 0.1, w / 2 + 2, hgt * 0.13, 2)
    d = np.minimum(d, band)
    for px, py, rr in [(l - w * 0.06, top + hgt * 0.25, 0.07), (cx - w * 0.22, top + hgt * 0.12, 0.07),
                       (cx, top - hgt * 0.05, 0.09), (cx + w * 0.22, top + hgt * 0.12, 0.07),
                       (r + w * 0.06, top + hgt * 0.25, 0.07)]:
        d = np.minimum(d, sd_circle(x, y, px, py, w * rr))
    return d


def logo():
    W, H, S = 500, 278, 3
    w, h = W * S, H * S
    x, y = coords(w, h, S)
    c = Canvas(w, h)

    # lettering, condensed a little so big letters fit the width
    big = text_mask('TOVRANE', FONT_BOLD, 0, 3 * w, h, 1.5 * w, h * 0.75,
                    tracking=3 * S, sizes=[int(132 * S)] + [int(112 * S)] * 5 + [int(132 * S)])
    ys, xs = np.nonzero(big > 0.5)
    gl_l, gl_r, gl_t, gl_b = xs.min(), xs.max(), ys.min(), ys.max()
    target_w = 456 * S
    cap_top, cap_bottom = 108 * S, 188 * S
    crop = Image.fromarray((big[gl_t:gl_b + 1, gl_l:gl_r + 1] * 255).astype(np.uint8), 'L')
    crop = crop.resize((int(target_w), int(cap_bottom - cap_top)), Image.LANCZOS)
    mask = np.zeros((h, w))
    ox = int((w - target_w) / 2)
    mask[cap_top:cap_bottom, ox:ox + crop.size[0]] = np.asarray(crop, dtype=np.float64) / 255.0

    # letter metal: chisel bevel lit from the upper left, banded gold gradient
    hgt = erode_height(mask, 5 * S)
    hgt = blur(hgt, S * 0.8) * 6
    ty = (y - cap_top / S) / ((cap_bottom - cap_top) / S)
    fill = ramp(ty, [(0.0, '#fff4cc'), (0.28, '#f2c964'), (0.5, '#b7762a'), (0.53, '#6e3c12'),
                     (0.62, '#c98a34'), (0.8, '#f4c866'), (1.0, '#a2662a')])
    shade = metal(hgt, 0.35, [(0, '#000000'), (1, '#ffffff')], spec=0.0)[..., 0]
    letters = np.clip(fill * (0.45 + 0.75 * shade[..., None]), 0, 1)
    sheen = metal(hgt, 0.35, [(0, '#000000'), (1, '#000000')], spec=0.9, spec_pow=30)[..., 0]
    letters = np.clip(letters + sheen[..., None] * np.array([1.0, 0.95, 0.8]), 0, 1)

    # ornaments: a crown above, a divider with a gem below
    crown = crown_sdf(x, y, W / 2, 80, 74, 44)
    divider = np.full(x.shape, np.inf)
    for s_ in (-1, 1):
        # tapered blades: thick near the centre, thin at the ends
        tx = np.clip((x - W / 2) * s_, 0, None)
        thick = 3.2 * (1 - smoothstep(14, 190, tx)) + 0.6
        blade = np.where((tx > 14) & (tx < 196), np.abs(y - 214) - thick, np.inf)
        divider = np.minimum(divider, blade)
        divider = np.minimum(divider, sd_diamond(x, y, W / 2 + s_ * 200, 214, 7, 4))
        divider = np.minimum(divider, sd_diamond(x, y, W / 2 + s_ * 120, 214, 5, 6))
    divider = np.minimum(divider, sd_diamond(x, y, W / 2, 214, 16, 12))
    orn_h = np.clip(-np.minimum(crown, divider) / 3.0, 0, 1) * 3
    orn = metal(orn_h, 1.0, GOLD, spec=0.7)
    orn_mask = coverage(np.minimum(crown, divider), 1.0 / S)

    # stack: glow, dark outline, gold rim, letters, ornaments, gems
    outline = dilate(mask, 4.5 * S)
    rim = dilate(mask, 2.2 * S)
    orn_outline = coverage(np.minimum(crown, divider) - 2.2, 1.0 / S)
    c.over(hexrgb('#1a0c04'), np.maximum(outline, orn_outline))
    c.over(metal(blur(rim, S) * 3, 0.5, BRONZE, spec=0.3), rim * (1 - smoothstep(0.5, 1.0, mask)))
    c.over(letters, mask)
    c.over(orn, orn_mask)
    gem(c, x, y, W / 2, 214, 6, '#c0301c')
    gem(c, x, y, W / 2, 90, 5.5, '#c0301c')
    for s_ in (-1, 1):
        gem(c, x, y, W / 2 + s_ * 19, 91, 3.2, '#3c7ad0')

    # warm glow and a soft drop shadow behind everything
    body = c.a.copy()
    glow = blur(body, 14 * S)
    c.under(hexrgb('#ff8a28'), np.clip(glow * 0.85, 0, 1))
    sh = np.roll(blur(body, 4 * S), 4 * S, axis=0)
    c.under(hexrgb('#000000'), sh * 0.6)
    return c.downsampled(S)


# ----------------------------------------------------------------- buttons

def plate(W, H, radius, rim_stops, panel_stops, glow_col, glow_amt, gem_col, S=3):
    """A rounded metal plate: gold/bronze bevelled rim, gradient panel with a
    gloss, and small gems at both ends."""
    w, h = W * S, H * S
    x, y = coords(w, h, S)
    c = Canvas(w, h)
    d = sd_rrect(x, y, W / 2, H / 2, W / 2 - 1, H / 2 - 1, radius)
    u = -d
    cov = coverage(d, 1.0 / S)
    bw = max(4.0, H * 0.075)
    # panel
    ty = (y - 0) / H
    panel = ramp(ty, panel_stops)
    glow = np.exp(-(((x - W / 2) / (W * 0.42)) ** 2 + ((y - H * 0.62) / (H * 0.45)) ** 2))
    panel = panel + glow[..., None] * hexrgb(glow_col) * glow_amt
    tex = fbm(x * 0.5, y * 2.0, 30, 17, octaves=3) - 0.5
    panel = panel * (1 + tex * 0.12)[..., None]
    inner = np.exp(-np.maximum(u - bw, 0) / (H * 0.09))
    panel = panel * (1 - 0.55 * inner)[..., None]
    # gloss on the upper half
    gloss = (1 - smoothstep(H * 0.12, H * 0.5, y)) * smoothstep(bw, bw + 3, u) * 0.16
    panel = np.clip(panel + gloss[..., None], 0, 1)
    c.over(panel, cov)
    # rim
    hrim = np.minimum(smoothstep(0, bw * 0.4, u), 1 - smoothstep(bw * 0.7, bw, u)) * 3
    hrim += 0.8 * np.exp(-((u - bw * 0.5) / (bw * 0.12)) ** 2)
    rim = metal(hrim, 1.0, rim_stops, tone=0.05 - 0.1 * ty, spec=0.6)
    c.over(rim, cov * (1 - smoothstep(bw, bw + 1.0 / S, u)))
    c.over(hexrgb('#0a0604'), cov * (1 - smoothstep(0.3, 1.0, u)) * 0.9)
    # end gems
    if gem_col:
        for gx in (bw + H * 0.16, W - bw - H * 0.16):
            dd = sd_diamond(x, y, gx, H / 2, H * 0.1, H * 0.15)
            c.over(metal(np.clip(-dd / 2, 0, 1) * 2, 1.0, GOLD, spec=0.7), coverage(dd, 1.0 / S))
            gem(c, x, y, gx, H / 2, H * 0.045, gem_col)
    return c.downsampled(S)


def launch_button():
    return plate(344, 111, 24, GOLD,
                 [(0.0, '#e09a3c'), (0.45, '#b4601c'), (0.75, '#8a3a10'), (1.0, '#5a220a')],
                 '#ffb050', 0.22, '#c0301c')


def refresh_button():
    return plate(286, 111, 24, BRONZE,
                 [(0.0, '#6a5440'), (0.45, '#4a3a2a'), (0.75, '#33271c'), (1.0, '#221912')],
                 '#a08060', 0.12, '#3c7ad0')


def retry_button():
    return plate(110, 30, 7, GOLD,
                 [(0.0, '#5e4a36'), (0.5, '#3e3024'), (1.0, '#231a12')],
                 '#a08060', 0.1, None, S=4)


def medallion(W, glyph, S=4):
    """A round bronze button face with a raised gold glyph."""
    w = W * S
    x, y = coords(w, w, S)
    c = Canvas(w, w)
    R = W / 2 - 1.5
    d = sd_circle(x, y, W / 2, W / 2, R)
    u = -d
    rw = W * 0.11
    face = ramp(y / W, [(0, '#3a2c20'), (0.5, '#241a12'), (1, '#140e0a')])
    face = face * (1 - 0.5 * np.exp(-np.maximum(u - rw, 0) / (W * 0.06)))[..., None]
    c.over(face, coverage(d, 1.0 / S))
    hrim = np.minimum(smoothstep(0, rw * 0.45, u), 1 - smoothstep(rw * 0.7, rw, u)) * 3
    c.over(metal(hrim, 1.0, BRONZE, spec=0.6), coverage(d, 1.0 / S) * (1 - smoothstep(rw, rw + 0.3, u)))
    c.over(hexrgb('#0a0604'), coverage(d, 1.0 / S) * (1 - smoothstep(0.3, 1.0, u)))
    g = glyph(x, y, W)
    c.over(hexrgb('#080403'), coverage(g - W * 0.03, 1.0 / S) * 0.85)
    hg = np.clip(-g / (W * 0.05), 0, 1) * 3
    c.over(metal(hg, 1.0, GOLD, spec=0.7), coverage(g, 1.0 / S))
    c.under(hexrgb('#000000'), blur(c.a, S * 1.5) * 0.35)
    return c.downsampled(S)


def close_icon():
    def x_glyph(x, y, W):
        a, t = W * 0.2, W * 0.055
        m = W / 2
        return np.minimum(sd_segment(x, y, m - a, m - a, m + a, m + a, t),
                          sd_segment(x, y, m - a, m + a, m + a, m - a, t))
    return medallion(70, x_glyph)


def minimize_icon():
    def bar(x, y, W):
        return sd_rrect(x, y, W / 2, W / 2 + W * 0.04, W * 0.24, W * 0.065, W * 0.04)
    return medallion(53, bar)


# -------------------------------------------------------------- background

def background():
    W, H = 1180, 769
    x, y = coords(W, H)
    col = interior(x, y, W, H, warm=1.5, light=1.0)
    # brighter dusk sky and a large low moon
    t = y / H
    sky = ramp(t, [(0.0, '#101830'), (0.4, '#2a2a44'), (0.62, '#6a4a44'), (0.75, '#2a201c'), (1.0, '#0c0a08')])
    col = np.clip(col * 0.6 + sky * 0.55, 0, 1)
    # stars, denser and brighter higher up
    st = white_noise(W, H, 41)
    stars = blur((st > 0.9991).astype(np.float64), 0.8) * 5 + (st > 0.9997) * 0.6
    col = col + (np.clip(stars, 0, 1) * (1 - smoothstep(0.1, 0.55, t)) * 0.7)[..., None] * hexrgb('#dfe6ff')
    moon_d = sd_circle(x, y, W * 0.72, H * 0.26, 46)
    halo = np.exp(-np.maximum(moon_d, 0) / 60.0)
    col = col + (halo * 0.25)[..., None] * hexrgb('#ffd8a0')
    shade = fbm(x, y, 18, 5, octaves=3)
    col = col * (1 - coverage(moon_d)[..., None]) + coverage(moon_d)[..., None] * (
        hexrgb('#f4e2c0') * (0.85 + 0.15 * shade)[..., None])
    # ridges again, in front of the moon
    ridge = H * 0.78 - 150 * ridge_line(x + 200, 260, 77)
    m = coverage(ridge - y)
    col = col * (1 - m[..., None]) + m[..., None] * ramp((y - H * 0.6) / (H * 0.4), [(0, '#1c1716'), (1, '#0a0807')])
    # moonlit rim on the nearest ridge
    col = col + (m * np.exp(-np.maximum(y - ridge, 0) / 3.0) * 0.12)[..., None] * hexrgb('#e0c8a0')
    # a castle on the right-hand peak, a few lit windows
    castle = sd_rrect(x, y, 940, 478, 58, 26, 1)
    for tx, tw, top, roof in [(892, 9, 420, 398), (930, 13, 395, 352), (968, 8, 430, 410), (992, 7, 446, 430)]:
        castle = np.minimum(castle, sd_rrect(x, y, tx, (top + 500) / 2, tw, (500 - top) / 2, 0.5))
        castle = np.minimum(castle, sd_polygon(x, y, [(tx - tw - 3, top + 1), (tx, roof), (tx + tw + 3, top + 1)]))
    for i in range(9):
        castle = np.minimum(castle, sd_rrect(x, y, 887 + i * 13, 450, 3.5, 4, 0.3))
    cm = coverage(castle)
    col = col * (1 - cm[..., None]) + cm[..., None] * hexrgb('#120e0d')
    for wx, wy in [(930, 372), (930, 402), (892, 436), (968, 445), (915, 470), (955, 468)]:
        lit = coverage(sd_rrect(x, y, wx, wy, 1.6, 3.0, 0.8))
        col = col + (lit * 0.9 + np.exp(-((x - wx) ** 2 + (y - wy) ** 2) / 40.0) * 0.25)[..., None] * hexrgb('#ffb050')
    # valley fog
    fog = np.exp(-((y - H * 0.86) / (H * 0.09)) ** 2) * (0.35 + 0.65 * fbm(x, y * 4, 240, 55))
    col = col + (fog * 0.1)[..., None] * hexrgb('#9a8c88')
    c = Canvas(W, H)
    c.over(np.clip(col, 0, 1), np.ones((H, W)))
    return c


# --------------------------------------------------------------------- icon

def shield_sdf(x, y, n):
    pts = []
    # top edge with a slight dip, sides, then curves down to the point
    for i in range(9):
        t = i / 8
        pts.append((n * (0.1 + 0.8 * t), n * (0.08 + 0.04 * np.sin(np.pi * t))))
    for i in range(1, 13):
        t = i / 12
        # quadratic Bezier from (0.9, 0.08) via (0.9, 0.7) to (0.5, 0.96)
        bx = (1 - t) ** 2 * 0.9 + 2 * (1 - t) * t * 0.9 + t * t * 0.5
        by = (1 - t) ** 2 * 0.08 + 2 * (1 - t) * t * 0.7 + t * t * 0.96
        pts.append((n * bx, n * by))
    for i in range(11, 0, -1):
        t = i / 12
        bx = (1 - t) ** 2 * 0.1 + 2 * (1 - t) * t * 0.1 + t * t * 0.5
        by = (1 - t) ** 2 * 0.08 + 2 * (1 - t) * t * 0.7 + t * t * 0.96
        pts.append((n * bx, n * by))
    return sd_polygon(x, y, pts)


def emblem(n):
    S = 8 if n <= 64 else 4
    w = n * S
    x, y = coords(w, w, S)
    c = Canvas(w, w)
    d = shield_sdf(x, y, n)
    u = -d
    rimw = max(1.2, n * 0.075)
    field = ramp(y / n, [(0, '#8a2416'), (0.6, '#5a120c'), (1, '#300806')])
    if n >= 48:
        field = field * (1 - 0.45 * np.exp(-np.maximum(u - rimw, 0) / (n * 0.08)))[..., None]
    c.over(field, coverage(d, 1.0 / S))
    hrim = np.minimum(smoothstep(0, rimw * 0.5, u), 1 - smoothstep(rimw * 0.6, rimw, u)) * 3
    c.over(metal(hrim, 1.0 if n >= 48 else 0.4, GOLD, spec=0.6),
           coverage(d, 1.0 / S) * (1 - smoothstep(rimw, rimw + 1.0 / S, u)))
    # the T; at small sizes snapped to whole pixels and without serifs so it stays crisp
    if n <= 32:
        k = n / 16
        bar = sd_rrect(x, y, n / 2, 5 * k, 4.0 * k, 1.0 * k, 0.1)
        stem = sd_rrect(x, y, n / 2, 8.0 * k, 1.0 * k, 4.0 * k, 0.1)
        T = np.minimum(bar, stem)
    else:
        bar = sd_rrect(x, y, n / 2, n * 0.3, n * 0.27, n * 0.07, n * 0.02)
        stem = sd_rrect(x, y, n / 2, n * 0.53, n * 0.07, n * 0.25, n * 0.02)
        serif = np.minimum(sd_diamond(x, y, n / 2, n * 0.79, n * 0.1, n * 0.07), np.minimum(
            sd_diamond(x, y, n * 0.24, n * 0.3, n * 0.05, n * 0.11),
            sd_diamond(x, y, n * 0.76, n * 0.3, n * 0.05, n * 0.11)))
        T = np.minimum(np.minimum(bar, stem), serif)
    if n >= 32:
        c.over(hexrgb('#1a0604'), coverage(T - max(1.0, n * 0.03), 1.0 / S) * 0.9)
    hT = np.clip(-T / max(1.0, n * 0.05), 0, 1) * 3
    c.over(metal(hT, 1.0 if n >= 48 else 0.2, GOLD, tone=0.16 if n <= 32 else 0.08, spec=0.6), coverage(T, 1.0 / S))
    out = c.downsampled(S)
    if n >= 48:
        soft = blur(out.a, max(1, n // 64))
        out.under(hexrgb('#000000'), np.roll(soft, max(1, n // 48), axis=0) * 0.5)
    return out


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)


ASSETS = {
    'window_jiazaigengxing.png': (frame, (1272, 879)),
    'bg_jiazaigengxing.png': (background, (1180, 769)),
    'logo.png': (logo, (500, 278)),
    'btn_close.png': (close_icon, (70, 70)),
    'btn_jiazaigengxing1.png': (launch_button, (344, 111)),
    'btn_jiazaigengxing2.png': (refresh_button, (286, 111)),
    'btn_minimize.png': (minimize_icon, (53, 53)),
    'btn_retry.png': (retry_button, (110, 30)),
}


def main(argv):
    root = argv[1] if len(argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..')
    only = set(argv[2:])
    for name, (draw_fn, size) in ASSETS.items():
        if only and name not in only:
            continue
        rgba = draw_fn().to_rgba8()
        assert rgba.shape == (size[1], size[0], 4), (name, rgba.shape)
        write(os.path.join(root, 'page', 'src', 'assets', name), png_bytes(rgba))
    if not only or 'favicon.ico' in only:
        images = {n: emblem(n).to_rgba8() for n in (16, 32, 48, 64, 128, 256)}
        write(os.path.join(root, 'icons', 'favicon.ico'), ico_bytes(images))


if __name__ == '__main__':
    main(sys.argv)
