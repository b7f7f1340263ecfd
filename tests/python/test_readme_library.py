"""The code blocks of the README's library section, run as written from a copy of the clone
whose build/ is this build tree, against a canvas stood in for by a UDP socket on 127.0.0.1.

Each row runs in a network namespace of its own (unshare), so that the default port 5005 is free
whatever else runs on the machine, and again with FBCANVAS_PORT naming another port. Shell lines
run one by one in one bash, so that `. build/env` holds for the lines after it; a line whose
comment says "Ctrl-C stops it" is given Ctrl-C after a few seconds. `cmake --build` lines are
left out: the suite has built the tree already."""
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
SECTION = "## From your own program"
OTHER_PORT = 16000  # in the namespace of the row, where nothing else runs


def library_blocks():
    """(language, text) of each fenced block of the library section, in order."""
    with open(os.path.join(SOURCE, "README.md")) as f:
        readme = f.read()
    start = readme.index(SECTION)
    end = readme.find("\n## ", start + len(SECTION))
    section = readme[start:end if end >= 0 else len(readme)]
    return [(m.group(1), m.group(2)) for m in
            re.finditer(r"^```(\w*)\n(.*?)^```$", section, re.MULTILINE | re.DOTALL)]


BLOCKS = library_blocks()


def library_reads_the_port_variable():
    """Whether the library's constructors look at FBCANVAS_PORT (the sender's options do not
    count): the Python and C++ blocks give no port and rely on it."""
    files = [os.path.join(SOURCE, "python", "module.cpp")]
    for folder, _, names in os.walk(os.path.join(SOURCE, "client")):
        files += [os.path.join(folder, n) for n in names if n == "canvas.cpp"]
    for path in files:
        with open(path) as f:
            if "FBCANVAS_PORT" in f.read():
                return True
    return False


def rows():
    out = []
    for index, (language, _) in enumerate(BLOCKS):
        for where in ("default_port", "port_variable"):
            marks = []
            if language in ("python", "cpp") and where == "port_variable" and \
                    not library_reads_the_port_variable():
                marks = [pytest.mark.skip(reason="the library's constructors do not read "
                                          "FBCANVAS_PORT yet; the block gives no port")]
            out.append(pytest.param(index, where, id=f"block{index + 1}_{language}_{where}",
                                    marks=marks))
    return out


def test_the_section_has_its_blocks():
    languages = [language for language, _ in BLOCKS]
    assert languages.count("sh") >= 2 and "python" in languages and "cpp" in languages, languages


@pytest.mark.parametrize("index,where", rows())
def test_a_library_block_runs_as_written(index, where):
    build = os.environ.get("FBCANVAS_BUILD_DIR")
    assert build, "FBCANVAS_BUILD_DIR names the build tree (set by ctest)"
    command = [sys.executable, __file__, build, str(index), where]
    with subprocess.Popen(["unshare", "--net", "--map-root-user", *command],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          start_new_session=True) as row:
        try:
            out, err = row.communicate(timeout=240)
        except subprocess.TimeoutExpired:
            os.killpg(row.pid, signal.SIGKILL)  # and whatever the block started
            out, err = row.communicate()
            err += "\n(stopped after 240 s)"
    r = subprocess.CompletedProcess(row.args, row.returncode, out, err)
    if r.returncode != 0 and "unshare" in r.stderr and "Operation not permitted" in r.stderr:
        pytest.fail(f"no network namespace for the row ({r.stderr.strip()})")
    assert r.returncode == 0, f"block {index + 1} ({where}):\n{r.stdout}{r.stderr}"


# What follows runs inside the row's namespace.

def bring_up_loopback():
    import fcntl
    import struct
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    SIOCGIFFLAGS, SIOCSIFFLAGS, IFF_UP, IFF_RUNNING = 0x8913, 0x8914, 0x1, 0x40
    request = struct.pack("16sH22x", b"lo", 0)
    flags = struct.unpack("16sH22x", fcntl.ioctl(s, SIOCGIFFLAGS, request))[1]
    fcntl.ioctl(s, SIOCSIFFLAGS, struct.pack("16sH22x", b"lo", flags | IFF_UP | IFF_RUNNING))
    s.close()


class Canvas:
    """The canvas: a UDP socket on 127.0.0.1 that keeps every datagram."""

    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
        self.sock.bind(("127.0.0.1", port))
        self.datagrams = []

    def drain(self, quiet=0.05):
        """Takes what has come, until `quiet` seconds pass without a datagram or a second
        passes (a steady stream never pauses); returns the count so far."""
        end = time.monotonic() + 1
        while time.monotonic() < end and select.select([self.sock], [], [], quiet)[0]:
            self.datagrams.append(self.sock.recv(65536))
        return len(self.datagrams)

    def screen(self):
        """Each pixel's last colour, drawn in order (every block paints opaque pixels)."""
        sys.path.insert(0, HERE)
        from test_fbcanvas import decode
        self.drain()
        return {(x, y): value[:3] for _, x, y, value in decode(self.datagrams)}


def fail(message):
    sys.exit(message)


