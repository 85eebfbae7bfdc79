"""Small raster toolkit for the launcher artwork: signed distance shapes,
height-map shading for bevelled metal, hash noise, and compositing on float
RGBA canvases. Everything is plain numpy so the output is the same on every
run (no random state, no time stamps)."""

import numpy as np
from PIL import Image, ImageDraw, ImageFilter, ImageFont


# ---------------------------------------------------------------- geometry

def coords(w, h, ss=1.0):
    """Pixel-centre coordinates in output pixels for a canvas drawn ss times larger."""
    y, x = np.mgrid[0:h, 0:w].astype(np.float64)
    return (x + 0.5) / ss, (y + 0.5) / ss


def sd_rrect(x, y, cx, cy, hw, hh, r):
    qx = np.abs(x - cx) - (hw - r)
    qy = np.abs(y - cy) - (hh - r)
    return (np.hypot(np.maximum(qx, 0), np.maximum(qy, 0))
            + np.minimum(np.maximum(qx, qy), 0) - r)


def sd_circle(x, y, cx, cy, r):
    return np.hypot(x - cx, y - cy) - r


def sd_segment(x, y, ax, ay, bx, by, r):
    px, py = x - ax, y - ay
    dx, dy = bx - ax, by - ay
    t = np.clip((px * dx + py * dy) / (dx * dx + dy * dy), 0, 1)
    return np.hypot(px - dx * t, py - dy * t) - r


def sd_diamond(x, y, cx, cy, rx, ry):
    # Exact enough for shading: scaled L1 ball.
    return (np.abs(x - cx) / rx + np.abs(y - cy) / ry - 1) * min(rx, ry) / 1.4142


def sd_polygon(x, y, pts):
    """Signed distance to a closed polygon (list of (x, y))."""
    n = len(pts)
    d = np.full(x.shape, np.inf)
    s = np.ones(x.shape)
    for i in range(n):
        ax, ay = pts[i]
        bx, by = pts[i - 1]
        ex, ey = bx - ax, by - ay
        wx, wy = x - ax, y - ay
        t = np.clip((wx * ex + wy * ey) / (ex * ex + ey * ey), 0, 1)
        d = np.minimum(d, (wx - ex * t) ** 2 + (wy - ey * t) ** 2)
        c1 = y >= ay
        c2 = y < by
        c3 = ex * wy > ey * wx
        flip = (c1 & c2 & c3) | (~c1 & ~c2 & ~c3)
        s = np.where(flip, -s, s)
    return s * np.sqrt(d)


def coverage(d, aa=1.0):
    """Anti-aliased inside-ness of a signed distance (in output pixels)."""
    return np.clip(0.5 - d / aa, 0.0, 1.0)


def smoothstep(a, b, v):
    t = np.clip((v - a) / (b - a), 0.0, 1.0)
    return t * t * (3 - 2 * t)


# ------------------------------------------------------------------ colour

def hexrgb(h):
    h = h.lstrip('#')
    return np.array([int(h[i:i + 2], 16) / 255.0 for i in (0, 2, 4)])


def ramp(t, stops):
    """Maps t in [0, 1] through colour stops [(pos, '#rrggbb'), ...]."""
    pos = [p for p, _ in stops]
    cols = np.array([hexrgb(c) for _, c in stops])
    t = np.clip(t, 0, 1)
    return np.stack([np.interp(t, pos, cols[:, k]) for k in range(3)], axis=-1)


GOLD = [(0.0, '#1e1006'), (0.22, '#4a2c10'), (0.45, '#8a5a22'), (0.62, '#c08a3a'),
        (0.78, '#e8c070'), (0.9, '#f8e2a4'), (1.0, '#fff6dc')]
BRONZE = [(0.0, '#140b06'), (0.25, '#3a2414'), (0.48, '#6a4424'), (0.65, '#9a6a3a'),
          (0.82, '#c9995a'), (1.0, '#f0d6a0')]
