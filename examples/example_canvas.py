"""What the Python examples share: the modules they need, and the canvas they paint.

Each example names its canvas the way every fbcanvas command does: --host and --port, else
$FBCANVAS_HOST and $FBCANVAS_PORT, else 127.0.0.1 port 5005.
"""
import importlib
import os
import sys


def missing(what, package):
    """Ends with one line that says what to install, and for which Python."""
    fix = f"sudo apt-get install {package}"
    if package == "python3-fbcanvas":
        fix = f"in a clone, build it and source build/env (. build/env); installed: {fix}"
    if sys.executable != "/usr/bin/python3":
        fix = (f"{sys.executable} is not Debian's Python: run {sys.argv[0]} itself, which starts "
               f"/usr/bin/python3; there, {fix}")
    sys.exit(f"{os.path.basename(sys.argv[0])}: {what} is missing: {fix}")


def require(module, what, package):
    """The module imported, or the end of the program with what to install."""
    try:
        return importlib.import_module(module)
    except ImportError:
        missing(what, package)


def port_number(text, what="--port"):
    if not (text.isdigit() and 1 <= int(text) <= 65535):
        raise ValueError(f"{what} wants a number from 1 to 65535, not '{text}'")
    return int(text)


def add_canvas_options(parser):
    parser.add_argument("--host", default=os.environ.get("FBCANVAS_HOST") or "127.0.0.1",
                        help="the canvas (default $FBCANVAS_HOST, else 127.0.0.1)")
    parser.add_argument("--port", help="its UDP port (default $FBCANVAS_PORT, else 5005)")


def canvas_port(parser, args):
    """The port from --port, else $FBCANVAS_PORT, else 5005; a bad one ends with usage."""
    try:
        if args.port is not None:
            return port_number(args.port)
        return port_number(os.environ.get("FBCANVAS_PORT") or "5005", "FBCANVAS_PORT")
    except ValueError as e:
        parser.error(str(e))
