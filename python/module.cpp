// The Python module fbcanvas: libfbcanvas's canvas for NumPy arrays and Pillow images.
#include <fbcanvas/canvas.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace py = pybind11;

// Defined in another source file, so it stays outside the anonymous namespace, which would make it
// local to this one.
void add_text(py::module_ &m); // text.cpp

namespace {

// A picture the module can hand to the library, with what keeps its pixels alive.
struct held_picture {
    // The picture is built around a raw pointer into memory that `owner` keeps, so the two must
    // travel together. Dropping `owner` changes a Python reference count, so a held_picture must
    // be destroyed with the GIL held.
    fbcanvas::picture picture;
    py::object owner;
};

// [[noreturn]] lets picture_of() end in a call to this without a return statement.
[[noreturn]] void bad(const std::string &why) {
    throw py::value_error(why);
}

std::string type_name(const py::handle &o) {
    return py::str(py::type::of(o).attr("__name__"));
}

// What a wrong value looks like in a message: its repr, cut short, and its type.
std::string shown(const py::handle &o) {
    // Runs the object's own __repr__; if that raises, its error takes the place of the message
    // being built.
    std::string text = py::repr(o);
    // 37 bytes and three dots make 40: a repr of 100 bytes is cut to 40, and one of 40 stays
    // whole.
    if (text.size() > 40) text = text.substr(0, 37) + "...";
    return text + " (" + type_name(o) + ")";
}

// An integer argument (int, or anything with __index__, such as NumPy's integers; not a float,
// not a bool) from `low` to `high`, else ValueError naming it.
long long integer_argument(const py::handle &o, const char *name, long long low, long long high,
                           const std::string &range) {
    // bool needs its own test because it is a subclass of int and has __index__. Plain floats have
    // no __index__, but a subclass of float could add one.
    const bool integral =
        !PyFloat_Check(o.ptr()) && !PyBool_Check(o.ptr()) && PyIndex_Check(o.ptr());
    if (!integral) bad(std::string(name) + " is " + shown(o) + ": it wants an integer, " + range);
    // PyNumber_Index returns a new reference, which reinterpret_steal takes over. Null means that
    // __index__ raised, and that error is passed on unchanged.
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(o.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    // An int beyond long long, such as 2**70, gives -1 and sets `overflow` without raising, so it
    // goes on to the range message. -1 is also a valid value, so it counts as a failure only when
    // Python has an error pending.
    const long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || v < low || v > high)
        bad(std::string(name) + " is " + std::string(py::str(index)) + ": it is " + range);
    return v;
}

// A real number argument (int or float, not a bool), else ValueError naming it.
double number_argument(const py::handle &o, const char *name, const std::string &range) {
    // NumPy's float64 passes as a subclass of float, and its integers pass through __index__.
    const bool number =
        !PyBool_Check(o.ptr()) && (PyFloat_Check(o.ptr()) || PyIndex_Check(o.ptr()));
    if (!number) bad(std::string(name) + " is " + shown(o) + ": it wants a number, " + range);
    const double v = PyFloat_AsDouble(o.ptr());
    // An int too large for a double, such as 10**400, raises OverflowError; it is cleared and
    // reported as a ValueError instead. `range` only feeds the messages: a number that converts is
    // returned without being held against it.
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        bad(std::string(name) + " is " + std::string(py::str(o)) + ": it is " + range);
    }
    return v;
}

// Places as the library takes them; the library checks how far they may reach.
long place_argument(const py::handle &o, const char *name) {
    // Only a value that does not fit a long is refused here, with the library's narrower range in
    // the message. 200000 passes this point and is left to the library.
    return long(integer_argument(o, name, LONG_MIN, LONG_MAX, "-65536 to 131070"));
}

std::string shape_text(const py::array &a) {
    std::string s = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i)
        s += (i ? ", " : "") + std::to_string(a.shape(i));
    // One dimension gets Python's trailing comma: (5,) against (4, 5).
    return s + (a.ndim() == 1 ? ",)" : ")");
}

// 65536 pixels on a side and 33554432 in all; from_array() and fill() apply the same two limits.
constexpr py::ssize_t max_side = 0x10000, max_area = py::ssize_t(1) << 25;

