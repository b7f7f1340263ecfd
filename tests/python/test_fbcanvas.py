"""The fbcanvas Python module against capture sockets on loopback.

Records are decoded here from the protocol's rules: a type byte, a zero byte, then records of
7, 8, 6, 7, 4 or 4 bytes for types 0 to 5."""
import os
import select
import socket
import tempfile
import time

import numpy as np
import pytest
from PIL import Image

import fbcanvas

RECORD_SIZE = [7, 8, 6, 7, 4, 4]


class Capture:
    """A UDP socket on 127.0.0.1 standing in for a canvas."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def take(self, expected=None, timeout=2.0):
        """The datagrams received: `expected` of them, or whatever arrives until 50 ms pass."""
        out = []
        while expected is None or len(out) < expected:
            wait = timeout if expected is not None else 0.05
            if not select.select([self.sock], [], [], wait)[0]:
                break
            out.append(self.sock.recv(65536))
        return out

    def close(self):
        self.sock.close()


@pytest.fixture
def capture():
    c = Capture()
    yield c
    c.close()


def decode(datagrams):
    """(type, x, y, (r, g, b, a)) of every record."""
    out = []
    for d in datagrams:
        t = d[0]
        assert t < 6, f"datagram of type {t}"
        size = RECORD_SIZE[t]
        assert (len(d) - 2) % size == 0, f"type {t} datagram of {len(d)} bytes"
        for at in range(2, len(d), size):
            r = d[at:at + size]
            if t < 2:
                x, y, rest = r[0] | r[1] << 8, r[2] | r[3] << 8, r[4:]
            else:
                x, y, rest = r[0] | (r[1] >> 4) << 8, (r[1] & 0xF) | r[2] << 4, r[3:]
            if t in (0, 2):
                value = (rest[0], rest[1], rest[2], 255)
            elif t in (1, 3):
                value = tuple(rest[:4])
            elif t == 4:
                b = rest[0]
                value = (b & 0xE0, (b << 3) & 0xE0, (b << 6) & 0xC0, 255)
            else:
                b = rest[0]
                value = (b & 0xC0, (b << 2) & 0xC0, (b << 4) & 0xC0, (b << 6) & 0xC0)
            out.append((t, x, y, value))
    return out


def cheapest(x, y, r, g, b, a):
    """The most compact exact type of a visible pixel, from the protocol's rules."""
    if x > 0xFFF or y > 0xFFF:
        return 0 if a == 255 else 1
    if a == 255:
        return 4 if r % 32 == 0 and g % 32 == 0 and b % 64 == 0 else 2
    return 5 if all(v % 64 == 0 for v in (r, g, b, a)) else 3


def canvas_for(capture):
    return fbcanvas.Canvas("127.0.0.1", port=capture.port, rate=1e6)


def expect_exact(records, picture, at_x, at_y):
    """Every visible pixel of the H x W x 3|4 array exactly once, in its cheapest type."""
    h, w, channels = picture.shape
    seen = {}
    for t, x, y, value in records:
        assert (x, y) not in seen, f"pixel {x},{y} sent twice"
        seen[(x, y)] = (t, value)
    want = {}
    for row in range(h):
        for col in range(w):
            p = [int(v) for v in picture[row, col]] + ([255] if channels == 3 else [])
            if p[3] == 0:
                continue
            x, y = at_x + col, at_y + row
            want[(x, y)] = (cheapest(x, y, *p), tuple(p))
    assert seen == want


def random_picture(h, w, channels, seed):
    rng = np.random.default_rng(seed)
    a = rng.integers(0, 256, (h, w, channels), dtype=np.uint8)
    if channels == 4:
        a[..., 3] = rng.choice([0, 64, 100, 255], (h, w))
        a[::3, ::3, :3] &= 0xC0  # some pixels that a one-byte type carries
    return a


@pytest.mark.parametrize("channels", [3, 4], ids=["rgb", "rgba"])
def test_paint_sends_every_pixel_exactly_in_its_cheapest_type(capture, channels):
    picture = random_picture(20, 30, channels, seed=channels)
    c = canvas_for(capture)
    c.paint(picture, x=4000, y=7)  # columns past 4095 need the wide types
    c.flush()
    expect_exact(decode(capture.take(c.summary()["datagrams"])), picture, 4000, 7)


def test_a_slice_of_a_larger_array_is_painted_in_place(capture):
    big = random_picture(40, 50, 3, seed=9)
    window = big[10:25, 5:30]  # rows 150 bytes apart, 25 pixels of them read
    assert not window.flags["C_CONTIGUOUS"]
    c = canvas_for(capture)
    c.paint(window, x=1, y=2)
    expect_exact(decode(capture.take(c.summary()["datagrams"])), window, 1, 2)


def test_a_strided_and_a_reversed_view_are_painted_too(capture):
    big = random_picture(30, 30, 4, seed=3)
    c = canvas_for(capture)
    c.paint(big[::2, ::3])
    expect_exact(decode(capture.take(c.summary()["datagrams"])), big[::2, ::3], 0, 0)
    sent = c.summary()["datagrams"]
    c.paint(big[::-1], x=100)
    expect_exact(decode(capture.take(c.summary()["datagrams"] - sent)), big[::-1], 100, 0)


