#!/usr/bin/python3
"""A NumPy plasma on an fbcanvas canvas at 30 frames a second.

    examples/plasma.py [--host HOST] [--port PORT]

It runs under Debian's /usr/bin/python3 with python3-numpy, and the module fbcanvas from
python3-fbcanvas or from a build tree (. build/env).
"""
import argparse
import sys
import time

from example_canvas import add_canvas_options, canvas_port, require

np = require("numpy", "NumPy", "python3-numpy")
fbcanvas = require("fbcanvas", "the module fbcanvas", "python3-fbcanvas")


def plasma(width, height, t):
    """One frame, H x W x 3 uint8: sums of sines over the plane, as hues."""
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    v = (np.sin(x / 16 + t) + np.sin(y / 8 + t / 2) + np.sin((x + y) / 16 + t / 3) +
         np.sin(np.hypot(x - width / 2, y - height / 2) / 8 - t))
    phase = v * np.pi / 2
    rgb = np.stack([np.sin(phase), np.sin(phase + 2 * np.pi / 3), np.sin(phase + 4 * np.pi / 3)],
                   axis=-1)
    return ((rgb + 1) * 127.5).astype(np.uint8)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    add_canvas_options(parser)
    parser.add_argument("--size", default="320x240", help="WxH (default 320x240)")
    parser.add_argument("--fps", type=float, default=30)
    parser.add_argument("--rate", type=float, default=100000, help="datagrams per second")
    parser.add_argument("--frames", type=int, default=0, help="stop after this many (default never)")
    args = parser.parse_args()
    try:
        width, height = (int(v) for v in args.size.split("x"))
    except ValueError:
        parser.error(f"--size wants WxH, not '{args.size}'")
    port = canvas_port(parser, args)
    canvas = None
    start = time.monotonic()
    frame = 0
    try:
        canvas = fbcanvas.Canvas(args.host, port=port, rate=args.rate)
        while args.frames == 0 or frame < args.frames:
            canvas.show(plasma(width, height, frame / args.fps))
            frame += 1
            delay = start + frame / args.fps - time.monotonic()
            if delay > 0:
                time.sleep(delay)
    except (OSError, ValueError) as e:
        print(f"plasma.py: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        pass
    if canvas is None:
        return 0
    seconds = max(time.monotonic() - start, 1e-6)
    s = canvas.summary()
    print(f"{frame} frames in {seconds:.1f} s ({frame / seconds:.1f} fps), "
          f"{s['datagrams']} datagrams, {s['bytes']} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