// An H x W x 3 or 4 uint8 array, passed in place when its pixels lie packed along each row (any
// distance between rows, as in a slice of a larger array); else copied once into such an array.
held_picture from_array(py::array a) {
    // Compares dtype objects by identity and converts nothing, so an int64 or float array is
    // refused rather than narrowed.
    if (!a.dtype().is(py::dtype::of<uint8_t>()))
        bad("the picture's dtype is " + std::string(py::str(a.dtype())) +
            ": fbcanvas wants uint8 (H x W x 3 for RGB, H x W x 4 for RGBA)");
    // The number of dimensions is tested first, since shape(2) exists only when there are three.
    if (a.ndim() != 3 || (a.shape(2) != 3 && a.shape(2) != 4))
        bad("the picture's shape is " + shape_text(a) +
            ": fbcanvas wants H x W x 3 (RGB) or H x W x 4 (RGBA)");
    if (a.shape(0) == 0 || a.shape(1) == 0) bad("the picture is empty: shape " + shape_text(a));
    if (a.shape(0) > max_side || a.shape(1) > max_side || a.shape(0) * a.shape(1) > max_area)
        bad("the picture's shape is " + shape_text(a) + ": at most " + std::to_string(max_side) +
            " pixels on a side and " + std::to_string(max_area) + " pixels");
    const py::ssize_t channels = a.shape(2);
    // A packed 640 x 480 RGB array has strides (1920, 3, 1). Taking every second row makes the
    // first 3840, which stays in place. Taking every second column puts 6 bytes between pixels,
    // and reversing the rows gives -1920, so both are copied. With a single row the distance
    // between rows means nothing and is not tested.
    const bool in_place = a.strides(2) == 1 && a.strides(1) == channels &&
                          (a.shape(0) == 1 || a.strides(0) >= channels * a.shape(1));
    if (!in_place) {
        // A copy that cannot be made raises its own error (MemoryError) from here.
        a = py::array_t<uint8_t, py::array::c_style>(py::object(a));
    }
    // Read after the possible copy, which has strides and data of its own. A single row may carry
    // any row stride, so its length is computed instead: 3 x 640 = 1920 bytes for RGB.
    const size_t row = a.shape(0) == 1 ? size_t(channels * a.shape(1)) : size_t(a.strides(0));
    const fbcanvas::layout l = channels == 3 ? fbcanvas::layout::rgb : fbcanvas::layout::rgba;
    return {{unsigned(a.shape(1)), unsigned(a.shape(0)), row, l,
             static_cast<const uint8_t *>(a.data())},
            a};
}

// A Pillow image: RGB and RGBA as they are, others converted (to RGBA when they carry
// transparency, else RGB).
std::optional<held_picture> from_pillow(const py::object &img) {
    py::object image_class;
    try {
        // Imported at each call rather than at load, so NumPy arrays work where Pillow is not
        // installed. Only ImportError is taken to mean that; any other error goes to the caller.
        image_class = py::module_::import("PIL.Image").attr("Image");
    } catch (const py::error_already_set &e) {
        if (!e.matches(PyExc_ImportError)) throw;
        return std::nullopt;
    }
    if (!py::isinstance(img, image_class)) return std::nullopt;
    py::object rgb = img;
    const std::string mode = py::str(img.attr("mode"));
    if (mode != "RGB" && mode != "RGBA") {
        // A palette image (mode P) with a transparency entry in info becomes RGBA; one without it,
        // or a plain grey L image, becomes RGB.
        const bool alpha = mode == "LA" || mode == "PA" || mode == "La" || mode == "RGBa" ||
                           py::bool_(img.attr("info").attr("__contains__")("transparency"));
        rgb = img.attr("convert")(alpha ? "RGBA" : "RGB");
    }
    // The array becomes the owner in the held_picture and keeps alive whatever memory it views, so
    // `rgb` may go out of scope here.
    return from_array(py::module_::import("numpy").attr("asarray")(rgb));
}

held_picture picture_of(const py::object &img) {
    // An empty result means either no Pillow or some other type, so the array test still has to
    // follow. Nothing is converted to an array: a list of lists ends in the error below.
    if (auto p = from_pillow(img)) return std::move(*p);
    if (py::isinstance<py::array>(img)) return from_array(py::reinterpret_borrow<py::array>(img));
    bad("the picture is a " + type_name(img) +
        ": fbcanvas wants a NumPy array (H x W x 3 or 4, uint8) or a Pillow image");
}

