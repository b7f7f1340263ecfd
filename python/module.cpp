// The Python module fbcanvas: libfbcanvas's canvas for NumPy arrays and Pillow images.
#include <fbcanvas/canvas.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

namespace py = pybind11;

void add_text(py::module_ &m); // text.cpp

namespace {

// A picture the module can hand to the library, with what keeps its pixels alive.
struct held_picture {
    fbcanvas::picture picture;
    py::object owner;
};

[[noreturn]] void bad(const std::string &why) {
    throw py::value_error(why);
}

std::string shape_text(const py::array &a) {
    std::string s = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i)
        s += (i ? ", " : "") + std::to_string(a.shape(i));
    return s + (a.ndim() == 1 ? ",)" : ")");
}

// An H x W x 3 or 4 uint8 array, passed in place when its pixels lie packed along each row (any
// distance between rows, as in a slice of a larger array); else copied once into such an array.
held_picture from_array(py::array a) {
    if (!a.dtype().is(py::dtype::of<uint8_t>()))
        bad("the picture's dtype is " + std::string(py::str(a.dtype())) +
            ": fbcanvas wants uint8 (H x W x 3 for RGB, H x W x 4 for RGBA)");
    if (a.ndim() != 3 || (a.shape(2) != 3 && a.shape(2) != 4))
        bad("the picture's shape is " + shape_text(a) +
            ": fbcanvas wants H x W x 3 (RGB) or H x W x 4 (RGBA)");
    if (a.shape(0) == 0 || a.shape(1) == 0) bad("the picture is empty: shape " + shape_text(a));
    if (a.shape(0) > 0x10000 || a.shape(1) > 0x10000)
        bad("the picture's shape is " + shape_text(a) + ": at most 65536 pixels on a side");
    const py::ssize_t channels = a.shape(2);
    const bool in_place = a.strides(2) == 1 && a.strides(1) == channels &&
                          (a.shape(0) == 1 || a.strides(0) >= channels * a.shape(1));
    if (!in_place) a = py::array_t<uint8_t, py::array::c_style>::ensure(a);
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
        image_class = py::module_::import("PIL.Image").attr("Image");
    } catch (const py::error_already_set &) {
        return std::nullopt;
    }
    if (!py::isinstance(img, image_class)) return std::nullopt;
    py::object rgb = img;
    const std::string mode = py::str(img.attr("mode"));
    if (mode != "RGB" && mode != "RGBA") {
        const bool alpha = mode == "LA" || mode == "PA" || mode == "La" || mode == "RGBa" ||
                           py::bool_(img.attr("info").attr("__contains__")("transparency"));
        rgb = img.attr("convert")(alpha ? "RGBA" : "RGB");
    }
    return from_array(py::module_::import("numpy").attr("asarray")(rgb));
}

held_picture picture_of(const py::object &img) {
    if (auto p = from_pillow(img)) return std::move(*p);
    if (py::isinstance<py::array>(img)) return from_array(py::reinterpret_borrow<py::array>(img));
    bad("the picture is a " + std::string(py::str(py::type::of(img).attr("__name__"))) +
        ": fbcanvas wants a NumPy array (H x W x 3 or 4, uint8) or a Pillow image");
}

fbcanvas::colour colour_of(const py::sequence &c) {
    if (c.size() != 3 && c.size() != 4)
        bad("the colour has " + std::to_string(c.size()) +
            " parts: fbcanvas wants (r, g, b) or "
            "(r, g, b, a)");
    uint8_t v[4] = {0, 0, 0, 255};
    for (size_t i = 0; i < c.size(); ++i) {
        const long x = c[i].cast<long>();
        if (x < 0 || x > 255)
            bad("the colour's part " + std::to_string(i) + " is " + std::to_string(x) +
                ": each is 0 to 255");
        v[i] = uint8_t(x);
    }
    return {v[0], v[1], v[2], v[3]};
}

// The methods both Canvas and Wall have; the library's work runs without the GIL.
struct py_canvas {
    fbcanvas::canvas c;

