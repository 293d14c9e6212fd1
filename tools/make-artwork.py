#!/usr/bin/python3
# SPDX-License-Identifier: MIT
#
# make-artwork.py - build Velquin's emoticon GIFs and icons.
#
# Usage, from the top of the source tree:
#
#     /usr/bin/python3 tools/make-artwork.py [--sheet /tmp/sheet.png]
#
# Use Debian's interpreter: the script needs the Debian packages
# python3-pil (Pillow, built with libraqm) and fonts-noto-color-emoji.
# Every picture is drawn from glyphs of the Noto Color Emoji font
# (see assets/LICENSE-artwork.md).  The emoticons, their file names and
# the drawing of each come from the catalog's list,
# src/catalog/emoticons.txt.  It writes:
#
#     assets/ForumGif/<Name>.gif   the animated emoticons
#     assets/dense/ForumGif/<Name>@2x.gif
#                                  the same, drawn for the picker's cells
#                                  on dense screens (80 x 80 pixels)
#     assets/icons/*.png           button and application icons, each drawn
#                                  at the size it is shown at
#
# and removes the pictures of emoticons the list no longer holds.
# The output is reproducible: running the script twice gives the same
# bytes, so the generated files can be kept under version control.
# --sheet additionally writes a contact sheet (all frames of every GIF)
# for reviewing the artwork; do not commit it.

import argparse
import math
import random
import re
import sys
from pathlib import Path

FONT_PATH = Path("/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf")
FONT_SIZE = 109  # the only size the bitmap strikes of the font offer
SS = 4  # supersampling factor used while composing frames
# A picker cell is 40 x 40 pixels, so 80 x 80 device pixels at twice the scale.
DENSE_CELL = 80
# The tick and question-mark buttons are 49 x 49 pixels; the help window's
# tick shows 23 x 23 inside its border.  Each is drawn at scale 1 and 2.
BUTTON_SIZE = 49
SMALL_TICK_SIZE = 23

try:
    from PIL import Image, ImageDraw, ImageFont, features
except ImportError:
    sys.exit("make-artwork.py: Pillow is missing; install the Debian "
             "package python3-pil and run with /usr/bin/python3")

if not FONT_PATH.is_file():
    sys.exit("make-artwork.py: %s not found; install the Debian package "
             "fonts-noto-color-emoji" % FONT_PATH)

if not features.check("raqm"):
    sys.exit("make-artwork.py: Pillow lacks libraqm text layout (needed for "
             "emoji sequences); install python3-pil from Debian and run "
             "with /usr/bin/python3")

LANCZOS = Image.Resampling.LANCZOS
BICUBIC = Image.Resampling.BICUBIC

WHITE = (255, 255, 255)


# ---------------------------------------------------------------------------
# Glyphs


class Glyphs:
    """Renders emoji from the colour font, cropped to their ink."""

    def __init__(self):
        self.font = ImageFont.truetype(str(FONT_PATH), FONT_SIZE,
                                       layout_engine=ImageFont.Layout.RAQM)
        self.cache = {}

    def get(self, text):
        im = self.cache.get(text)
        if im is None:
            im = Image.new("RGBA", (420, 160), (0, 0, 0, 0))
            ImageDraw.Draw(im).text((10, 10), text, font=self.font,
                                    embedded_color=True)
            box = im.getbbox()
            if box is None:
                sys.exit("make-artwork.py: the font has no glyph for %r"
                         % text)
            im = im.crop(box)
            if im.width > 150:
                sys.exit("make-artwork.py: %r did not render as a single "
                         "glyph (is Pillow built with libraqm?)" % text)
            self.cache[text] = im
        return im


GLYPHS = None


def glyph(text):
    return GLYPHS.get(text)


def without_snow(im):
    """Makes the pale blue-white parts of a glyph (snow) transparent."""
    out = im.copy()
    px = out.load()
    for y in range(out.height):
        for x in range(out.width):
            r, g, b, a = px[x, y]
            if a and b >= r and r + g + b > 640:
                keep = max(0.0, min(1.0, (700 - (r + g + b)) / 60))
                px[x, y] = (r, g, b, round(a * keep))
    return out


def tinted(im, colour, amount):
    """Blends the colours of an RGBA image towards colour, keeping alpha."""
    flat = Image.new("RGBA", im.size, colour + (255,))
    out = Image.blend(im, flat, amount)
    out.putalpha(im.getchannel("A"))
    return out


# ---------------------------------------------------------------------------
# Frames


