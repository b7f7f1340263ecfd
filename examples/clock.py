#!/usr/bin/python3
"""A clock on an fbcanvas canvas: the time in any font the machine has, once a second.

The face is drawn by fbcanvas.text_picture() (fontconfig, HarfBuzz, FreeType: the pixels that
fbcanvas-send --text paints) over a background, and goes out through Canvas.show(), which sends
only the pixels that changed since the last one: after the first second, only the digits that
changed.

    python3 examples/clock.py --host 127.0.0.1
    python3 examples/clock.py --font "DejaVu Sans Mono:bold" --size 160 --colour ffb000
"""
import argparse
import re
import sys
import time

import fbcanvas


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--host", default="127.0.0.1", help="the canvas (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=5005)
    parser.add_argument("--x", type=int, default=16, help="where the clock goes (default 16, 16)")
    parser.add_argument("--y", type=int, default=16)
    parser.add_argument("--font", default="DejaVu Sans Mono:bold",
                        help="a fontconfig pattern or a font file (default DejaVu Sans Mono:bold)")
    parser.add_argument("--size", type=int, default=96, help="the em in pixels (default 96)")
    parser.add_argument("--colour", default="e0e0c0", help="RRGGBB[AA] (default e0e0c0)")
    parser.add_argument("--background", default="000000", help="RRGGBB[AA] (default 000000)")
    parser.add_argument("--format", default="%H:%M:%S", help="strftime format (default %%H:%%M:%%S)")
    parser.add_argument("--ticks", type=int, default=0, help="stop after this many (default never)")
    parser.add_argument("--quiet", action="store_true", help="no line per second")
    args = parser.parse_args()

    try:
        def face(text, width=0):
            return fbcanvas.text_picture(text, font=args.font, size=args.size, colour=args.colour,
                                         background=args.background, align="centre", width=width)

        # Every face as wide as the widest digits make it, so that show() compares like with like.
        sample = time.strftime(args.format)
        width = max(face(re.sub(r"\d", d, sample)).shape[1] for d in "0123456789")
        canvas = fbcanvas.Canvas(args.host, port=args.port)
        canvas.set_refresh(60)  # the whole face again once a minute, to heal lost datagrams
        before = 0
        tick = 0
        while args.ticks == 0 or tick < args.ticks:
            canvas.show(face(time.strftime(args.format), width), x=args.x, y=args.y)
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