@pytest.mark.parametrize("mode", ["RGB", "RGBA", "L", "P"])
def test_pillow_images_are_painted_as_rgb_or_rgba(capture, mode):
    rgba = random_picture(12, 16, 4, seed=5)
    rgba[..., 3] = np.where(rgba[..., 3] == 0, 0, 255)
    image = Image.fromarray(rgba, "RGBA")
    if mode != "RGBA":
        image = image.convert(mode)
    expected = np.asarray(image.convert("RGBA" if mode == "RGBA" else "RGB"))
    c = canvas_for(capture)
    c.paint(image, x=3, y=3)
    expect_exact(decode(capture.take(c.summary()["datagrams"])), expected, 3, 3)


def test_show_sends_only_the_changed_pixels(capture):
    frame = np.full((48, 64, 3), 0x40, np.uint8)
    c = canvas_for(capture)
    c.set_refresh(0)
    c.show(frame)
    first = c.summary()["datagrams"]
    assert len(decode(capture.take(first))) == 48 * 64
    frame[5, 7] = (1, 2, 3)
    frame[40, 60] = (200, 0, 0)
    c.show(frame)
    records = decode(capture.take(c.summary()["datagrams"] - first))
    assert sorted((x, y, v) for _, x, y, v in records) == [(7, 5, (1, 2, 3, 255)),
                                                          (60, 40, (200, 0, 0, 255))]


def test_fill_paints_the_rectangle_in_one_colour(capture):
    c = canvas_for(capture)
    c.fill(10, 20, 3, 2, (0x20, 0x40, 0x80))
    c.fill(0, 0, 1, 1, (0x40, 0x80, 0xC0, 0x80))
    records = decode(capture.take(c.summary()["datagrams"]))
    want = [(4, x, y, (0x20, 0x40, 0x80, 255)) for y in (20, 21) for x in (10, 11, 12)]
    want.append((5, 0, 0, (0x40, 0x80, 0xC0, 0x80)))
    assert sorted(records) == sorted(want)
    s = c.summary()
    assert s["pixels"] == 7 and s["refused"] == 0
    assert s["bytes"] == sum(s["bytes_by_type"].values())
    assert set(s["bytes_by_type"]) == {4, 5}


def test_a_wall_sends_each_screen_its_part(capture):
    other = Capture()
    try:
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as f:
            f.write(f"127.0.0.1 {capture.port} 0 0 10 10\n127.0.0.1 {other.port} 12 0 10 10\n")
        w = fbcanvas.Wall(f.name, rate=1e6)
        os.unlink(f.name)
        w.fill(8, 2, 6, 1, (255, 255, 255))
        assert sorted(x for _, x, _, _ in decode(capture.take(1))) == [8, 9]
        assert sorted(x for _, x, _, _ in decode(other.take(1))) == [0, 1]
    finally:
        other.close()


BAD_PICTURES = {
    "2d": np.zeros((4, 4), np.uint8),
    "two_channels": np.zeros((4, 4, 2), np.uint8),
    "five_channels": np.zeros((4, 4, 5), np.uint8),
    "float": np.zeros((4, 4, 3), np.float32),
    "uint16": np.zeros((4, 4, 4), np.uint16),
    "empty": np.zeros((0, 4, 3), np.uint8),
    "list": [[[1, 2, 3]]],
    "string": "picture.png",
}


@pytest.mark.parametrize("name", BAD_PICTURES)
@pytest.mark.parametrize("method", ["paint", "show"])
def test_bad_pictures_raise_value_error_and_send_nothing(capture, name, method):
    c = canvas_for(capture)
    with pytest.raises(ValueError):
        getattr(c, method)(BAD_PICTURES[name])
    assert c.summary()["datagrams"] == 0
    assert capture.take() == []


@pytest.mark.parametrize("args", [(0, 0, 0, 4, (1, 2, 3)), (0, 0, 4, -1, (1, 2, 3)),
                                  (0, 0, 4, 4, (1, 2)), (0, 0, 4, 4, (1, 2, 3, 4, 5)),
                                  (0, 0, 4, 4, (1, 2, 300))],
                         ids=["zero_width", "negative_height", "short_colour", "long_colour",
                              "colour_past_255"])
def test_bad_fills_raise_value_error_and_send_nothing(capture, args):
    c = canvas_for(capture)
    with pytest.raises(ValueError):
        c.fill(*args)
    assert capture.take() == []


def test_an_unknown_host_raises_os_error():
    with pytest.raises(OSError, match="no-such-host.invalid"):
        fbcanvas.Canvas("no-such-host.invalid")


def test_a_refusing_canvas_raises_os_error():
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()  # nothing listens there now
    c = fbcanvas.Canvas("127.0.0.1", port=port)
    pixel = np.full((1, 1, 3), 255, np.uint8)
    with pytest.raises(OSError, match="refused"):
        for _ in range(50):
            c.paint(pixel)
            c.flush()


def test_a_missing_wall_file_raises():
    with pytest.raises(OSError):
        fbcanvas.Wall("/nonexistent/wall.txt")


def test_the_module_documents_itself():
    for name in ("paint", "show", "fill", "flush", "summary"):
        assert getattr(fbcanvas.Canvas, name).__doc__
    assert fbcanvas.Canvas.__doc__ and fbcanvas.Wall.__doc__ and fbcanvas.__doc__


def test_paint_keeps_to_the_rate(capture):
    """At `rate` datagrams a second after a burst of at most 32, N datagrams cannot all be
    handed over in less than (N - 32) / rate seconds."""
    rate = 4000
    c = fbcanvas.Canvas("127.0.0.1", port=capture.port, rate=rate)
    noise = random_picture(100, 200, 3, seed=11)
    start = time.monotonic()
    c.paint(noise)
    took = time.monotonic() - start
    n = c.summary()["datagrams"]
    assert n > 64
    assert took >= (n - 32) / rate, f"{n} datagrams in {took:.4f} s"