class Frame:
    """One animation frame, composed at SS times the final resolution.

    Coordinates and sizes passed to the methods are in final pixels and may
    be fractional; the final downscale gives sub-pixel positioning."""

    def __init__(self, w, h):
        self.w, self.h = w, h
        self.im = Image.new("RGBA", (w * SS, h * SS), WHITE + (255,))

    def paste(self, sprite, cx, cy):
        """Composites an RGBA image (SS resolution) centred at (cx, cy)."""
        x = round(cx * SS - sprite.width / 2)
        y = round(cy * SS - sprite.height / 2)
        layer = Image.new("RGBA", self.im.size, (0, 0, 0, 0))
        layer.paste(sprite, (x, y))
        self.im = Image.alpha_composite(self.im, layer)

    def put(self, text, cx, cy, size, angle=0.0, sx=1.0, sy=1.0,
            alpha=1.0, flip=False, tint=None):
        """Draws an emoji whose larger side is `size` pixels, centred at
        (cx, cy), rotated counter-clockwise by `angle` degrees."""
        if size <= 0 or alpha <= 0:
            return
        g = glyph(text)
        if tint is not None:
            g = tinted(g, tint[0], tint[1])
        self.put_image(g, cx, cy, size, angle, sx, sy, alpha, flip)

    def put_snowless(self, text, cx, cy, size, **kw):
        key = ("snowless", text)
        g = GLYPHS.cache.get(key)
        if g is None:
            g = GLYPHS.cache[key] = without_snow(glyph(text))
        self.put_image(g, cx, cy, size, **kw)

    def put_image(self, g, cx, cy, size, angle=0.0, sx=1.0, sy=1.0,
                  alpha=1.0, flip=False):
        scale = size * SS / max(g.size)
        w = max(1, round(g.width * scale * sx))
        h = max(1, round(g.height * scale * sy))
        sprite = g.resize((w, h), LANCZOS)
        if flip:
            sprite = sprite.transpose(Image.Transpose.FLIP_LEFT_RIGHT)
        if angle:
            sprite = sprite.rotate(angle, BICUBIC, expand=True)
        if alpha < 1:
            a = sprite.getchannel("A").point(lambda v: round(v * alpha))
            sprite.putalpha(a)
        self.paste(sprite, cx, cy)

    def draw(self):
        """Returns (layer, ImageDraw) for drawing shapes in SS pixels;
        composite the layer with add_layer()."""
        layer = Image.new("RGBA", self.im.size, (0, 0, 0, 0))
        return layer, ImageDraw.Draw(layer)

    def add_layer(self, layer):
        self.im = Image.alpha_composite(self.im, layer)

    def result(self, size=None):
        """The frame at its own size, or stretched to size (w, h); either
        way resampled once from the supersampled drawing."""
        size = size or (self.w, self.h)
        return self.im.resize(size, LANCZOS).convert("RGB")


def wave(i, n, phase=0.0):
    return math.sin(2 * math.pi * (i / n + phase))


def tri(i, n, phase=0.0):
    """Triangle wave from 0 to 1 and back."""
    t = (i / n + phase) % 1.0
    return 2 * t if t < 0.5 else 2 - 2 * t


def alt(i):
    return 1 if i % 2 == 0 else -1


def ease(t):
    return (1 - math.cos(math.pi * max(0.0, min(1.0, t)))) / 2


# ---------------------------------------------------------------------------
# The emoticons.  Each scene function draws frame i of n.

# Each drawing under its function's name, which the catalog's list
# (src/catalog/emoticons.txt) gives for the emoticon it draws.
SCENES = {}


def scene(w, h, frames, ms):
    def register(fn):
        SCENES[fn.__name__] = (w, h, frames, ms, fn)
        return fn
    return register


@scene(72, 52, 8, 120)
def angel(f, i, n):
    f.put("😇", 28, 27 + 2 * wave(i, n), 40)
    f.put("✨", 60, 15, 18 * (0.65 + 0.35 * tri(i, n)))
    f.put("✨", 58, 40, 12 * (0.65 + 0.35 * tri(i, n, 0.5)))


@scene(72, 52, 8, 110)
def bad(f, i, n):
    f.put("😒", 26, 26, 40)
    f.put("👎", 57, 26 + 4 * tri(i, n), 28, angle=8 * wave(i, n))


@scene(76, 56, 10, 80)
def basket(f, i, n):
    f.put("😃", 24, 30, 38)
    height = abs(math.sin(math.pi * i / n))
    squash = height < 0.2
    f.put("🏀", 58, 45 - 30 * height + (1.5 if squash else 0), 20,
          angle=-36 * i, sx=1.18 if squash else 1, sy=0.82 if squash else 1)


@scene(80, 56, 16, 80)
def big_laugh(f, i, n):
    radius = 21
    offset = 17 * math.sin(2 * math.pi * i / n)
    f.put("🤣", 40 + offset, 30, 2 * radius,
          angle=-math.degrees(offset / radius))


@scene(64, 52, 8, 140)
def blabla(f, i, n):
    faces = ["😛", "😛", "😝", "😝", "😜", "😜", "🤪", "🤪"]
    f.put(faces[i], 32, 26, 42, angle=9 * wave(i, n))