fbcanvas::colour colour_of(const py::handle &c) {
    const std::string wanted = ": fbcanvas wants (r, g, b) or (r, g, b, a), integers 0 to 255";
    // Strings and bytes are sequences too: b'abc' would otherwise pass as the colour (97, 98, 99).
    if (PyUnicode_Check(c.ptr()) || PyBytes_Check(c.ptr()) || PyByteArray_Check(c.ptr()) ||
        !PySequence_Check(c.ptr()))
        bad("colour is " + shown(c) + wanted);
    const py::sequence parts = py::reinterpret_borrow<py::sequence>(c);
    if (parts.size() != 3 && parts.size() != 4)
        bad("colour has " + std::to_string(parts.size()) + " parts" + wanted);
    // Alpha starts at 255, so three parts give an opaque colour: (255, 0, 0) becomes 255, 0, 0,
    // 255.
    uint8_t v[4] = {0, 0, 0, 255};
    static const char *names[] = {"colour's red", "colour's green", "colour's blue",
                                  "colour's alpha"};
    for (size_t i = 0; i < parts.size(); ++i)
        v[i] = uint8_t(integer_argument(parts[i], names[i], 0, 255, "0 to 255"));
    return {v[0], v[1], v[2], v[3]};
}

// The methods both Canvas and Wall have. The library's work runs without the GIL, one call at a
// time on each canvas (a second thread waits for the first), and stops at Ctrl-C: the library
// asks between its batches whether a signal came, and the signal's exception is raised once the
// call has stopped.
struct py_canvas {
    explicit py_canvas(fbcanvas::canvas canvas) : c(std::move(canvas)) {
        // The check captures this object's address, so the object must stay where it is. That is
        // why copying is deleted below, which rules out moving as well.
        c.set_interrupt_check([this] { return signal_came(); });
    }
    py_canvas(const py_canvas &) = delete;
    py_canvas &operator=(const py_canvas &) = delete;

    // Every call on `c` after construction goes through here. `w` runs without the GIL and must
    // not touch Python objects, so callers convert their arguments before and build their results
    // after.
    template <class work> void run(work &&w) {
        // A signal handler that Python runs while this thread sends (from signal_came) and that
        // calls the same canvas would wait for itself.
        if (caller.load() == std::this_thread::get_id())
            throw py::value_error("this canvas is in the middle of a call on this thread (a "
                                  "signal handler called it): call it once that has returned");
        bool interrupted = false;
        {
            // The GIL is given up before the mutex is waited for. A thread waiting for `busy` with
            // the GIL held would block the sending thread in signal_came(), and both would wait
            // forever. Leaving the block undoes this in reverse: the mutex is freed before the GIL
            // is taken back.
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> one_at_a_time(busy);
            caller = std::this_thread::get_id();
            try {
                w();
            } catch (const fbcanvas::error &e) {
                // Cleared on each way out while `busy` is still held; cleared later, it could wipe
                // the id of the next thread to enter.
                caller = std::thread::id();
                // Other library errors go on to the exception translator. An interruption is only
                // noted, because raising it needs the GIL, which is back after this block.
                if (e.reason() != fbcanvas::error::kind::interrupted) throw;
                interrupted = true;
            } catch (...) {
                caller = std::thread::id();
                throw;
            }
            caller = std::thread::id();
        }
        if (!interrupted) return;
        if (pending_type) {
            // PyErr_Restore takes over the three references, so the members are set to null rather
            // than released, and a later interruption does not find them again.
            PyErr_Restore(pending_type, pending_value, pending_traceback);
            pending_type = pending_value = pending_traceback = nullptr;
            throw py::error_already_set();
        }
        PyErr_SetNone(PyExc_KeyboardInterrupt);
        throw py::error_already_set();
    }

