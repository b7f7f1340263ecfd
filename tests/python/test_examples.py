"""The Python examples run against a capture socket on loopback."""
import os
import re
import subprocess
import sys

from test_fbcanvas import Capture, decode

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")


def run(script, *args):
    return subprocess.run([sys.executable, os.path.join(EXAMPLES, script), *args],
                          capture_output=True, text=True, timeout=60)


def test_the_clock_sends_only_the_changed_digits_after_its_first_second():
    capture = Capture()
    try:
        r = run("clock.py", "--host", "127.0.0.1", "--port", str(capture.port), "--ticks", "3")
        assert r.returncode == 0, r.stderr
        counts = [int(n) for n in re.findall(r": (\d+) datagrams", r.stdout)]
        assert len(counts) == 3, r.stdout
        # The first second draws the face whole: every pixel of the text's box, opaque over its
        # background.
        records = decode(capture.take(counts[0]))
        assert len(records) > 20 * 1000
        assert all(value[3] == 255 for _, _, _, value in records), "the face is opaque"
        assert len({value for _, _, _, value in records}) > 8, "the digits are anti-aliased"
        # Then only the digits that changed: a few datagrams, not the face again.
        assert all(n < counts[0] / 3 for n in counts[1:]), r.stdout
        assert sum(counts[1:]) > 0, r.stdout
    finally:
        capture.close()


def test_the_ticker_moves_its_text_across_the_box():
    capture = Capture()
    try:
        r = run("ticker.py", "--port", str(capture.port), "--text", "I move", "--width", "200",
                "--speed", "400", "--fps", "25", "--size", "24")
        assert r.returncode == 0, r.stderr
        assert r.stdout == "shown: I move\n", r.stdout
        records = decode(capture.take())
        assert records, "nothing sent"
        assert all(0 <= x < 200 for _, x, _, _ in records), "a pixel outside the box"
        # The text crossed the whole box: ink was drawn at both ends of it.
        inked = {x for _, x, _, value in records if value[0] > 128}
        assert min(inked) < 20 and max(inked) > 180, sorted(inked)
    finally:
        capture.close()


def test_the_plasma_runs():
    capture = Capture()
    try:
        r = run("plasma.py", "--port", str(capture.port), "--frames", "5", "--size", "64x48")
        assert r.returncode == 0, r.stderr
        assert r.stdout.startswith("5 frames"), r.stdout
    finally:
        capture.close()


def test_the_clock_reports_an_unknown_host():
    r = run("clock.py", "--host", "no-such-host.invalid", "--ticks", "1")
    assert r.returncode == 1
    assert "no-such-host.invalid" in r.stderr