@scene(64, 52, 8, 150)
def bleah(f, i, n):
    if i < 4:
        f.put("🤢", 32 + 1.2 * alt(i), 26, 42)
    else:
        f.put("🤮", 32, 26 + (i - 4) * 0.4, 42)


@scene(76, 52, 8, 160)
def book(f, i, n):
    f.put("🤓", 22 + 1.5 * wave(i, n), 23, 34)
    f.put("📖", 55, 32, 36, angle=4 * wave(i, n, 0.25))


def phone_call(f, i, n, person, right_handed):
    if right_handed:
        fx, px, bx = 27, 47, 62
    else:
        fx, px, bx = 45, 25, 10
    f.put(person, fx, 31, 42)
    buzz = 3 * alt(i)
    f.put("📱", px, 31, 22, angle=(-18 if right_handed else 18) + buzz)
    talking = i % 4 < 2
    f.put("💬", bx, 11, 16 if talking else 13, flip=not right_handed,
          alpha=1.0 if talking else 0.7)


@scene(72, 56, 8, 110)
def cell(f, i, n):
    phone_call(f, i, n, "👨", True)


@scene(72, 52, 6, 100)
def clap(f, i, n):
    f.put("😄", 24, 26, 38)
    f.put("👏", 55, 28, 30 * (0.82 + 0.18 * abs(wave(i, n))))
    if i % 2 == 0:
        f.put("✨", 66, 9, 12)


