#!/usr/bin/python3
"""A ticker on an fbcanvas canvas: text moving right to left across a box, smoothly.

Each line read from standard input (or --text) becomes the next message; the text is drawn once
by fbcanvas.text_picture() and every frame is a window into it, sent through Canvas.show(), which
sends only the pixels that changed.

    tail -f /var/log/syslog | examples/ticker.py [--host HOST] [--port PORT] --width 800
    examples/ticker.py --text "Next talk: 14:30, room B" --loop

It runs under Debian's /usr/bin/python3 with python3-numpy, and the module fbcanvas from
python3-fbcanvas or from a build tree (. build/env).
"""
import argparse
import sys
import time

from example_canvas import add_canvas_options, canvas_port, require

np = require("numpy", "NumPy", "python3-numpy")
fbcanvas = require("fbcanvas", "the module fbcanvas", "python3-fbcanvas")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    add_canvas_options(parser)
    parser.add_argument("--x", type=int, default=0, help="the box's left edge (default 0)")
    parser.add_argument("--y", type=int, default=0, help="the box's top (default 0)")
    parser.add_argument("--width", type=int, default=640, help="the box's width (default 640)")
    parser.add_argument("--text", help="the message (default: lines from standard input)")
    parser.add_argument("--font", default="", help="a fontconfig pattern or a font file")
    parser.add_argument("--size", type=int, default=32, help="the em in pixels (default 32)")
    parser.add_argument("--colour", default="ffffff", help="RRGGBB[AA] (default ffffff)")
    parser.add_argument("--background", default="000000", help="RRGGBB (default 000000)")
    parser.add_argument("--speed", type=float, default=120, help="pixels per second (default 120)")
    parser.add_argument("--fps", type=float, default=30, help="frames per second (default 30)")
    parser.add_argument("--loop", action="store_true", help="show --text again and again")
    parser.add_argument("--quiet", action="store_true", help="no line per message")
    args = parser.parse_args()
    if args.width < 1 or args.speed <= 0 or args.fps <= 0:
        parser.error("--width, --speed and --fps must be above 0")
    port = canvas_port(parser, args)

    def messages():
        if args.text is not None:
            while True:
                yield args.text
                if not args.loop:
                    return
        for line in sys.stdin:
            if line.strip():
                yield line.rstrip("\n")

    try:
        canvas = fbcanvas.Canvas(args.host, port=port)
        canvas.set_refresh(0)
        for message in messages():
            strip = fbcanvas.text_picture(message, font=args.font, size=args.size,
                                          colour=args.colour, background=args.background)
            h, w, _ = strip.shape
            background = fbcanvas.text_picture(" ", font=args.font, size=args.size,
                                               background=args.background)[0, 0]
            frame = np.empty((h, args.width, 4), np.uint8)
            start = time.monotonic()
            while True:
                # The strip's left edge: at the box's right edge first, moving left.
                left = args.width - round(args.speed * (time.monotonic() - start))
                frame[:] = background
                if left + w <= 0:
                    canvas.show(frame, x=args.x, y=args.y)  # the box empty again
                    break
                a, b = max(0, -left), min(w, args.width - left)
                if a < b:
                    frame[:, left + a:left + b] = strip[:, a:b]
                canvas.show(frame, x=args.x, y=args.y)
                time.sleep(max(0.0, 1 / args.fps - (time.monotonic() - start) % (1 / args.fps)))
            if not args.quiet:
                print(f"shown: {message}", flush=True)
    except (OSError, ValueError) as e:
        print(f"ticker.py: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 0
    return 0


if __name__ == "__main__":
    sys.exit(main())
