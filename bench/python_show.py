#!/usr/bin/python3
"""The Python module's show() of a 1280x720 NumPy frame with 10% of its pixels changed, to an
unread loopback socket, unpaced: prints the rows of tools/bench's table 9, to a socket that takes
batched sends whole (UDP_GRO, as the server's does) and to a plain one."""
import argparse
import socket
import statistics
import time

import numpy as np

import fbcanvas

WIDTH, HEIGHT = 1280, 720
UDP_GRO = 104  # from linux/udp.h; the socket module does not name it


def frames():
    """The frame and the same with 10% of its pixels, spread at random, another colour."""
    y, x = np.mgrid[0:HEIGHT, 0:WIDTH].astype(np.uint32)
    a = np.stack([x * 7 + y, y * 3 + x // 5, x ^ y], axis=-1).astype(np.uint8)
    b = a.copy()
    changed = np.random.default_rng(7).random((HEIGHT, WIDTH)) < 0.10
    b[changed] ^= np.array([0x5B, 0x21, 0x77], np.uint8)
    return a, b


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--rounds", type=int, default=200)
    args = parser.parse_args()
    a, b = frames()
    for gro, label in ((True, "Python, GRO"), (False, "Python, plain")):
        sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        if gro:
            sink.setsockopt(socket.IPPROTO_UDP, UDP_GRO, 1)
        sink.bind(("127.0.0.1", 0))
        canvas = fbcanvas.Canvas("127.0.0.1", port=sink.getsockname()[1], rate=1e7, refresh=0)
        canvas.show(a)
        first = canvas.summary()["datagrams"]
        times = []
        for i in range(args.rounds):
            start = time.perf_counter()
            canvas.show(b if i % 2 == 0 else a)
            times.append(time.perf_counter() - start)
        datagrams = (canvas.summary()["datagrams"] - first) / args.rounds
        print(f"   {label:<15}{statistics.median(times) * 1e3:>7.2f} ms  ({datagrams:,.0f} "
              f"datagrams/frame; target 0.6 ms; NumPy array, median of {args.rounds})")
        del canvas
        sink.close()

if __name__ == "__main__":
    main()
