#!/usr/bin/python3
"""Draws Vestral's artwork: the brand image of the web UI and the packaging icons.

    scripts/draw-icons.py        (Debian's python3 with python3-pil)

Writes src/frontend/assets/icons/light_bird.png (1024 x 1024, a light bird on a
transparent ground; the page puts it on its own gradient) and, under
packaging/icons/, 32x32.png, 128x128.png, 128x128@2x.png, icon.icns and
icon.ico (the same bird on a rounded dark-green tile). The images are
committed; run this again only to change them.
"""

from pathlib import Path

from PIL import Image, ImageChops, ImageDraw, ImageFilter

ROOT = Path(__file__).resolve().parent.parent
BRAND = ROOT / "src" / "frontend" / "assets" / "icons" / "light_bird.png"
PACKAGING = ROOT / "packaging" / "icons"

SIZE = 1024
SCALE = 4  # drawn large and scaled down for smooth edges
TEAL = (45, 212, 191)
GREEN = (74, 222, 128)
MINT = (236, 253, 245)
DEEP = (6, 78, 59)


def bezier(points, steps=64):
    """Points along a Bezier curve of any order, in drawing units."""
    out = []
    for i in range(steps + 1):
        t = i / steps
        layer = list(points)
        while len(layer) > 1:
            layer = [((1 - t) * a[0] + t * b[0], (1 - t) * a[1] + t * b[1]) for a, b in zip(layer, layer[1:])]
        out.append(layer[0])
    return out


def path(*curves):
    """Joins curves given in units of 1/1000 of the image into one outline."""
    unit = SIZE * SCALE / 1000
    outline = []
    for curve in curves:
        outline.extend(bezier(curve))
    return [(x * unit, y * unit) for x, y in outline]


def gradient(size, start, end):
    """A diagonal gradient from the top left to the bottom right."""
    w, h = size
    small = Image.new("RGB", (2, 2))
    small.putpixel((0, 0), start)
    small.putpixel((1, 1), end)
    mid = tuple((a + b) // 2 for a, b in zip(start, end))
    small.putpixel((1, 0), mid)
    small.putpixel((0, 1), mid)
    return small.resize((w, h), Image.BILINEAR)


def bird_masks():
    """The bird's silhouette, its wing highlight and its eye, as masks."""
    big = SIZE * SCALE
    body = Image.new("L", (big, big), 0)
    draw = ImageDraw.Draw(body)
    # Body and head: one smooth outline from the beak round the breast to the tail.
    draw.polygon(path(
        [(742, 318), (800, 322), (842, 346), (872, 372)],     # beak, upper edge
        [(872, 372), (830, 384), (800, 392), (782, 410)],     # beak, lower edge
        [(782, 410), (760, 560), (640, 700), (430, 730)],     # breast and belly
        [(430, 730), (330, 744), (240, 770), (150, 842)],     # under the tail
        [(150, 842), (196, 760), (236, 712), (262, 672)],     # tail tip, back edge
        [(262, 672), (200, 676), (150, 690), (104, 716)],     # second tail feather
        [(104, 716), (190, 600), (330, 560), (470, 520)],     # back
        [(470, 520), (560, 470), (600, 380), (650, 340)],     # nape
        [(650, 340), (690, 316), (716, 312), (742, 318)],     # crown
    ), fill=255)
    # The raised wing, sweeping up and back from the shoulder.
    draw.polygon(path(
        [(520, 560), (470, 420), (420, 300), (300, 150)],
        [(300, 150), (430, 190), (560, 260), (640, 380)],
        [(640, 380), (660, 440), (640, 520), (520, 560)],
    ), fill=255)

    wing_light = Image.new("L", (big, big), 0)
    ImageDraw.Draw(wing_light).polygon(path(
        [(540, 520), (500, 420), (450, 320), (360, 205)],
        [(360, 205), (470, 250), (560, 310), (610, 400)],
        [(610, 400), (620, 450), (600, 500), (540, 520)],
    ), fill=255)

    eye = Image.new("L", (big, big), 0)
    unit = big / 1000
    cx, cy, r = 712 * unit, 360 * unit, 17 * unit
    ImageDraw.Draw(eye).ellipse((cx - r, cy - r, cx + r, cy + r), fill=255)
    return body, wing_light, eye


def draw_bird():
    """The bird on a transparent ground, SIZE x SIZE."""
    big = SIZE * SCALE
    body, wing_light, eye = bird_masks()
    image = Image.new("RGBA", (big, big), (0, 0, 0, 0))

    # A soft dark rim keeps the bird readable on light and dark grounds alike.
    rim = body.filter(ImageFilter.MaxFilter(41)).filter(ImageFilter.GaussianBlur(10))
    image.paste(Image.new("RGBA", (big, big), DEEP + (255,)), (0, 0), rim.point(lambda v: v * 7 // 10))

    image.paste(gradient((big, big), GREEN, TEAL).convert("RGBA"), (0, 0), body)
    highlight = ImageChops.multiply(wing_light, body).point(lambda v: v * 55 // 100)
    image.paste(Image.new("RGBA", (big, big), MINT + (255,)), (0, 0), highlight)
    image.paste(Image.new("RGBA", (big, big), DEEP + (255,)), (0, 0), eye)
    return image.resize((SIZE, SIZE), Image.LANCZOS)


def tile(bird):
    """The bird on a rounded dark-green tile, for the packaging icons."""
    big = SIZE * SCALE
    ground = gradient((big, big), (19, 78, 74), (10, 26, 26)).convert("RGBA")
    mask = Image.new("L", (big, big), 0)
    inset = big * 4 // 100
    ImageDraw.Draw(mask).rounded_rectangle((inset, inset, big - inset, big - inset), radius=big * 22 // 100, fill=255)
    icon = Image.new("RGBA", (big, big), (0, 0, 0, 0))
    icon.paste(ground, (0, 0), mask)
    icon = icon.resize((SIZE, SIZE), Image.LANCZOS)
    inner = bird.resize((SIZE * 80 // 100, SIZE * 80 // 100), Image.LANCZOS)
    offset = (SIZE - inner.width) // 2
    icon.alpha_composite(inner, (offset, offset))
    return icon


def main():
    bird = draw_bird()
    BRAND.parent.mkdir(parents=True, exist_ok=True)
    bird.save(BRAND, optimize=True)

    icon = tile(bird)
    PACKAGING.mkdir(parents=True, exist_ok=True)
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        icon.resize((size, size), Image.LANCZOS).save(PACKAGING / name, optimize=True)
    icon.save(PACKAGING / "icon.ico", sizes=[(16, 16), (24, 24), (32, 32), (48, 48), (64, 64), (128, 128), (256, 256)])
    icon.save(PACKAGING / "icon.icns")


if __name__ == "__main__":
    main()
