#!/usr/bin/python3
"""How much of a picture sent once at the sender's default rate arrives on the try-it canvas.

Boots tools/vm-canvas at 1280x720 and, for five 400x300 fills and three 1280x720 test cards,
paints the screen black (at a low rate, again until it is black), sends the picture once at the
default rate, waits until the screen stops changing and counts the pixels that are as expected.

Usage: bench/vm_canvas_arrival.py [--build DIR] [--port PORT] [--vnc N]
Prints one line per picture and a summary; exits 1 if the canvas cannot be started or read.
Run it on a quiet host and on a busy one (e.g. stress-ng --cpu 15 --cpu-load 60).
"""
import argparse
import os
import select
import signal
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WIDTH, HEIGHT = 1280, 720
FILLS = ["E02080", "20C040", "4060E0", "C0A020", "A0E0E0"]
BARS = [(255, 255, 255), (255, 255, 0), (0, 255, 255), (0, 255, 0), (255, 0, 255),
        (255, 0, 0), (0, 0, 255), (0, 0, 0)]


def card_row(y):
    """A row of the test card as fbcanvas-send describes it: eight bars over the top three
    quarters (bar i from x = i * width / 8), a grey ramp of x * 255 / (width - 1) below."""
    row = bytearray()
    for x in range(WIDTH):
        if y < HEIGHT * 3 // 4:
            bar = 0
            while bar < 7 and x >= (bar + 1) * WIDTH // 8:
                bar += 1
            row += bytes(BARS[bar])
        else:
            grey = x * 255 // (WIDTH - 1)
            row += bytes((grey, grey, grey))
    return bytes(row)


def card():
    top, bottom = card_row(0), card_row(HEIGHT - 1)
    return b"".join(top if y < HEIGHT * 3 // 4 else bottom for y in range(HEIGHT))


def fill_picture(colour):
    rgb = bytes.fromhex(colour)
    inside, outside = rgb * 400 + b"\0\0\0" * (WIDTH - 400), b"\0\0\0" * WIDTH
    return b"".join(inside if y < 300 else outside for y in range(HEIGHT))


def wrong_pixels(shown, expected):
    return sum(1 for i in range(0, len(expected), 3) if shown[i:i + 3] != expected[i:i + 3])


class Canvas:
    def __init__(self, build, port, vnc):
        self.build, self.port = build, port
        self.png = os.path.join(tempfile.mkdtemp(prefix="vm-arrival-"), "screen.png")
        env = dict(os.environ, FBCANVAS_BUILD=build, FBCANVAS_SKIP_BUILD="1")
        self.process = subprocess.Popen(
            [os.path.join(TOP, "tools/vm-canvas"), "--size", f"{WIDTH}x{HEIGHT}", "--port",
             str(port), "--vnc", str(vnc)], env=env, stdout=subprocess.PIPE)
        report, deadline = b"", time.monotonic() + 200
        while b"Stop it:" not in report and time.monotonic() < deadline:
            ready, _, _ = select.select([self.process.stdout], [], [], 1)
            if ready:
                chunk = os.read(self.process.stdout.fileno(), 4096)
                if not chunk:
                    break
                report += chunk
        if b"Stop it:" not in report:
            self.stop()
            sys.exit("vm_canvas_arrival: the canvas did not start:\n" + report.decode())

    def send(self, *args):
        subprocess.run([os.path.join(self.build, "fbcanvas-send"), "--host", "127.0.0.1",
                        "--port", str(self.port), "--quiet", *args], check=True)

    def screen(self):
        subprocess.run([os.path.join(TOP, "tools/vm-canvas"), "screenshot", self.png, "--port",
                        str(self.port)], check=True, stdout=subprocess.DEVNULL,
                       env=dict(os.environ, FBCANVAS_BUILD=self.build))
        return subprocess.run(["ffmpeg", "-v", "error", "-i", self.png, "-f", "rawvideo",
                               "-pix_fmt", "rgb24", "-"], check=True,
                              stdout=subprocess.PIPE).stdout

    def settled(self):
        """The screen once two looks a second apart show the same."""
        last = self.screen()
        while True:
            time.sleep(1)
            now = self.screen()
            if now == last:
                return now
            last = now

    def black(self):
        for _ in range(20):
            self.send("--rate", "2000", "--fill", f"{WIDTH}x{HEIGHT}:000000")
            if not any(self.settled()):
                return
        sys.exit("vm_canvas_arrival: the screen never turned black")

    def stop(self):
        self.process.send_signal(signal.SIGINT)
        self.process.wait(60)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(TOP, "build"))
    parser.add_argument("--port", type=int, default=5077)
    parser.add_argument("--vnc", type=int, default=77)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    canvas = Canvas(args.build, args.port, args.vnc)
    results = []
    try:
        pictures = [(f"fill 400x300 {c}", ["--fill", f"400x300:{c}"], fill_picture(c), 400 * 300)
                    for c in FILLS]
        test_card = card()
        pictures += [(f"test card {i + 1}", ["--test-card", f"{WIDTH}x{HEIGHT}"], test_card,
                      WIDTH * HEIGHT) for i in range(3)]
        for name, send_args, expected, area in pictures:
            canvas.black()
            canvas.send(*send_args)
            wrong = wrong_pixels(canvas.settled(), expected)
            results.append((name, wrong, area))
            print(f"{name}: {wrong} pixels short, {100 * (area - wrong) / area:.2f}% arrived",
                  flush=True)
    finally:
        canvas.stop()
    whole = sum(1 for _, wrong, _ in results if wrong == 0)
    print(f"{whole} of {len(results)} pictures whole")


if __name__ == "__main__":
    main()