    void paint(const py::object &img, const py::object &x, const py::object &y) {
        // Whatever can fail on the arguments or run Python code comes before run(), so a bad x or
        // y sends nothing. `p` outlives the call and keeps the pixels alive while other threads
        // hold the GIL.
        held_picture p = picture_of(img);
        const long at_x = place_argument(x, "x"), at_y = place_argument(y, "y");
        run([&] { c.paint(p.picture, at_x, at_y); });
    }
    void show(const py::object &img, const py::object &x, const py::object &y) {
        held_picture p = picture_of(img);
        const long at_x = place_argument(x, "x"), at_y = place_argument(y, "y");
        run([&] { c.show(p.picture, at_x, at_y); });
    }
    void fill(const py::object &x, const py::object &y, const py::object &w, const py::object &h,
              const py::object &colour) {
        const long at_x = place_argument(x, "x"), at_y = place_argument(y, "y");
        const std::string side = "1 to " + std::to_string(max_side);
        const long long width = integer_argument(w, "w", 1, max_side, side);
        const long long height = integer_argument(h, "h", 1, max_side, side);
        // Both sides are at most 65536 by now, so the product is at most 2**32 and fits a long
        // long. 8192 x 4096 is exactly the limit and passes; 8192 x 4097 does not.
        if (width * height > max_area)
            bad("the fill is " + std::to_string(width) + "x" + std::to_string(height) +
                ": at most " + std::to_string(max_area) + " pixels");
        const fbcanvas::colour k = colour_of(colour);
        run([&] { c.fill(at_x, at_y, unsigned(width), unsigned(height), k); });
    }
    void flush() {
        run([&] { c.flush(); });
    }
    void set_rate(const py::object &rate) {
        const double r = number_argument(rate, "rate", "1 to 1e7 datagrams per second");
        // Waits for a paint() or show() in progress on another thread, so the pace does not change
        // in the middle of one.
        run([&] { c.set_rate(r); });
    }
    void set_refresh(const py::object &seconds) {
        const double s = number_argument(seconds, "refresh", "0 (never) to 1e6 seconds");
        run([&] { c.set_refresh(s); });
    }
    py::dict summary() {
        fbcanvas::sent_summary s;
        // Only the C++ summary is filled under the lock; the dicts need the GIL and are built once
        // run() has returned.
        run([&] { s = c.summary(); });
        py::dict by_type;
        // The index is the record type. Types without bytes are left out, so a missing key means
        // 0.
        for (size_t t = 0; t < s.bytes_by_type.size(); ++t)
            if (s.bytes_by_type[t]) by_type[py::int_(t)] = s.bytes_by_type[t];
        py::dict d;
        d["pixels"] = s.pixels, d["datagrams"] = s.datagrams, d["bytes"] = s.bytes;
        d["bytes_by_type"] = by_type, d["refused"] = s.refused;
        return d;
    }

  private:
    // On the sending thread, without the GIL: takes it to let Python run its signal handlers
    // (in the main thread only), keeping the exception of one that raised for run().
    bool signal_came() {
        py::gil_scoped_acquire locked;
        // 0 means that no handler raised, so a handler that returns normally lets the sending go
        // on. Off the main thread the call returns 0 without running handlers.
        if (PyErr_CheckSignals() == 0) return false;
        // Moves the error out of Python's thread state into owned references, to be put back by
        // run() once the library has stopped.
        PyErr_Fetch(&pending_type, &pending_value, &pending_traceback);
        return true;
    }

    fbcanvas::canvas c;
    std::mutex busy;
    // Atomic because run() reads it before taking `busy`. Between calls it holds the default id,
    // which equals that of no running thread.
    std::atomic<std::thread::id> caller{}; // the thread in a call, while there is one
    PyObject *pending_type = nullptr, *pending_value = nullptr, *pending_traceback = nullptr;
};

// A type of its own because pybind11 binds each Python class to a separate C++ type; it adds no
// behaviour.
struct py_wall : py_canvas {
    using py_canvas::py_canvas;
};

// A method's object, which Python code can make without its __init__
// (fbcanvas.Canvas.__new__(fbcanvas.Canvas)).
// pybind11 leaves such an object's value unmade (its holder not constructed), and would hand a
// method whatever its memory holds.
py_canvas &made(const py::handle &self) {
    // A Wall passes too, since it is registered with py_canvas as its base.
    if (!py::isinstance(self, py::type::of<py_canvas>()))
        throw py::type_error("a method of fbcanvas.Canvas called on " + shown(self));
    auto *inst = reinterpret_cast<py::detail::instance *>(self.ptr());
    // Reads pybind11's record of the instance without casting it. An object made by __new__ alone
    // has the right Python type and passes the test above, but its holder is not constructed.
    const py::detail::value_and_holder v = inst->get_value_and_holder();
    if (!v || !v.holder_constructed() || !v.value_ptr())
        throw py::value_error("this Canvas was never initialised: make it with "
                              "fbcanvas.Canvas(host) or fbcanvas.Wall(wall_file)");
    return *static_cast<py_canvas *>(v.value_ptr());
}

