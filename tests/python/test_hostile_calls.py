"""The module under calls that are wrong, huge, concurrent or interrupted: each raises a clear
error and sends nothing, or is serialised, and never harms the process."""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time

import numpy as np
import pytest

import fbcanvas
from test_fbcanvas import Capture, canvas_for, decode, expect_exact, random_picture

PIXEL = np.full((1, 1, 3), 200, np.uint8)
HERE = os.path.dirname(__file__)


@pytest.fixture
def capture():
    c = Capture()
    yield c
    c.close()


def closed_port():
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def run_python(code, env=None, **kwargs):
    """`code` in a fresh /usr/bin/python3 that imports the module from this build."""
    environment = dict(os.environ, PYTHONPATH=os.path.dirname(fbcanvas.__file__), **(env or {}))
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=environment,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            cwd=HERE, **kwargs)


# (name, call, the argument the message names)
BAD_CALLS = [
    ("x_of_minus_2_63", lambda c: c.paint(PIXEL, -2**63, 0), "place"),
    ("y_of_2_63_minus_1", lambda c: c.show(PIXEL, 0, 2**63 - 1), "place"),
    ("x_past_a_long", lambda c: c.paint(PIXEL, 2**70), "x is"),
    ("fill_x_of_minus_2_63", lambda c: c.fill(-2**63, 0, 1, 1, (1, 2, 3)), "place"),
    ("x_past_a_walls_reach", lambda c: c.paint(PIXEL, 131071, 0), "place"),
    ("x_a_float", lambda c: c.paint(PIXEL, 1.5, 0), "x is"),
    ("y_a_string", lambda c: c.show(PIXEL, 0, "10"), "y is"),
    ("fill_area_that_overflows", lambda c: c.fill(0, 0, 4294836226, 2147549185, (255, 0, 0)), "w is"),
    ("fill_past_2_25", lambda c: c.fill(0, 0, 65536, 65536, (255, 0, 0)), "pixels"),
    ("fill_width_a_float", lambda c: c.fill(0, 0, 2.0, 2, (255, 0, 0)), "w is"),
    ("colour_a_name", lambda c: c.fill(0, 0, 1, 1, "red"), "colour is"),
    ("colour_of_floats", lambda c: c.fill(0, 0, 1, 1, (0.5, 0.5, 0.5)), "colour's red"),
    ("colour_an_int", lambda c: c.fill(0, 0, 1, 1, 255), "colour is"),
    ("colour_of_none", lambda c: c.fill(0, 0, 1, 1, (1, None, 3)), "colour's green"),
    ("colour_bytes", lambda c: c.fill(0, 0, 1, 1, b"\x01\x02\x03"), "colour is"),
    ("rate_1e_12", lambda c: c.set_rate(1e-12), "rate"),
    ("rate_smallest_double", lambda c: c.set_rate(5e-324), "rate"),
    ("rate_nan", lambda c: c.set_rate(float("nan")), "rate"),
    ("rate_past_1e7", lambda c: c.set_rate(1.5e7), "rate"),
    ("rate_a_string", lambda c: c.set_rate("fast"), "rate is"),
    ("refresh_infinite", lambda c: c.set_refresh(float("inf")), "refresh"),
    ("picture_past_2_25_pixels", lambda c: c.paint(np.broadcast_to(
        np.array([9, 9, 9, 255], np.uint8), (65536, 65536, 4))), "pixels"),
]


@pytest.mark.parametrize("name,call,named", BAD_CALLS, ids=[b[0] for b in BAD_CALLS])
def test_a_bad_argument_raises_value_error_naming_it_and_sends_nothing(capture, name, call, named):
    c = canvas_for(capture)
    with pytest.raises(ValueError, match=named):
        call(c)
    assert c.summary()["datagrams"] == 0
    assert capture.take() == []


@pytest.mark.parametrize("kwargs,named", [({"host": 5}, "host is"), ({"port": "5005"}, "port is"),
                                          ({"port": 70000}, "port is"), ({"rate": 0}, "rate"),
                                          ({"refresh": -1}, "refresh")])
def test_a_bad_constructor_argument_raises_value_error_naming_it(kwargs, named):
    with pytest.raises(ValueError, match=named):
        fbcanvas.Canvas(**{"host": "127.0.0.1", **kwargs})