DARK_BRONZE = [(0.0, '#0c0806'), (0.3, '#24180f'), (0.5, '#3e2c1c'), (0.7, '#5e452c'),
               (0.88, '#8c6c46'), (1.0, '#c8a676')]


# ------------------------------------------------------------------- noise

def _hash(ix, iy, seed):
    with np.errstate(over='ignore'):
        n = (ix.astype(np.uint32) * np.uint32(374761393)
             + iy.astype(np.uint32) * np.uint32(668265263)
             + np.uint32(seed) * np.uint32(2246822519))
        n = (n ^ (n >> np.uint32(13))) * np.uint32(1274126177)
        n = n ^ (n >> np.uint32(16))
    return n.astype(np.float64) / 4294967296.0


def white_noise(w, h, seed):
    y, x = np.mgrid[0:h, 0:w]
    return _hash(x, y, seed)


def value_noise(x, y, cell, seed):
    """Smooth noise in [0, 1] sampled at float coordinates."""
    gx, gy = x / cell, y / cell
    ix, iy = np.floor(gx).astype(np.int64), np.floor(gy).astype(np.int64)
    fx, fy = gx - ix, gy - iy
    fx, fy = fx * fx * (3 - 2 * fx), fy * fy * (3 - 2 * fy)
    ix, iy = ix + 4096, iy + 4096  # keep hash inputs positive
    a = _hash(ix, iy, seed)
    b = _hash(ix + 1, iy, seed)
    c = _hash(ix, iy + 1, seed)
    d = _hash(ix + 1, iy + 1, seed)
    return (a * (1 - fx) + b * fx) * (1 - fy) + (c * (1 - fx) + d * fx) * fy


def fbm(x, y, cell, seed, octaves=4, gain=0.5):
    total, amp, norm = 0.0, 1.0, 0.0
    for o in range(octaves):
        total = total + amp * value_noise(x, y, cell / (2 ** o), seed + o * 101)
        norm += amp
        amp *= gain
    return total / norm


# ------------------------------------------------------------------ blur

def box_blur(a, r):
    r = int(r)
    if r <= 0:
        return a
    out = a
    for axis in (0, 1):
        pad = [(0, 0)] * a.ndim
        pad[axis] = (r + 1, r)
        p = np.pad(out, pad, mode='edge')
        c = np.cumsum(p, axis=axis)
        n = out.shape[axis]
        hi = np.take(c, np.arange(2 * r + 1, 2 * r + 1 + n), axis=axis)
        lo = np.take(c, np.arange(0, n), axis=axis)
        out = (hi - lo) / (2 * r + 1)
    return out


def blur(a, sigma):
    """Approximate Gaussian blur by three box passes."""
    if sigma <= 0:
        return a
    r = max(1, int(round(sigma * 0.87)))
    for _ in range(3):
        a = box_blur(a, r)
    return a


def downsample(a, f):
    """Box-filters an (H, W[, C]) array by an integer factor."""
    if f == 1:
        return a
    h, w = a.shape[0] // f, a.shape[1] // f
    a = a[:h * f, :w * f]
    return a.reshape(h, f, w, f, *a.shape[2:]).mean(axis=(1, 3))


# --------------------------------------------------------------- shading

LIGHT = np.array([-0.45, -0.62, 0.64])
LIGHT = LIGHT / np.linalg.norm(LIGHT)


def normals(height, scale):
    gy, gx = np.gradient(height)
    nx, ny = -gx * scale, -gy * scale
    nz = np.ones_like(height)
    n = np.sqrt(nx * nx + ny * ny + nz * nz)
    return nx / n, ny / n, nz / n


def metal(height, scale, stops, tone=0.0, spec=0.55, spec_pow=18, contrast=1.0):
    """Shades a height map as polished metal: diffuse term mapped through a
    colour ramp, plus a specular highlight. tone shifts the ramp (array or float)."""
    nx, ny, nz = normals(height, scale)
    diff = nx * LIGHT[0] + ny * LIGHT[1] + nz * LIGHT[2]
    t = 0.55 + (diff - LIGHT[2]) * 1.1 * contrast + tone
    col = ramp(t, stops)
    hv = LIGHT + np.array([0, 0, 1.0])
    hv = hv / np.linalg.norm(hv)
    s = np.clip(nx * hv[0] + ny * hv[1] + nz * hv[2], 0, 1) ** spec_pow
    col = col + (s * spec)[..., None] * np.array([1.0, 0.93, 0.78])
    return np.clip(col, 0, 1)