def cotton_swab(length, tip):
    """A cotton swab lying horizontally, drawn at SS resolution."""
    L, T = round(length * SS), round(tip * SS)
    im = Image.new("RGBA", (L, T), (0, 0, 0, 0))
    d = ImageDraw.Draw(im)
    stick = max(2, round(T * 0.22))
    y0 = T // 2 - stick // 2
    d.rounded_rectangle([T * 0.6, y0, L - T * 0.6, y0 + stick],
                        radius=stick // 2, fill=(90, 150, 225, 255),
                        outline=(40, 85, 165, 255), width=max(1, SS // 2))
    for x0 in (0, L - round(T * 1.5)):
        box = [x0, 0, x0 + round(T * 1.5) - 1, T - 1]
        d.ellipse(box, fill=(250, 250, 250, 255),
                  outline=(120, 128, 150, 255), width=round(SS * 1.5))
        inner = [box[0] + T * 0.3, box[1] + T * 0.25,
                 box[2] - T * 0.45, box[3] - T * 0.45]
        d.ellipse(inner, fill=(255, 255, 255, 255))
    return im


@scene(80, 52, 10, 100)
def clean(f, i, n):
    f.put("👂", 58, 27, 42)
    push = 4 * wave(i, n)
    swab = cotton_swab(36, 9)
    f.put_image(swab, 30 + push, 30, 36, angle=-10 + 4 * wave(i, n, 0.25))
    if i % 5 == 0:
        f.put("✨", 70, 9, 11)


@scene(72, 56, 12, 90)
def confusion(f, i, n):
    f.put("🥴", 36 + 4 * wave(i, n), 33, 40, angle=10 * wave(i, n, 0.25))
    for k in range(3):
        a = 2 * math.pi * (i / n + k / 3)
        f.put("⭐", 36 + 4 * wave(i, n) + 22 * math.cos(a),
              9 + 4 * math.sin(a), 9 + 2 * math.sin(a))


@scene(80, 56, 8, 120)
def cook(f, i, n):
    f.put("🧑‍🍳", 25, 30, 44)
    f.put("🍝", 62, 40 - 2 * max(0.0, wave(i, n)), 28,
          angle=4 * wave(i, n, 0.1))
    puffs(f, i, n, 62, 28, 20, (200, 202, 210), 3)


@scene(72, 52, 8, 130)
def cool(f, i, n):
    f.put("😎", 26, 26, 40)
    f.put("👍", 57, 27 - 4 * tri(i, n), 28, angle=-6 * wave(i, n))
    if i in (2, 3):
        f.put("✨", 67, 8, 12)


@scene(76, 56, 10, 110)
def couple(f, i, n):
    f.put("💑", 30, 30, 46)
    for k in range(2):
        t = (i / n + k / 2) % 1.0
        f.put("❤️", 63 + 4 * math.sin(2 * math.pi * t), 50 - 42 * t,
              9 + 6 * t, alpha=1.0 if t < 0.7 else (1 - t) / 0.3)


@scene(64, 52, 8, 100)
def cry(f, i, n):
    f.put("😭", 32, 23 + 0.8 * wave(i, n), 40)
    for k, (x0, dx) in enumerate(((15, -3), (49, 3))):
        t = (i / n + k / 2) % 1.0
        f.put("💧", x0 + dx * t, 34 + 16 * t, 8,
              alpha=1.0 if t < 0.75 else (1 - t) / 0.25)


@scene(72, 52, 8, 120)
def devil(f, i, n):
    f.put("😈", 26, 26 + 1.5 * wave(i, n), 40)
    f.put("🔱", 58, 26, 30, angle=14 * wave(i, n, 0.25))


@scene(72, 52, 10, [300, 120, 80, 80, 80, 80, 200, 200, 200, 300])
def down(f, i, n):
    if i < 2:
        f.put("😧", 30 + (alt(i) if i else 0), 26, 40)
        return
    t = min(1.0, (i - 2) / 3)
    e = ease(t)
    f.put("😵", 30 + 10 * e, 26 + 5 * e, 40, angle=-90 * e)
    if i >= 6:
        for k in range(3):
            if (i + k) % 2 == 0 or k == 1:
                f.put("💫", 30 + 11 * k, 8 + (k % 2) * 3, 11)


@scene(80, 52, 12, 90)
def eat(f, i, n):
    step = i % 4
    f.put("😋", 22, 26, 40, sy=0.94 if step == 3 else 1.0)
    food = ["🍔", "🍕", "🍩"][i // 4]
    t = step / 3
    f.put(food, 72 - 36 * t, 30 - 2 * t, 24 - 10 * t,
          alpha=1.0 if step < 3 else 0.6)


@scene(72, 52, 8, 150)
def fiew(f, i, n):
    if i < 4:
        f.put("😅", 26 + 1.2 * alt(i), 26, 40, angle=3 * alt(i // 2))
    else:
        k = i - 4
        f.put("😮‍💨", 26, 26, 40)
        f.put("💨", 54 + 3 * k, 30, 14 + 4 * k, alpha=1.0 - 0.15 * k)


@scene(80, 52, 8, 90)
def fight(f, i, n):
    p = ease(tri(i, n))
    f.put("🤜", 16 + 12 * p, 28, 26)
    f.put("🤛", 64 - 12 * p, 28, 26)
    if p > 0.8:
        f.put("💥", 40, 20, 26)


@scene(76, 52, 8, 140)
def flowers(f, i, n):
    f.put("😊", 22, 26, 38)
    p = tri(i, n)
    f.put("💐", 57 - 5 * p, 28, 34, angle=6 + 10 * p)
    if p > 0.6:
        f.put("❤️", 38, 7, 9)


@scene(72, 56, 8, 110)
def fphone(f, i, n):
    phone_call(f, i, n, "👩", False)


@scene(72, 52, 8, 90)
def freeze(f, i, n):
    f.put("🥶", 27 + 1.2 * alt(i), 27, 40)
    for k, x in enumerate((55, 66, 60)):
        t = (i / n + k / 3) % 1.0
        f.put("❄️", x + 2 * math.sin(2 * math.pi * (t + k / 3)),
              -4 + 60 * t, 11, angle=-90 * t)


def spots():
    rnd = random.Random(1234)
    out = []
    while len(out) < 11:
        x, y = rnd.uniform(-15, 15), rnd.uniform(-14, 15)
        if x * x + y * y < 14.5 ** 2 and not (-9 < y < -1 and abs(x) < 12):
            out.append((x, y, rnd.uniform(1.1, 1.8), rnd.random()))
    return out


SPOTS = None


@scene(76, 52, 8, 120)
def frufoli(f, i, n):
    global SPOTS
    if SPOTS is None:
        SPOTS = spots()
    cx, cy = 27 + 0.8 * alt(i), 26
    f.put("😣", cx, cy, 40)
    layer, d = f.draw()
    for x, y, r, phase in SPOTS:
        glow = 0.55 + 0.45 * abs(math.sin(math.pi * (i / n * 2 + phase)))
        R = r * SS
        X, Y = (cx + x) * SS, (cy + y) * SS
        d.ellipse([X - R, Y - R, X + R, Y + R],
                  fill=(225, 60, 60, round(230 * glow)))
        d.ellipse([X - R / 2, Y - R / 2, X + R / 2, Y + R / 2],
                  fill=(180, 25, 35, round(255 * glow)))
    f.add_layer(layer)
    f.put("🤚", 62, 27 + 7 * wave(i, n), 24, angle=-25)


@scene(72, 56, 10, [250, 100, 80, 80, 80, 80, 150, 150, 150, 300])
def gasp(f, i, n):
    if i < 2:
        f.put("😨", 36, 28 - i, 42)
    elif i < 6:
        f.put("😱", 36 + 2 * alt(i), 28, 42)
        if i % 2 == 0:
            f.put("❗", 64, 14, 20)
    else:
        e = ease((i - 6) / 3)
        f.put("😱", 36, 28 + 4 * e, 42, angle=-12 * e,
              tint=((170, 200, 225), 0.55 * e))
        f.put("💦", 58, 12 + 2 * e, 14, alpha=e)


@scene(72, 52, 8, 110)
def gift(f, i, n):
    f.put("🤩", 24, 26 - 1.5 * abs(wave(i, n, 0.25)), 38)
    hop = max(0.0, wave(i, n))
    f.put("🎁", 55, 30 - 6 * hop, 32, angle=8 * hop * alt(i // 4))


@scene(76, 56, 8, 110)
def gymn(f, i, n):
    f.put("🤸", 30, 29 - 5 * abs(wave(i, n, 0.0)), 40, angle=-45 * i)
    f.put("💪", 62, 32, 24 * (0.85 + 0.15 * tri(i, n)))


@scene(72, 52, 8, 130)
def hot(f, i, n):
    f.put("🥵", 26, 28, 40 * (1 + 0.03 * wave(i, n)))
    f.put("☀️", 58, 16, 28, angle=-i * 45 / n)


@scene(72, 52, 8, 90)
def hypnotic(f, i, n):
    f.put("😵‍💫", 24, 26, 38, angle=6 * wave(i, n))
    f.put("🌀", 56, 26, 30, angle=-360 * i / n)


@scene(72, 52, 8, 110)
def jingle(f, i, n):
    f.put("😆", 26, 28 - 3 * abs(wave(i, n)), 38)
    a = 22 * wave(i, n)
    f.put("🔔", 58 - 0.25 * a, 20, 26, angle=a)
    if i % 4 in (1, 3):
        f.put("🎵", 69, 42, 11)


@scene(80, 56, 8, [120, 100, 80, 80, 200, 160, 100, 100])
def karate(f, i, n):
    f.put("🥋", 24, 30, 42)
    broken = i in (4, 5)
    f.put("🧱", 62, 48 + (2 if broken else 0), 20,
          angle=(8 if broken else 0))
    chop = [0.0, 0.1, 0.45, 0.85, 1.0, 1.0, 0.5, 0.2][i]
    f.put("✋", 60 + 2 * chop, 14 + 18 * chop, 24, angle=80 + 15 * chop)
    if broken:
        f.put("💥", 66, 42, 18 if i == 4 else 14)


@scene(72, 52, 8, 110)
def kiss(f, i, n):
    f.put("😘", 24, 26, 38)
    t = i / n
    f.put("❤️", 42 + 24 * t, 28 - 16 * t, 8 + 10 * t,
          alpha=1.0 if t < 0.75 else 0.7)


@scene(72, 52, 8, 90)
def laugh(f, i, n):
    f.put("😂", 28, 26 + 1.5 * alt(i), 40, angle=6 * alt(i))
    f.put("👉", 58 + 3 * tri(i, n), 30, 24)


@scene(72, 52, 8, 110)
def love(f, i, n):
    f.put("😍", 26, 26, 40 * (1 + 0.04 * wave(i, n)))
    f.put("💕", 58, 22, 24 * (0.85 + 0.15 * abs(wave(i, n))))
    t = i / n
    f.put("❤️", 62 + 3 * math.sin(2 * math.pi * t), 48 - 12 * t, 8,
          alpha=1 - 0.6 * t)


@scene(68, 56, 8, 150)
def marines(f, i, n):
    a = 3 * wave(i, n)
    f.put("😐", 28, 34, 38, angle=a)
    f.put("🪖", 28 - 0.3 * a, 17, 38, angle=a)
    f.put("🎖️", 58, 34, 20, angle=10 * wave(i, n, 0.25))


@scene(80, 52, 10, 90)
def money(f, i, n):
    f.put("🤑", 24, 26, 40)
    f.put("💰", 68, 40, 20)
    for k in range(2):
        t = (i / n + k / 2) % 1.0
        f.put("💵", 78 - 32 * t, 14 + 6 * math.sin(2 * math.pi * t), 18,
              angle=20 * math.sin(2 * math.pi * t),
              alpha=1.0 if t < 0.8 else (1 - t) / 0.2)


@scene(76, 56, 8, 140)
def music(f, i, n):
    a = 8 * wave(i, n)
    f.put("😌", 28, 33, 34, angle=a)
    f.put("🎧", 28 - 0.12 * a, 28, 44, angle=a)
    for k, note in enumerate(("🎶", "🎵")):
        t = (i / n + k / 2) % 1.0
        f.put(note, 60 + 6 * t, 40 - 30 * t, 16,
              alpha=min(1.0, 4 * t, 4 * (1 - t)))


@scene(72, 56, 8, 110)
def my_god(f, i, n):
    f.put("🫢", 30 + 1.2 * alt(i), 30, 42)
    f.put("‼️", 62, 24, 24 * (0.8 + 0.2 * tri(i, n)))


@scene(72, 52, 8, 100)
def no(f, i, n):
    s = wave(i, n)
    f.put("😑", 28 + 4 * s, 26, 40, sx=1 - 0.08 * abs(s))
    f.put("❌", 61, 26, 20 * (0.85 + 0.15 * tri(i, n)))


@scene(72, 56, 8, 130)
def nurse(f, i, n):
    f.put("👩‍⚕️", 26, 30, 44)
    p = tri(i, n)
    f.put("💉", 57 + 3 * p, 24 - 3 * p, 28)


@scene(80, 52, 8, 90)
def sbang(f, i, n):
    f.put("🧱", 63, 26, 32)
    x = [18, 24, 31, 34, 29, 24, 20, 18][i]
    if i == 3:
        f.put("😖", x + 1, 27, 34, sx=0.85)
        f.put("💥", 46, 12, 20)
    else:
        f.put("😣", x, 27, 34, angle=-6 if i > 3 else 0)
        if i == 4:
            f.put("💫", 32, 7, 12)


@scene(72, 52, 8, 140)
def sgrunt(f, i, n):
    f.put("😠" if i % 4 < 2 else "😤", 26, 27, 40)
    f.put("💢", 58, 16, 20 * (0.8 + 0.2 * tri(i, n)))
    f.put("🍋", 58, 40, 16, angle=15 * wave(i, n))


@scene(80, 56, 12, 90)
def sky(f, i, n):
    f.put("🏔️", 56, 30, 46)
    t = i / n
    x, y = 4 + 64 * t, 8 + 40 * t
    layer, d = f.draw()
    for k in range(1, 5):
        # a trail of powder snow behind the skis
        r = (1.8 - 0.3 * k) * SS
        px, py = (x - 6 - 4 * k) * SS, (y + 8 - 3 * k + (k % 2)) * SS
        d.ellipse([px - r, py - r, px + r, py + r],
                  fill=(175, 210, 240, 220 - 40 * k))
    f.add_layer(layer)
    f.put_snowless("⛷️", x, y, 28, flip=True)


@scene(68, 52, 8, 220)
def sleep(f, i, n):
    b = wave(i, n)
    f.put("😴", 26, 28, 38, sx=1 + 0.03 * b, sy=1 - 0.03 * b)
    t = i / n
    f.put("💤", 52 + 6 * t, 22 - 10 * t, 12 + 8 * t,
          alpha=min(1.0, 3 * t + 0.2, 4 * (1 - t)))


def puffs(f, i, n, x0, y0, rise, colour, count):
    """Round puffs of smoke or steam drifting up from (x0, y0)."""
    layer, d = f.draw()
    for k in range(count):
        t = (i / n + k / count) % 1.0
        x = x0 + 6 * t + 2 * math.sin(2 * math.pi * t * 1.5)
        y = y0 - rise * t
        r = (2 + 4 * t) * SS
        a = round(170 * min(1.0, 4 * t + 0.2) * (1 - t))
        d.ellipse([x * SS - r, y * SS - r, x * SS + r, y * SS + r],
                  fill=colour + (a,))
    f.add_layer(layer)


@scene(76, 52, 8, 160)
def smoke(f, i, n):
    f.put("😏", 22, 24, 36)
    f.put("🚬", 47, 23, 26, flip=True)
    puffs(f, i, n, 60, 24, 22, (175, 178, 185), 3)


@scene(80, 52, 10, 80)
def soccer(f, i, n):
    f.put("🥅", 64, 28, 32)
    t = i / (n - 1)
    f.put("⚽", 8 + 56 * t, 44 - 10 * t - 16 * math.sin(math.pi * t), 16,
          angle=-60 * i)


@scene(72, 56, 8, 130)
def surgical(f, i, n):
    f.put("😷", 26, 30, 40)
    f.put("🩺", 60, 40, 20)
    f.put("🔪", 58 + 2 * tri(i, n), 16 + 2 * tri(i, n), 20,
          angle=-20 + 12 * wave(i, n))


@scene(80, 56, 8, 90)
def typing(f, i, n):
    f.put("🤓", 40, 17, 28)
    f.put("⌨️", 40, 42, 48)
    f.put("🫳", 27, 33 + (2.5 if i % 2 == 0 else 0), 16, flip=True)
    f.put("🫳", 53, 33 + (2.5 if i % 2 == 1 else 0), 16)


@scene(72, 52, 8, 120)
def what(f, i, n):
    f.put("😳" if i < 4 else "🤨", 26, 26, 40)
    pop = [0.6, 0.9, 1.1, 1.0, 0.6, 0.9, 1.1, 1.0][i]
    f.put("⁉️", 58, 24, 24 * pop)


@scene(68, 52, 8, 140)
def worried(f, i, n):
    f.put("😟", 28, 27, 40, angle=5 * wave(i, n))
    t = i / n
    f.put("💧", 48 + 2 * t, 12 + 12 * t, 9,
          alpha=1.0 if t < 0.75 else 0.5)


@scene(72, 52, 8, 110)
def yes(f, i, n):
    s = abs(wave(i, n))
    f.put("🙂", 28, 25 + 3 * s, 40, sy=1 - 0.06 * s)
    f.put("✅", 61, 26, 20 * (0.85 + 0.15 * tri(i, n)))


# ---------------------------------------------------------------------------
# GIF output


def build_palette(frames):
    """One palette for all frames, with pure white in it."""
    w, h = frames[0].size
    strip = Image.new("RGB", (w, h * len(frames)))
    for k, fr in enumerate(frames):
        strip.paste(fr, (0, h * k))
    q = strip.quantize(colors=255, method=Image.Quantize.MEDIANCUT,
                       dither=Image.Dither.NONE)
    pal = q.getpalette()[:255 * 3]
    pal += [0] * (255 * 3 - len(pal))
    entries = [tuple(pal[k:k + 3]) for k in range(0, len(pal), 3)]
    nearest = min(range(len(entries)),
                  key=lambda k: sum((255 - c) ** 2 for c in entries[k]))
    entries[nearest] = WHITE
    flat = [c for e in entries for c in e]
    pimg = Image.new("P", (1, 1))
    pimg.putpalette(flat)
    return pimg


def save_gif(path, frames, durations):
    pimg = build_palette(frames)
    quantized = [fr.quantize(palette=pimg, dither=Image.Dither.FLOYDSTEINBERG)
                 for fr in frames]
    quantized[0].save(path, format="GIF", save_all=True,
                      append_images=quantized[1:], loop=0,
                      duration=durations, disposal=1, optimize=False)


def render_scene(name, drawing):
    """The frames at the GIF's size, the frames stretched to a dense
    screen's cell, and the frame durations."""
    w, h, n, ms, fn = SCENES[drawing]
    frames, dense = [], []
    for i in range(n):
        fr = Frame(w, h)
        fn(fr, i, n)
        frames.append(fr.result())
        dense.append(fr.result((DENSE_CELL, DENSE_CELL)))
    durations = list(ms) if isinstance(ms, list) else [ms] * n
    assert len(durations) == n, name
    return frames, dense, durations


# ---------------------------------------------------------------------------
# The catalog


EMOTICON_LINE = re.compile(r"([A-Za-z0-9_-]+) +([a-z_][a-z0-9_]*) +(\S.*)")


def read_emoticons(path):
    """(file name, drawing) of each emoticon of the catalog's list, in
    its order; every drawing named must exist and every drawing be used."""
    emoticons = []
    for number, line in enumerate(path.read_text("utf-8").splitlines(), 1):
        if not line or line.startswith("#"):
            continue
        match = EMOTICON_LINE.fullmatch(line)
        if not match:
            sys.exit("make-artwork.py: %s:%d: not a file name, a drawing "
                     "and a caption" % (path, number))
        if match[2] not in SCENES:
            sys.exit("make-artwork.py: %s:%d: no function draws %s"
                     % (path, number, match[2]))
        emoticons.append((match[1], match[2]))
    unused = sorted(set(SCENES) - {drawing for _, drawing in emoticons})
    if unused:
        sys.exit("make-artwork.py: no emoticon of %s uses %s"
                 % (path, ", ".join(unused)))
    return emoticons


def remove_others(folder, pattern, keep):
    """Removes the pictures of emoticons the list no longer holds."""
    for path in sorted(folder.glob(pattern)):
        if path.name not in keep:
            path.unlink()
            print("removed %s" % path)


# ---------------------------------------------------------------------------
# Icons


def supersampled(size, paint, factor=8):
    big = Image.new("RGBA", (size * factor, size * factor), (0, 0, 0, 0))
    paint(big, ImageDraw.Draw(big), size * factor)
    return big.resize((size, size), LANCZOS)


def tick_icon(size):
    def paint(im, d, s):
        pts = [(0.16 * s, 0.54 * s), (0.40 * s, 0.77 * s),
               (0.85 * s, 0.24 * s)]
        for width, colour in ((0.21, (27, 110, 40, 255)),
                              (0.14, (60, 175, 70, 255))):
            wpx = round(width * s)
            d.line(pts, fill=colour, width=wpx, joint="curve")
            for x, y in (pts[0], pts[-1]):
                r = wpx / 2
                d.ellipse([x - r, y - r, x + r, y + r], fill=colour)
        # a soft highlight along the long stroke
        hl = [(0.44 * s, 0.66 * s), (0.80 * s, 0.25 * s)]
        d.line(hl, fill=(140, 220, 140, 200), width=max(1, round(0.035 * s)))
    return supersampled(size, paint)


def help_icon(size):
    mark = glyph("❓").getchannel("A")

    def paint(im, d, s):
        m = 0.04 * s
        d.ellipse([m, m, s - m, s - m], fill=(28, 86, 170, 255))
        d.ellipse([m * 2.2, m * 2.2, s - m * 2.2, s - m * 2.2],
                  fill=(52, 120, 210, 255))
        # a lighter upper half for some depth
        hi = Image.new("RGBA", im.size, (0, 0, 0, 0))
        ImageDraw.Draw(hi).ellipse([0.16 * s, 0.08 * s, 0.84 * s, 0.56 * s],
                                   fill=(255, 255, 255, 40))
        im.alpha_composite(hi)
        mh = round(0.66 * s)
        mw = round(mark.width * mh / mark.height)
        alpha = mark.resize((mw, mh), LANCZOS)
        white = Image.new("RGBA", (mw, mh), (255, 255, 255, 255))
        white.putalpha(alpha)
        im.alpha_composite(white, ((s - mw) // 2, (s - mh) // 2))
    return supersampled(size, paint)


def app_icon(size):
    """A smiley in front of a clipboard: copy a smiley."""
    def paint(im, d, s):
        clip = glyph("📋")
        ch = round(0.94 * s)
        cw = round(clip.width * ch / clip.height)
        im.alpha_composite(clip.resize((cw, ch), LANCZOS),
                           (round(0.03 * s), round(0.02 * s)))
        face = glyph("😀")
        fs = round((0.74 if size <= 16 else 0.64) * s)
        fw = round(face.width * fs / max(face.size))
        fh = round(face.height * fs / max(face.size))
        im.alpha_composite(face.resize((fw, fh), LANCZOS),
                           (s - fw, s - fh))
    return supersampled(size, paint, factor=2)


def save_png(im, path):
    im.save(path, format="PNG", optimize=True)


# ---------------------------------------------------------------------------


def contact_sheet(results, path):
    scale, pad = 2, 6
    rows = []
    for name, frames, _ in results:
        rows.append((name, frames))
    maxw = max(fr[0].width for _, fr in rows)
    maxh = max(fr[0].height for _, fr in rows)
    cols = 8
    cw, ch = maxw * scale + pad, maxh * scale + pad
    sheet = Image.new("RGB", (100 + cols * cw, len(rows) * ch), (70, 110, 190))
    d = ImageDraw.Draw(sheet)
    for r, (name, frames) in enumerate(rows):
        d.text((4, r * ch + ch // 2 - 6), "%s %dx%d/%d" % (
            name, frames[0].width, frames[0].height, len(frames)),
            fill=WHITE)
        step = max(1, math.ceil(len(frames) / cols))
        for c, fr in enumerate(frames[::step][:cols]):
            big = fr.resize((fr.width * scale, fr.height * scale),
                            Image.Resampling.NEAREST)
            sheet.paste(big, (100 + c * cw, r * ch))
    sheet.save(path)


def main():
    global GLYPHS
    ap = argparse.ArgumentParser(
        description="Build the emoticon GIFs and icons of Velquin.")
    ap.add_argument("--root", type=Path,
                    default=Path(__file__).resolve().parent.parent,
                    help="top of the source tree (default: %(default)s)")
    ap.add_argument("--sheet", type=Path,
                    help="also write a contact sheet PNG here")
    args = ap.parse_args()

    GLYPHS = Glyphs()
    gif_dir = args.root / "assets" / "ForumGif"
    dense_dir = args.root / "assets" / "dense" / "ForumGif"
    icon_dir = args.root / "assets" / "icons"
    for folder in (gif_dir, dense_dir, icon_dir):
        folder.mkdir(parents=True, exist_ok=True)

    emoticons = read_emoticons(args.root / "src" / "catalog" / "emoticons.txt")
    results = []
    for name, drawing in emoticons:
        frames, dense, durations = render_scene(name, drawing)
        save_gif(gif_dir / (name + ".gif"), frames, durations)
        save_gif(dense_dir / (name + "@2x.gif"), dense, durations)
        results.append((name, frames, durations))
    remove_others(gif_dir, "*.gif", {name + ".gif" for name, _ in emoticons})
    remove_others(dense_dir, "*@2x.gif",
                  {name + "@2x.gif" for name, _ in emoticons})

    for scale, suffix in ((1, ""), (2, "@2x")):
        save_png(tick_icon(BUTTON_SIZE * scale),
                 icon_dir / ("tick%s.png" % suffix))
        save_png(help_icon(BUTTON_SIZE * scale),
                 icon_dir / ("help%s.png" % suffix))
        save_png(tick_icon(SMALL_TICK_SIZE * scale),
                 icon_dir / ("tick-small%s.png" % suffix))
    for size in (16, 32, 48, 64, 256):
        save_png(app_icon(size), icon_dir / ("velquin-%d.png" % size))

    if args.sheet:
        contact_sheet(results, args.sheet)
    print("wrote %d GIFs to %s and icons to %s"
          % (len(results), gif_dir, icon_dir))


if __name__ == "__main__":
    main()