    void paint(const py::object &img, long x, long y) {
        held_picture p = picture_of(img);
        py::gil_scoped_release unlocked;
        c.paint(p.picture, x, y);
    }
    void show(const py::object &img, long x, long y) {
        held_picture p = picture_of(img);
        py::gil_scoped_release unlocked;
        c.show(p.picture, x, y);
    }
    void fill(long x, long y, long w, long h, const py::sequence &colour) {
        if (w <= 0 || h <= 0)
            bad("a fill wants a width and height of at least 1, not " + std::to_string(w) + "x" +
                std::to_string(h));
        if (w > 0xFFFFFFFFL || h > 0xFFFFFFFFL) bad("the fill is too large");
        const fbcanvas::colour k = colour_of(colour);
        py::gil_scoped_release unlocked;
        c.fill(x, y, unsigned(w), unsigned(h), k);
    }
    void flush() {
        py::gil_scoped_release unlocked;
        c.flush();
    }
    py::dict summary() const {
        const fbcanvas::sent_summary s = c.summary();
        py::dict by_type;
        for (size_t t = 0; t < s.bytes_by_type.size(); ++t)
            if (s.bytes_by_type[t]) by_type[py::int_(t)] = s.bytes_by_type[t];
        py::dict d;
        d["pixels"] = s.pixels, d["datagrams"] = s.datagrams, d["bytes"] = s.bytes;
        d["bytes_by_type"] = by_type, d["refused"] = s.refused;
        return d;
    }
};

struct py_wall : py_canvas {};

} // namespace

PYBIND11_MODULE(fbcanvas, m) {
    m.doc() = "Paint fbcanvas framebuffer canvases over UDP from Python.\n\n"
              "    import fbcanvas\n"
              "    c = fbcanvas.Canvas(\"console\")\n"
              "    c.paint(image)        # a NumPy array (H x W x 3 or 4, uint8) or Pillow image\n"
              "    c.show(frame)         # a frame: only what changed since the last show\n\n"
              "Bad pictures, colours and sizes raise ValueError and send nothing; a host that\n"
              "does not resolve or a canvas that refuses raises OSError.";

    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const fbcanvas::error &e) {
            if (e.reason() == fbcanvas::error::kind::usage)
                PyErr_SetString(PyExc_ValueError, e.what());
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

    py::class_<py_canvas>(m, "Canvas",
                          "Canvas(host, port=5005, rate=20000, refresh=2)\n\nThe canvas at host, "
                          "UDP port port, resolved and connected at once;\nrate is datagrams per "
                          "second.")
        .def(py::init([](const std::string &host, long port, double rate, double refresh) {
                 if (port < 1 || port > 65535)
                     bad("the port is " + std::to_string(port) + ": it is 1 to 65535");
                 fbcanvas::canvas c(host, uint16_t(port));
                 c.set_rate(rate);
                 c.set_refresh(refresh);
                 return new py_canvas{std::move(c)};
             }),
             py::arg("host"), py::arg("port") = 5005, py::arg("rate") = 20000,
             py::arg("refresh") = 2)
        .def("paint", &py_canvas::paint, py::arg("img"), py::arg("x") = 0, py::arg("y") = 0,
             paint_doc)
        .def("show", &py_canvas::show, py::arg("frame"), py::arg("x") = 0, py::arg("y") = 0,
             show_doc)
        .def("fill", &py_canvas::fill, py::arg("x"), py::arg("y"), py::arg("w"), py::arg("h"),
             py::arg("colour"), fill_doc)
        .def("flush", &py_canvas::flush, flush_doc)
        .def("summary", &py_canvas::summary, summary_doc)
        .def(
            "set_rate", [](py_canvas &c, double r) { c.c.set_rate(r); }, py::arg("rate"), rate_doc)
        .def(
            "set_refresh", [](py_canvas &c, double s) { c.c.set_refresh(s); }, py::arg("seconds"),
            refresh_doc);

    py::class_<py_wall, py_canvas>(m, "Wall",
                                   "Wall(wall_file, rate=20000, refresh=2)\n\nThe whole wall of a "
                                   "wall file (lines \"HOST PORT X Y W H\") as one\ncanvas, with "
                                   "the methods of Canvas.")
        .def(py::init([](const std::string &path, double rate, double refresh) {
                 fbcanvas::canvas c = fbcanvas::canvas::wall(path);
                 c.set_rate(rate);
                 c.set_refresh(refresh);
                 return new py_wall{{std::move(c)}};
             }),
             py::arg("wall_file"), py::arg("rate") = 20000, py::arg("refresh") = 2);

    add_text(m);
}