def test_a_wall_whose_fill_overflows_is_refused(capture):
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
        f.write(f"127.0.0.1 {capture.port} 0 0 10 10\n")
    try:
        w = fbcanvas.Wall(f.name, rate=1e6)
        with pytest.raises(ValueError):
            w.fill(0, 0, 4294836226, 2147549185, (255, 0, 0))
        assert capture.take() == []
    finally:
        os.unlink(f.name)


@pytest.mark.parametrize("kind", [fbcanvas.Canvas, fbcanvas.Wall], ids=["canvas", "wall"])
@pytest.mark.parametrize("method", ["paint", "show", "fill", "flush", "summary", "set_rate"])
def test_a_method_of_an_object_never_initialised_raises(kind, method):
    blank = kind.__new__(kind)
    args = {"paint": (PIXEL,), "show": (PIXEL,), "fill": (0, 0, 1, 1, (1, 2, 3)),
            "set_rate": (100,)}.get(method, ())
    with pytest.raises(ValueError, match="never initialised"):
        getattr(blank, method)(*args)


def test_a_method_called_on_another_object_raises_type_error():
    with pytest.raises(TypeError):
        fbcanvas.Canvas.paint(5, PIXEL)


def test_a_copy_that_cannot_be_made_raises_memory_error():
    """A strided array is copied once to packed rows; with too little address space for the
    128 MiB copy, its MemoryError reaches the caller."""
    child = run_python("""
        import resource, fbcanvas, numpy as np, socket
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0))
        c = fbcanvas.Canvas("127.0.0.1", port=s.getsockname()[1], rate=1e7)
        picture = np.broadcast_to(np.array([9, 9, 9, 255], np.uint8), (4096, 8192, 4))
        used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
        resource.setrlimit(resource.RLIMIT_AS, (used + (48 << 20), resource.RLIM_INFINITY))
        try:
            c.paint(picture)
            print("painted")
        except MemoryError:
            print("MemoryError")
    """)
    out, err = child.communicate(timeout=60)
    assert child.returncode == 0, err
    assert out.strip() == "MemoryError", out + err


def test_two_threads_on_one_canvas_take_turns(capture):
    """A slow paint from one thread and a fill from another: the fill's datagrams come after
    every one of the paint's, and both arrive exactly."""
    c = fbcanvas.Canvas("127.0.0.1", port=capture.port, rate=3000)
    noise = random_picture(40, 100, 3, seed=4)
    painting = threading.Thread(target=c.paint, args=(noise, 0, 0))
    painting.start()
    time.sleep(0.05)
    c.fill(500, 500, 2, 1, (0x20, 0x40, 0x80))  # waits until the paint has ended
    painting.join()
    datagrams = capture.take(c.summary()["datagrams"])
    *painted, filled = datagrams
    expect_exact(decode(painted), noise, 0, 0)
    assert sorted(decode([filled])) == [(4, 500, 500, (0x20, 0x40, 0x80, 255)),
                                        (4, 501, 500, (0x20, 0x40, 0x80, 255))]


