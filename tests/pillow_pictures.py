#!/usr/bin/python3
"""Pictures made and decoded with Pillow, the reference for what an image viewer shows.

make OUT WIDTH HEIGHT MODE SUBSAMPLING PROGRESSIVE ORIENTATION QUALITY
    A JPEG of a photo-like drawing (smooth gradients, hard edges, fine noise): MODE is RGB, L or
    CMYK; SUBSAMPLING 0 (4:4:4), 1 (4:2:2) or 2 (4:2:0); ORIENTATION 0 writes no EXIF block.
png OUT WIDTH HEIGHT ALPHA [VARIANT]
    The same drawing as an 8-bit PNG; ALPHA 1 gives it an alpha ramp and a transparent hole;
    VARIANT 1 mirrors it left to right, 2 top to bottom.
decode IN OUT [ICC]
    IN as Pillow shows it: turned upright by its EXIF Orientation, as 8-bit RGB (CMYK converted
    as Pillow converts it); with ICC (a file), the pixels are taken from that profile to sRGB.
    Writes the raw RGB rows to OUT and prints "WIDTH HEIGHT".
stored IN OUT
    As decode, but as IN stores its pixels (no turn), as RGBA.
"""
import io
import random
import sys

from PIL import Image, ImageCms, ImageOps


def drawing(width, height):
    rng = random.Random(width * 1000 + height)
    im = Image.new("RGB", (width, height))
    px = im.load()
    for y in range(height):
        for x in range(width):
            r = x * 255 // max(1, width - 1)
            g = y * 255 // max(1, height - 1)
            b = (x * 3 + y * 5) % 256
            if (x // 9 + y // 7) % 3 == 0:  # hard-edged blocks of saturated colour
                r, g, b = (230, 30, 60) if (x // 9) % 2 else (20, 200, 90)
            n = rng.randint(-12, 12)
            px[x, y] = tuple(min(255, max(0, v + n)) for v in (r, g, b))
    return im


def make(out, width, height, mode, subsampling, progressive, orientation, quality):
    im = drawing(int(width), int(height)).convert(mode)
    options = {"quality": int(quality), "progressive": progressive == "1"}
    if mode != "L":
        options["subsampling"] = int(subsampling)
    if int(orientation):
        exif = Image.Exif()
        exif[0x0112] = int(orientation)
        options["exif"] = exif.tobytes()
    im.save(out, "JPEG", **options)


def png(out, width, height, alpha, variant="0"):
    im = drawing(int(width), int(height))
    if variant == "1":
        im = ImageOps.mirror(im)
    elif variant == "2":
        im = ImageOps.flip(im)
    if alpha == "1":
        im.putalpha(Image.linear_gradient("L").resize(im.size))
        im.paste((0, 0, 0, 0), (4, 4, 14, 12))
    im.save(out, "PNG")


def decode(path, out, icc=None):
    im = ImageOps.exif_transpose(Image.open(path))
    if icc:
        with open(icc, "rb") as f:
            source = ImageCms.ImageCmsProfile(io.BytesIO(f.read()))
        im = ImageCms.profileToProfile(im, source, ImageCms.createProfile("sRGB"),
                                       renderingIntent=ImageCms.INTENT_PERCEPTUAL)
    im = im.convert("RGBA" if "A" in im.mode else "RGB")
    with open(out, "wb") as f:
        f.write(im.tobytes())
    print(im.width, im.height, len(im.mode))


def stored(path, out):
    im = Image.open(path).convert("RGBA")
    with open(out, "wb") as f:
        f.write(im.tobytes())
    print(im.width, im.height)


if __name__ == "__main__":
    {"make": make, "png": png, "decode": decode, "stored": stored}[sys.argv[1]](*sys.argv[2:])
