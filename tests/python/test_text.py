"""Text from the Python module: fbcanvas.text_picture() and Canvas.text(), the same pixels as
fbcanvas-send --text draws."""
import os
import subprocess
import tempfile

import numpy as np
import pytest

import fbcanvas
from test_fbcanvas import Capture, capture, canvas_for, decode, expect_exact  # noqa: F401

DEJAVU = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"


def test_text_picture_is_rgba_coverage_in_the_colour():
    a = fbcanvas.text_picture("Ag", font=DEJAVU, size=30, colour=(200, 40, 10))
    h, w, channels = a.shape
    assert channels == 4 and a.dtype == np.uint8
    assert 30 <= h <= 40 and w > 20
    inked = a[..., 3] > 0
    assert inked.sum() > 50
    assert (a[inked][:, :3] == (200, 40, 10)).all(), "ink is the text colour, coverage as alpha"
    assert (a[..., 3] == 255).sum() > 20, "stems are fully covered"


def test_a_background_is_the_blend_of_the_coverage():
    plain = fbcanvas.text_picture("Wave", font=DEJAVU, size=24, colour="ffffff").astype(int)
    over = fbcanvas.text_picture("Wave", font=DEJAVU, size=24, colour="ffffff",
                                 background="000080").astype(int)
    c = plain[..., 3]
    expected = np.stack([(255 * c + 127) // 255, (255 * c + 127) // 255,
                         (255 * c + 128 * (255 - c) + 127) // 255], axis=-1)
    assert (np.abs(over[..., :3] - expected) <= 1).all()
    assert (over[..., 3] == 255).all()


def test_canvas_text_paints_the_picture_exactly(capture):
    c = canvas_for(capture)
    picture = c.text("Hello, 世界", 12, 34, font="DejaVu Sans", size=20, colour=(255, 200, 0))
    expect_exact(decode(capture.take()), picture, 12, 34)


def test_the_library_draws_what_the_command_draws(capture):
    send = os.environ.get("FBCANVAS_SEND")
    if not send:
        pytest.skip("FBCANVAS_SEND names no fbcanvas-send")
    text = "status: \u2713 ok\nمرحبا"
    r = subprocess.run([send, "--host", "127.0.0.1", "--port", str(capture.port), "--quiet",
                        "--text", text, "--font", DEJAVU, "--size", "22", "--colour", "40c0ff",
                        "--at", "3,4"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    picture = fbcanvas.text_picture(text, font=DEJAVU, size=22, colour="40c0ff")
    expect_exact(decode(capture.take()), picture, 3, 4)


@pytest.mark.parametrize("kwargs, message", [
    ({"font": "No Such Family"}, "No Such Family"),
    ({"size": 0}, "1 to 2048"),
    ({"size": 4096}, "1 to 2048"),
    ({"colour": "red"}, "RRGGBB"),
    ({"colour": (1, 2)}, "parts"),
    ({"align": "middle"}, "left, centre or right"),
])
def test_bad_text_raises_value_error(kwargs, message):
    with pytest.raises(ValueError, match=message):
        fbcanvas.text_picture("x", **kwargs)


def test_empty_text_raises_value_error():
    with pytest.raises(ValueError, match="empty"):
        fbcanvas.text_picture("")


def test_lines_wrap_to_the_width():
    a = fbcanvas.text_picture("one two three four five", font=DEJAVU, size=20, width=90)
    assert a.shape[1] == 90
    assert a.shape[0] > 2 * 20


def test_a_wall_paints_text_across_its_screens(capture):
    other = Capture()
    try:
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            f.write(f"127.0.0.1 {capture.port} 0 0 40 40\n127.0.0.1 {other.port} 40 0 200 40\n")
        w = fbcanvas.Wall(f.name, rate=1e6)
        os.unlink(f.name)
        picture = w.text("Wall text", 4, 2, font=DEJAVU, size=24, background="000040")
        h, width, _ = picture.shape
        left = {(x, y): v for _, x, y, v in decode(capture.take())}
        right = {(x, y): v for _, x, y, v in decode(other.take())}
        # Each screen its part of the picture, at its own coordinates.
        assert len(left) == (40 - 4) * h
        assert len(right) == (width - 36) * h
        assert left[(10, 12)] == tuple(int(v) for v in picture[10, 6])
        assert right[(5, 12)] == tuple(int(v) for v in picture[10, 41])
    finally:
        other.close()