def test_threads_showing_frames_of_other_sizes_on_one_canvas_never_harm_it(capture):
    c = canvas_for(capture)
    c.set_refresh(0)
    errors = []

    def show_frames(seed):
        try:
            for i in range(60):
                size = 8 + (seed * 7 + i) % 24
                c.show(random_picture(size, size + seed, 4, seed=i), x=i % 5, y=seed)
        except Exception as e:  # pragma: no cover - the failure is reported below
            errors.append(e)

    threads = [threading.Thread(target=show_frames, args=(s,)) for s in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    capture.take()
    # Afterwards the canvas is whole: a paint arrives exactly.
    before = c.summary()["datagrams"]
    picture = random_picture(10, 12, 3, seed=99)
    c.paint(picture, 3, 4)
    expect_exact(decode(capture.take(c.summary()["datagrams"] - before)), picture, 3, 4)


def test_ctrl_c_stops_a_long_paint_at_once():
    """A paint of about 40 s at rate=500 is stopped by SIGINT, raising KeyboardInterrupt long
    before it would end (the module asks for signals between its batches; the benchmark-free
    measure is printed for the report)."""
    child = run_python("""
        import fbcanvas, numpy as np, socket, time
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0))
        c = fbcanvas.Canvas("127.0.0.1", port=s.getsockname()[1], rate=500)
        noise = np.random.default_rng(1).integers(0, 256, (200, 600, 3), dtype=np.uint8)
        print("painting", flush=True)
        try:
            c.paint(noise)
            print("ended")
        except KeyboardInterrupt:
            print("interrupted after", c.summary()["datagrams"], "datagrams")
    """)
    assert child.stdout.readline().strip() == "painting"
    time.sleep(0.3)
    sent = time.monotonic()
    child.send_signal(signal.SIGINT)
    out, err = child.communicate(timeout=30)
    took = time.monotonic() - sent
    assert child.returncode == 0, err
    assert out.startswith("interrupted after"), out + err
    print(f"stopped {took:.3f} s after SIGINT")
    assert took < 5, f"the paint went on for {took:.1f} s after SIGINT"


def test_every_call_to_a_refusing_canvas_raises_and_it_is_counted():
    c = fbcanvas.Canvas("127.0.0.1", port=closed_port(), rate=1e6)
    outcomes = []
    for _ in range(12):
        try:
            c.paint(PIXEL)
            outcomes.append("sent")
        except OSError as e:
            assert "refused" in str(e)
            outcomes.append("refused")
    assert "refused" in outcomes, outcomes
    first = outcomes.index("refused")
    assert outcomes[first:] == ["refused"] * (len(outcomes) - first), outcomes
    assert first <= 1, f"the first {first} calls went unrefused: {outcomes}"
    assert c.summary()["refused"] == 1


@pytest.mark.parametrize("given,env,where", [
    ({}, {"FBCANVAS_HOST": "127.0.0.1", "FBCANVAS_PORT": "{port}"}, "both from the environment"),
    ({"host": "127.0.0.1"}, {"FBCANVAS_PORT": "{port}"}, "the port from the environment"),
    ({"port": "{port}"}, {"FBCANVAS_HOST": "127.0.0.1", "FBCANVAS_PORT": "1"}, "the host from it"),
    ({"host": "127.0.0.1", "port": "{port}"}, {"FBCANVAS_HOST": "no-such-host.invalid",
                                                "FBCANVAS_PORT": "1"}, "neither"),
])
def test_the_canvas_follows_fbcanvas_host_and_port_where_none_is_given(capture, monkeypatch,
                                                                         given, env, where):
    for name, value in env.items():
        monkeypatch.setenv(name, value.format(port=capture.port))
    args = {k: (int(v.format(port=capture.port)) if k == "port" else v) for k, v in given.items()}
    c = fbcanvas.Canvas(**args, rate=1e6)
    c.paint(PIXEL, 7, 8)
    assert decode(capture.take(1)) == [(2, 7, 8, (200, 200, 200, 255))], where


def test_a_bad_fbcanvas_port_is_named(monkeypatch):
    monkeypatch.setenv("FBCANVAS_PORT", "99999")
    with pytest.raises(ValueError, match="FBCANVAS_PORT"):
        fbcanvas.Canvas("127.0.0.1")


def test_a_signal_handler_calling_the_same_canvas_gets_an_error_not_a_hang():
    child = run_python("""
        import fbcanvas, numpy as np, signal, socket
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0))
        c = fbcanvas.Canvas("127.0.0.1", port=s.getsockname()[1], rate=500)
        signal.signal(signal.SIGALRM, lambda *_: c.fill(0, 0, 1, 1, (1, 2, 3)))
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        noise = np.random.default_rng(1).integers(0, 256, (200, 600, 3), dtype=np.uint8)
        try:
            c.paint(noise)
            print("ended")
        except ValueError as e:
            print("ValueError:", e)
        c.fill(0, 0, 1, 1, (1, 2, 3))  # usable afterwards
        print("filled")
    """)
    out, err = child.communicate(timeout=30)
    assert child.returncode == 0, err
    assert out.startswith("ValueError: this canvas is in the middle of a call"), out + err
    assert out.endswith("filled\n"), out + err