def run_shell(text, clone, env, canvas):
    bash = subprocess.Popen(["bash"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, cwd=clone, env=env, text=True, bufsize=1)
    out = bash.stdout.fileno()
    said = ""
    for line in text.splitlines():
        if not line.strip() or line.startswith("cmake --build"):
            continue
        before = canvas.drain()
        bash.stdin.write(line + "\necho __status__ $? >&2\n")
        bash.stdin.flush()
        forever = "Ctrl-C stops it" in line
        # A command that runs until Ctrl-C gets it once it has painted for 3 s (at the latest
        # after 60 s, on a machine too busy to start it sooner).
        start = time.monotonic()
        deadline = start + (60 if forever else 120)
        interrupted = False
        while "__status__" not in said:
            now = time.monotonic()
            painted = len(canvas.datagrams) > before and now > start + 3
            if now > deadline or (forever and not interrupted and painted):
                if not forever or interrupted:
                    fail(f"'{line}' did not end:\n{said}")
                # Ctrl-C reaches the command in the foreground: the shell's child.
                with open(f"/proc/{bash.pid}/task/{bash.pid}/children") as f:
                    for child in f.read().split():
                        os.kill(int(child), signal.SIGINT)
                interrupted, deadline = True, time.monotonic() + 20
            if select.select([out], [], [], 0.05)[0]:
                said += os.read(out, 65536).decode(errors="replace")
            canvas.drain(quiet=0)
        status = int(re.search(r"__status__ (\d+)", said).group(1))
        output, said = said, ""
        if status != 0:
            fail(f"'{line}' ended with status {status}:\n{output}")
        sent = canvas.drain() - before
        if re.search(r"(^|&& )examples/\w+", line) and sent == 0:
            fail(f"'{line}' sent nothing to the canvas:\n{output}")
    bash.stdin.close()
    bash.wait(10)


def check_painted(screen):
    """The ramp at 16,16 and the rectangle at 16,96 of the Python and C++ blocks."""
    for x in range(256):
        for y in (16, 79):
            assert screen.get((16 + x, y)) == (x, 0, 0), \
                f"ramp at {16 + x},{y}: expected {(x, 0, 0)}, came {screen.get((16 + x, y))}"
    for x, y in ((16, 96), (271, 127), (100, 110)):
        assert screen.get((x, y)) == (0, 128, 255), \
            f"rectangle at {x},{y}: expected (0, 128, 255), came {screen.get((x, y))}"


def run_program(language, text, clone, env, canvas):
    if language == "python":
        with open(os.path.join(clone, "paint.py"), "w") as f:
            f.write(text)
        commands = ". build/env && /usr/bin/python3 paint.py"
    else:
        with open(os.path.join(clone, "paint.cpp"), "w") as f:
            f.write(text)
        commands = (". build/env && g++ -std=c++17 paint.cpp $(pkg-config --cflags --libs "
                    "fbcanvas) -o paint && ./paint")
    r = subprocess.run(["bash", "-c", commands], cwd=clone, env=env, capture_output=True,
                       text=True, timeout=120)
    if r.returncode != 0:
        fail(f"the {language} block ended with status {r.returncode}:\n{r.stdout}{r.stderr}")
    screen = canvas.screen()
    check_painted(screen)
    if language == "python":
        # The square of the last frame, at 16 + 190, 144 + 40 of the canvas.
        assert screen.get((16 + 190, 144 + 40)) == (255, 255, 255), screen.get((206, 184))
        assert screen.get((16 + 189, 144 + 40)) == (0, 0, 0), screen.get((205, 184))
        assert f"'datagrams': {len(canvas.datagrams)}" in r.stdout, r.stdout
    else:
        assert r.stdout.startswith(f"{len(canvas.datagrams)} datagrams"), r.stdout


def inside(build, index, where):
    bring_up_loopback()
    port = 5005 if where == "default_port" else OTHER_PORT
    canvas = Canvas(port)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("FBCANVAS_") and k not in ("PYTHONPATH", "PKG_CONFIG_PATH")}
    if where == "port_variable":
        env["FBCANVAS_PORT"] = str(port)
    clone = tempfile.mkdtemp(prefix="readme-")
    try:
        shutil.copytree(os.path.join(SOURCE, "examples"), os.path.join(clone, "examples"),
                        ignore=shutil.ignore_patterns("life"))
        os.symlink(build, os.path.join(clone, "build"))
        language, text = BLOCKS[index]
        if language == "sh":
            # What an earlier block sourced (. build/env) holds for this one, as in one terminal.
            earlier = [line for lang, t in BLOCKS[:index] if lang == "sh"
                       for line in t.splitlines() if line.startswith(". ")]
            run_shell("\n".join(earlier + [text]), clone, env, canvas)
        elif language in ("python", "cpp"):
            run_program(language, text, clone, env, canvas)
        else:
            fail(f"a block in {language!r}: the test knows sh, python and cpp")
    finally:
        shutil.rmtree(clone, ignore_errors=True)


if __name__ == "__main__":
    inside(sys.argv[1], int(sys.argv[2]), sys.argv[3])