# ------------------------------------------------------------- canvases

class Canvas:
    """Premultiplied float RGBA canvas."""

    def __init__(self, w, h):
        self.w, self.h = w, h
        self.rgb = np.zeros((h, w, 3))
        self.a = np.zeros((h, w))

    def over(self, color, alpha):
        color = np.asarray(color, dtype=np.float64)
        if color.ndim == 1:
            color = np.broadcast_to(color, (self.h, self.w, 3))
        alpha = np.clip(alpha, 0, 1)
        self.rgb = color * alpha[..., None] + self.rgb * (1 - alpha[..., None])
        self.a = alpha + self.a * (1 - alpha)

    def multiply(self, factor, mask=None):
        """Darkens/brightens colour already on the canvas (keeps alpha)."""
        f = np.asarray(factor, dtype=np.float64)
        if f.ndim == 2:
            f = f[..., None]
        if mask is not None:
            f = 1 + (f - 1) * mask[..., None]
        self.rgb = np.clip(self.rgb * f, 0, None)

    def add(self, color, amount):
        """Additive light, limited to where the canvas is covered."""
        color = np.asarray(color, dtype=np.float64)
        self.rgb = self.rgb + color * (amount * self.a)[..., None]

    def under(self, color, alpha):
        """Paints behind what is already there (for glows and shadows)."""
        color = np.asarray(color, dtype=np.float64)
        if color.ndim == 1:
            color = np.broadcast_to(color, (self.h, self.w, 3))
        alpha = np.clip(alpha, 0, 1)
        inv = 1 - self.a
        self.rgb = self.rgb + color * (alpha * inv)[..., None]
        self.a = self.a + alpha * inv

    def downsampled(self, f):
        c = Canvas(self.w // f, self.h // f)
        c.rgb = downsample(self.rgb, f)
        c.a = downsample(self.a, f)
        return c

    def to_rgba8(self):
        a = np.clip(self.a, 0, 1)
        safe = np.where(a > 1e-6, a, 1)
        rgb = np.clip(self.rgb / safe[..., None], 0, 1)
        out = np.concatenate([rgb, a[..., None]], axis=-1)
        out = np.floor(out * 255 + 0.5).astype(np.uint8)
        out[out[..., 3] == 0, :3] = 0  # no stray colour under fully clear pixels
        return out


# ------------------------------------------------------------------ text

def text_mask(text, font_path, size, w, h, cx, baseline, tracking=0.0, sizes=None):
    """Renders text centred on cx with its baseline at `baseline` into a float
    mask. sizes optionally gives a font size per character (for big initials)."""
    img = Image.new('L', (w, h), 0)
    d = ImageDraw.Draw(img)
    sizes = sizes or [size] * len(text)
    fonts = [ImageFont.truetype(font_path, s) for s in sizes]
    widths = [f.getlength(ch) for f, ch in zip(fonts, text)]
    total = sum(widths) + tracking * (len(text) - 1)
    x = cx - total / 2
    for f, ch, wd in zip(fonts, text, widths):
        d.text((x, baseline), ch, font=f, fill=255, anchor='ls')
        x += wd + tracking
    return np.asarray(img, dtype=np.float64) / 255.0


def erode_height(mask, steps):
    """A chisel-like height: how many erosion steps a pixel survives, 0..1."""
    img = Image.fromarray((np.clip(mask, 0, 1) * 255).astype(np.uint8), 'L')
    total = np.zeros(mask.shape)
    cur = img
    for _ in range(steps):
        total += np.asarray(cur, dtype=np.float64) / 255.0
        cur = cur.filter(ImageFilter.MinFilter(3))
    return total / steps
