#!/usr/bin/python3
"""A clock on an fbcanvas canvas: the time drawn with Pillow, once a second.

Each second's picture goes out through Canvas.show(), which sends only the pixels that changed
since the last one: after the first second, only the digits that changed.

    python3 examples/clock.py --host 127.0.0.1
"""
import argparse
import sys
import time

from PIL import Image, ImageDraw, ImageFont

import fbcanvas


def face(text, font, scale):
    """The time as light text on black, scaled up without smoothing: two colours only, both
    exact in the one-byte 3-3-2 record type (4 bytes a pixel)."""
    left, top, right, bottom = font.getbbox("00:00:00")
    width, height = right + 2, bottom + 2
    small = Image.new("RGB", (width, height), "black")
    ImageDraw.Draw(small).text((1, 1), text, font=font, fill=(0xE0, 0xE0, 0xC0))
    return small.resize((width * scale, height * scale), Image.NEAREST)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--host", default="127.0.0.1", help="the canvas (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=5005)
    parser.add_argument("--x", type=int, default=16, help="where the clock goes (default 16, 16)")
    parser.add_argument("--y", type=int, default=16)
    parser.add_argument("--scale", type=int, default=8, help="pixels per font pixel (default 8)")
    parser.add_argument("--ticks", type=int, default=0, help="stop after this many (default never)")
    parser.add_argument("--quiet", action="store_true", help="no line per second")
    args = parser.parse_args()
    if args.scale < 1:
        parser.error("--scale must be at least 1")

    font = ImageFont.load_default()
    try:
        canvas = fbcanvas.Canvas(args.host, port=args.port)
        canvas.set_refresh(60)  # the whole face again once a minute, to heal lost datagrams
        before = 0
        tick = 0
        while args.ticks == 0 or tick < args.ticks:
            canvas.show(face(time.strftime("%H:%M:%S"), font, args.scale), x=args.x, y=args.y)
            sent = canvas.summary()["datagrams"]
            if not args.quiet:
                print(f"{time.strftime('%H:%M:%S')}: {sent - before} datagrams", flush=True)
            before = sent
            tick += 1
            next_second = int(time.time()) + 1
            while time.time() < next_second:  # until the next second starts
                time.sleep(next_second - time.time() + 0.002)
    except (OSError, ValueError) as e:
        print(f"clock.py: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