// The host and port where given, else what FBCANVAS_HOST and FBCANVAS_PORT say.
fbcanvas::canvas canvas_for(const py::object &host, const py::object &port) {
    if (!host.is_none() && !PyUnicode_Check(host.ptr()))
        bad("host is " + shown(host) + ": it wants a name or an address, a str");
    // Called for its checks only: it refuses True or 70000 with a message naming the port before
    // the cast below.
    if (!port.is_none()) integer_argument(port, "port", 1, 65535, "1 to 65535");
    const std::string name = host.is_none() ? "" : host.cast<std::string>();
    const long number = port.is_none() ? 0 : port.cast<long>();
    // From here on `host` and `port` are only compared with None, which needs no GIL; their values
    // were copied out above. Resolving a name can take long, and other threads run meanwhile.
    py::gil_scoped_release unlocked;
    if (host.is_none() && port.is_none()) return fbcanvas::canvas();
    if (port.is_none()) return fbcanvas::canvas(name);
    if (host.is_none()) {
        // With a port but no host, the name has to be found here, because the constructor that
        // takes a port takes a name with it. An unset or empty variable means localhost.
        const char *h = getenv("FBCANVAS_HOST");
        std::string from_env = h && *h ? h : "localhost";
        // Brackets around an IPv6 address come off: [::1] becomes ::1. The size test leaves a bare
        // [] as it is.
        if (from_env.size() > 2 && from_env.front() == '[' && from_env.back() == ']')
            from_env = from_env.substr(1, from_env.size() - 2);
        return fbcanvas::canvas(from_env, uint16_t(number));
    }
    return fbcanvas::canvas(name, uint16_t(number));
}

template <class T>
T *configured(fbcanvas::canvas c, const py::object &rate, const py::object &refresh) {
    // The unique_ptr frees the canvas if the rate or refresh is refused; release() then hands it
    // to pybind11, which owns it from there. The setters release the GIL themselves, so the caller
    // must hold it.
    auto made = std::make_unique<T>(std::move(c));
    made->set_rate(rate);
    made->set_refresh(refresh);
    return made.release();
}

} // namespace

