"""The Python examples run against a capture socket on loopback."""
import os
import re
import socket
import struct
import subprocess
import sys
import time

import pytest

from test_fbcanvas import Capture, decode

EXAMPLES = os.path.join(os.path.dirname(__file__), "..", "..", "examples")
# The environment of a shell with no canvas named: each test names its own.
CLEAN = {k: v for k, v in os.environ.items() if k not in ("FBCANVAS_HOST", "FBCANVAS_PORT")}


def run(script, *args):
    return subprocess.run([sys.executable, os.path.join(EXAMPLES, script), *args],
                          capture_output=True, text=True, timeout=60, env=CLEAN)


def test_the_clock_sends_only_the_changed_digits_after_its_first_second():
    capture = Capture()
    try:
        r = run("clock.py", "--host", "127.0.0.1", "--port", str(capture.port), "--ticks", "3")
        assert r.returncode == 0, r.stderr
        counts = [int(n) for n in re.findall(r": (\d+) datagrams?$", r.stdout, re.MULTILINE)]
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


LIFE = os.environ.get("FBCANVAS_EXAMPLE_LIFE", "")


def example(name, *args, env=None):
    """An example as a command: the Python ones under this Python, life as the suite built it."""
    if name == "life":
        assert LIFE, "FBCANVAS_EXAMPLE_LIFE names the built example (set by ctest)"
        command = [LIFE, *args]
    else:
        command = [sys.executable, os.path.join(EXAMPLES, name), *args]
    return subprocess.run(command, capture_output=True, text=True, timeout=60,
                          env={**CLEAN, **(env or {})})


SHORT = {"clock.py": ["--ticks", "1", "--quiet"], "plasma.py": ["--frames", "2", "--size", "32x24"],
         "life": ["2"], "ticker.py": ["--text", "x", "--speed", "20000", "--width", "40", "--quiet"]}


@pytest.mark.parametrize("name", ["clock.py", "plasma.py", "life", "ticker.py"])
def test_an_example_paints_the_canvas_the_variables_name(name):
    capture = Capture()
    try:
        r = example(name, *SHORT[name],
                    env={"FBCANVAS_HOST": "127.0.0.1", "FBCANVAS_PORT": str(capture.port)})
        assert r.returncode == 0, r.stderr
        assert capture.take(1), f"{name} sent nothing to the port FBCANVAS_PORT names"
    finally:
        capture.close()


@pytest.mark.parametrize("name", ["clock.py", "plasma.py", "life", "ticker.py"])
def test_an_example_s_port_option_wins_over_the_variable(name):
    capture = Capture()
    try:
        r = example(name, *SHORT[name], "--port", str(capture.port),
                    env={"FBCANVAS_HOST": "127.0.0.1", "FBCANVAS_PORT": "9"})
        assert r.returncode == 0, r.stderr
        assert capture.take(1), f"{name} did not paint the port --port names"
    finally:
        capture.close()


@pytest.mark.parametrize("name,args,env,message", [
    pytest.param(n, SHORT[n], {"FBCANVAS_PORT": "http"},
                 "FBCANVAS_PORT wants a number from 1 to 65535, not 'http'", id=f"{n}_variable")
    for n in ("clock.py", "plasma.py", "life", "ticker.py")] + [
    pytest.param(n, SHORT[n] + ["--port", "65536"], {},
                 "--port wants a number from 1 to 65535, not '65536'", id=f"{n}_option")
    for n in ("clock.py", "plasma.py", "life", "ticker.py")])
def test_an_example_refuses_a_bad_port_by_name(name, args, env, message):
    r = example(name, *args, env=env)
    assert r.returncode == 2, r.stderr
    assert message in r.stderr, f"expected '{message}', came\n{r.stderr}"


def blocked(folder, module):
    """A folder for PYTHONPATH in which `module` cannot be imported, as on a Python without it."""
    os.makedirs(os.path.join(folder, module), exist_ok=True)
    with open(os.path.join(folder, module, "__init__.py"), "w") as f:
        f.write(f"raise ImportError('no {module} here')\n")
    return folder


@pytest.mark.parametrize("script,module,debian,message", [
    ("ticker.py", "numpy", True, "ticker.py: NumPy is missing: sudo apt-get install python3-numpy"),
    ("plasma.py", "numpy", True, "plasma.py: NumPy is missing: sudo apt-get install python3-numpy"),
    ("clock.py", "fbcanvas", True, "clock.py: the module fbcanvas is missing: in a clone, build "
     "it and source build/env (. build/env); installed: sudo apt-get install python3-fbcanvas"),
    ("plasma.py", "numpy", False, "is not Debian's Python: run {path} itself, which starts "
     "/usr/bin/python3; there, sudo apt-get install python3-numpy"),
], ids=["ticker_without_numpy", "plasma_without_numpy", "clock_without_the_module",
        "plasma_under_another_python"])
def test_an_example_says_what_to_install(tmp_path, script, module, debian, message):
    path = os.path.join(EXAMPLES, script)
    python = sys.executable
    if not debian:
        # Another interpreter as far as the example can tell: the same one under another name.
        python = str(tmp_path / "python3")
        os.symlink(sys.executable, python)
    env = {**CLEAN, "PYTHONPATH": blocked(str(tmp_path / "blocked"), module) + ":" +
           os.environ.get("PYTHONPATH", "")}
    r = subprocess.run([python, path, "--ticks", "1"], capture_output=True, text=True,
                       timeout=60, env=env)
    assert r.returncode == 1, r.stderr
    expected = message.format(path=path)
    assert expected in r.stderr, f"expected '{expected}', came\n{r.stderr}"
    assert r.stderr.count("\n") == 1, r.stderr
    if not debian:
        assert r.stderr.startswith(f"plasma.py: NumPy is missing: {python} "), r.stderr


def test_the_clock_shows_the_second_its_datagrams_arrive_in():
    """Each tick's picture names the second during which the kernel received it."""
    capture = Capture()
    SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
    capture.sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    try:
        r = run("clock.py", "--host", "127.0.0.1", "--port", str(capture.port), "--ticks", "4")
        assert r.returncode == 0, r.stderr
        ticks = re.findall(r"^(\d\d:\d\d:\d\d): (\d+) datagrams?$", r.stdout, re.MULTILINE)
        assert len(ticks) == 4, r.stdout
        for shown, count in ticks:
            arrivals = []
            for _ in range(int(count)):
                _, ancillary, _, _ = capture.sock.recvmsg(65536, 64)
                for level, kind, data in ancillary:
                    if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS:
                        seconds, nanoseconds = struct.unpack("qq", data[:16])
                        arrivals.append(seconds + nanoseconds / 1e9)
            assert arrivals, f"no datagrams for {shown}"
            arrived = time.strftime("%H:%M:%S", time.localtime(arrivals[0]))
            assert shown == arrived, (f"the face said {shown}, its first datagram arrived at "
                                      f"{arrived} ({arrivals[0]:.3f})\n{r.stdout}")
        assert len({shown for shown, _ in ticks}) == 4, f"a second shown twice:\n{r.stdout}"
    finally:
        capture.close()
