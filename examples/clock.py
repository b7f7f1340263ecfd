#!/usr/bin/python3
"""A clock on an fbcanvas canvas: the time in any font the machine has, once a second.

The face is drawn by fbcanvas.text_picture() (fontconfig, HarfBuzz, FreeType: the pixels that
fbcanvas-send --text paints) over a background, and goes out through Canvas.show(), which sends
only the pixels that changed since the last one: after the first second, only the digits that
changed.

    examples/clock.py [--host HOST] [--port PORT]
    examples/clock.py --font "DejaVu Sans Mono:bold" --size 160 --colour ffb000

It runs under Debian's /usr/bin/python3 with the module fbcanvas from python3-fbcanvas or from a
build tree (. build/env).
"""
import argparse
import re
import sys
import time

from example_canvas import add_canvas_options, canvas_port, require

fbcanvas = require("fbcanvas", "the module fbcanvas", "python3-fbcanvas")


def face(text, args, width=0):
    """The time drawn centred in a box `width` wide (0: its own width), over the background."""
    return fbcanvas.text_picture(text, font=args.font, size=args.size, colour=args.colour,
                                 background=args.background, align="centre", width=width)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    add_canvas_options(parser)
    parser.add_argument("--x", type=int, default=16, help="where the clock goes (default 16, 16)")
    parser.add_argument("--y", type=int, default=16)
    parser.add_argument("--font", default="DejaVu Sans Mono:bold",
                        help="a fontconfig pattern or a font file (default DejaVu Sans Mono:bold)")
    parser.add_argument("--size", type=int, default=96, help="the em in pixels (default 96)")
    parser.add_argument("--colour", default="e0e0c0", help="RRGGBB[AA] (default e0e0c0)")
    parser.add_argument("--background", default="000000", help="RRGGBB[AA] (default 000000)")
    parser.add_argument("--ticks", type=int, default=0, help="stop after this many (default never)")
    parser.add_argument("--quiet", action="store_true", help="no line per second")
    args = parser.parse_args()
    port = canvas_port(parser, args)

    try:
        # Every face as wide as the widest digits make it, so that show() compares like with like.
        width = max(face(re.sub(r"\d", d, "00:00:00"), args).shape[1] for d in "0123456789")
        canvas = fbcanvas.Canvas(args.host, port=port)
        canvas.set_refresh(60)  # the whole face again once a minute, to heal lost datagrams
        before = 0
        tick = 0
        second = int(time.time())
        while args.ticks == 0 or tick < args.ticks:
            # The face of `second` is drawn before it starts and shown as soon as it has. The
            # second is named here rather than read back: the clock that localtime() reads
            # without an argument lags time.time() by up to a kernel tick, and would name the
            # second before.
            text = time.strftime("%H:%M:%S", time.localtime(second))
            picture = face(text, args, width)
            if time.time() > second + 0.9:
                # Too late to be shown within its second (the first one, begun before the clock
                # started, or a slow machine): the face of the next second instead.
                second = int(time.time()) + 1
                continue
            while time.time() < second:
                time.sleep(max(second - time.time(), 0.0005))
            canvas.show(picture, x=args.x, y=args.y)
            sent = canvas.summary()["datagrams"]
            if not args.quiet:
                n = sent - before
                print(f"{text}: {n} datagram{'' if n == 1 else 's'}", flush=True)
            before = sent
            tick += 1
            # The next second; or, after a send that took longer than one, the next one to come.
            second = max(second + 1, int(time.time()) + 1)
    except (OSError, ValueError) as e:
        print(f"clock.py: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