PYBIND11_MODULE(fbcanvas, m) {
    m.doc() = "Paint fbcanvas framebuffer canvases over UDP from Python.\n\n"
              "    import fbcanvas\n"
              "    c = fbcanvas.Canvas(\"console\")\n"
              "    c.paint(image)        # a NumPy array (H x W x 3 or 4, uint8) or Pillow image\n"
              "    c.show(frame)         # a frame: only what changed since the last show\n\n"
              "Bad pictures, colours and sizes raise ValueError and send nothing; a host that\n"
              "does not resolve or a canvas that refuses raises OSError.";

    // An exception that is not an fbcanvas::error leaves the inner try and goes on to pybind11's
    // next translator. run() handles interruptions of the methods itself, so the case here serves
    // those thrown outside it.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const fbcanvas::error &e) {
            if (e.reason() == fbcanvas::error::kind::usage)
                PyErr_SetString(PyExc_ValueError, e.what());
            else if (e.reason() == fbcanvas::error::kind::interrupted)
                PyErr_SetNone(PyExc_KeyboardInterrupt);
            else
                PyErr_SetString(PyExc_OSError, e.what());
        }
    });

    const char *paint_doc =
        "paint(img, x=0, y=0)\n\nPaints img (NumPy array H x W x 3 or 4 of uint8, any strides, or "
        "a "
        "Pillow image)\nwith its top left pixel at (x, y): every pixel exactly, each in its "
        "cheapest\nrecord; fully transparent pixels are skipped.";
    const char *show_doc =
        "show(frame, x=0, y=0)\n\nShows frame at (x, y) as a frame of a moving picture: only the "
        "pixels that\nchanged since the last show() are sent; the whole frame at the first show, "
        "when\nthe size or place changes, and again every refresh seconds.";
    const char *fill_doc = "fill(x, y, w, h, colour)\n\nFills the w x h rectangle at (x, y) with "
                           "colour, (r, g, b) or (r, g, b, a).";
    const char *flush_doc = "flush()\n\nReturns once everything handed over has been sent (sends "
                            "are synchronous);\nraises OSError if the canvas has refused since.";
    const char *summary_doc = "summary() -> dict\n\nWhat has gone out: pixels, datagrams, bytes, "
                              "bytes_by_type ({type: bytes}),\nrefused (screens of a wall left "
                              "out after refusing).";
    const char *rate_doc = "set_rate(datagrams_per_second)\n\nThe pace to each screen.";
    const char *refresh_doc = "set_refresh(seconds)\n\nSeconds between frames of show() sent "
                              "whole (0: never).";

    auto place = [](const char *name) { return py::arg(name) = py::int_(0); };
    // The methods take self as a bare handle and pass it through made() before anything uses the
    // C++ object. Arguments are plain objects, so that the checks above word the errors rather
    // than pybind11's argument matching.
    py::class_<py_canvas>(m, "Canvas",
                          "Canvas(host=None, port=None, rate=20000, refresh=2)\n\nThe canvas at "
                          "host, UDP port port, resolved and connected at once;\nrate is "
                          "datagrams per second. Without host or port, FBCANVAS_HOST and\n"
                          "FBCANVAS_PORT name them, else localhost and 5005.")
        .def(py::init([](const py::object &host, const py::object &port, const py::object &rate,
                         const py::object &refresh) {
                 return configured<py_canvas>(canvas_for(host, port), rate, refresh);
             }),
             py::arg("host") = py::none(), py::arg("port") = py::none(),
             py::arg("rate") = py::int_(20000), py::arg("refresh") = py::int_(2))
        .def(
            "paint",
            [](const py::handle &c, const py::object &img, const py::object &x,
               const py::object &y) { made(c).paint(img, x, y); },
            py::arg("img"), place("x"), place("y"), paint_doc)
        .def(
            "show",
            [](const py::handle &c, const py::object &img, const py::object &x,
               const py::object &y) { made(c).show(img, x, y); },
            py::arg("frame"), place("x"), place("y"), show_doc)
        .def(
            "fill",
            [](const py::handle &c, const py::object &x, const py::object &y, const py::object &w,
               const py::object &h, const py::object &colour) { made(c).fill(x, y, w, h, colour); },
            py::arg("x"), py::arg("y"), py::arg("w"), py::arg("h"), py::arg("colour"), fill_doc)
        .def(
            "flush", [](const py::handle &c) { made(c).flush(); }, flush_doc)
        .def(
            "summary", [](const py::handle &c) { return made(c).summary(); }, summary_doc)
        .def(
            "set_rate", [](const py::handle &c, const py::object &r) { made(c).set_rate(r); },
            py::arg("rate"), rate_doc)
        .def(
            "set_refresh", [](const py::handle &c, const py::object &s) { made(c).set_refresh(s); },
            py::arg("seconds"), refresh_doc);

    // Naming py_canvas as the base gives Wall the methods of Canvas, and requires Canvas to be
    // registered first.
    py::class_<py_wall, py_canvas>(m, "Wall",
                                   "Wall(wall_file, rate=20000, refresh=2)\n\nThe whole wall of a "
                                   "wall file (lines \"HOST PORT X Y W H\") as one\ncanvas, with "
                                   "the methods of Canvas.")
        .def(
            py::init([](const py::object &path, const py::object &rate, const py::object &refresh) {
                // A str or an object with __fspath__, such as pathlib.Path, passes; bytes are
                // refused, although os.fspath would take them.
                if (!PyUnicode_Check(path.ptr()) &&
                    !PyObject_HasAttrString(path.ptr(), "__fspath__"))
                    bad("wall_file is " + shown(path) + ": it wants a path");
                const std::string file = py::str(py::module_::import("os").attr("fspath")(path));
                // The lambda limits the release of the GIL to the library's call, since
                // configured() needs it held again.
                fbcanvas::canvas c = [&] {
                    py::gil_scoped_release unlocked;
                    return fbcanvas::canvas::wall(file);
                }();
                return configured<py_wall>(std::move(c), rate, refresh);
            }),
            py::arg("wall_file"), py::arg("rate") = py::int_(20000),
            py::arg("refresh") = py::int_(2));

    // Comes after the classes because it looks up Canvas in `m`.
    add_text(m);
}
