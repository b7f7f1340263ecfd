// Text in the Python module: fbcanvas.text_picture() and Canvas.text(), over the library's
// text_picture, which draws what fbcanvas-send --text draws.
#include <fbcanvas/text.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

namespace py = pybind11;

namespace {

// (r, g, b), (r, g, b, a), or "RRGGBB" / "RRGGBBAA" (an optional '#').
fbcanvas::colour text_colour_of(const py::object &c) {
    // A str is a sequence too, so it is told apart before the cast to a sequence below.
    if (py::isinstance<py::str>(c)) {
        std::string s = c.cast<std::string>();
        if (!s.empty() && s[0] == '#') s.erase(0, 1);
        // stoul would accept a sign, leading spaces or 0x, so the characters are checked first:
        // 0x12ab has six of them but is refused for its x.
        const bool hex = s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
        if ((s.size() != 6 && s.size() != 8) || !hex)
            throw py::value_error("the colour '" + c.cast<std::string>() +
                                  "' is not RRGGBB or RRGGBBAA");
        // At most 8 hex digits, so the value fits the 32 bits that unsigned long has at least.
        const unsigned long v = std::stoul(s, nullptr, 16);
        // FF8000 gives 255, 128, 0 with alpha 255; each cast keeps the low 8 bits of its shifted
        // value.
        if (s.size() == 6) return {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v), 255};
        // FF800040 gives the same colour with alpha 64.
        return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    }
    const py::sequence seq = c.cast<py::sequence>();
    if (seq.size() != 3 && seq.size() != 4)
        throw py::value_error("the colour has " + std::to_string(seq.size()) +
                              " parts: fbcanvas wants (r, g, b), (r, g, b, a) or 'RRGGBB[AA]'");
    // Alpha stays 255 when only three parts are given.
    uint8_t v[4] = {0, 0, 0, 255};
    for (size_t i = 0; i < seq.size(); ++i) {
        const long x = seq[i].cast<long>();
        // Checked before narrowing to a byte, which would turn 256 into 0.
        if (x < 0 || x > 255)
            throw py::value_error("the colour's part " + std::to_string(i) + " is " +
                                  std::to_string(x) + ": each is 0 to 255");
        v[i] = uint8_t(x);
    }
    return {v[0], v[1], v[2], v[3]};
}

// Matches exactly, in lower case; both spellings of centre give the same value, and any other
// string raises ValueError.
fbcanvas::align align_of(const std::string &a) {
    if (a == "left") return fbcanvas::align::left;
    if (a == "centre" || a == "center") return fbcanvas::align::centre;
    if (a == "right") return fbcanvas::align::right;
    throw py::value_error("align is '" + a + "': left, centre or right");
}

py::array_t<uint8_t> text_array(const std::string &text, const std::string &font, long size,
                                const py::object &colour, const py::object &background,
                                const std::string &align, long width) {
    // size and width arrive signed so that a negative one can be refused here; converted to
    // unsigned first, -1 would be a huge size.
    if (size < 1 || size > 2048)
        throw py::value_error("a text size must be 1 to 2048 pixels, not " + std::to_string(size));
    if (width < 0 || width > 65535)
        throw py::value_error("the width is " + std::to_string(width) + ": 0 to 65535");
    fbcanvas::text_style s;
    s.font = font, s.size = unsigned(size), s.colour = text_colour_of(colour);
    // None leaves the background as text_style sets it up.
    if (!background.is_none()) s.background = text_colour_of(background);
    s.align = align_of(align), s.width = unsigned(width);
    fbcanvas::text_image image;
    {
        // `text` and `s` are C++ values by now, so the drawing touches no Python object. The array
        // is made after this block because that needs the GIL.
        py::gil_scoped_release unlocked;
        image = fbcanvas::text_picture(text, s);
    }
    py::array_t<uint8_t> out({py::ssize_t(image.height), py::ssize_t(image.width), py::ssize_t(4)});
    // Copies as many bytes as image.rgba holds, so that must be height x width x 4: 12800 for a
    // picture 100 wide and 32 high.
    std::copy(image.rgba.begin(), image.rgba.end(), out.mutable_data());
    return out;
}

const char *const text_picture_doc =
    "text_picture(text, font='', size=32, colour=(255, 255, 255), background=None,\n"
    "             align='left', width=0) -> numpy.ndarray\n\n"
    "The text drawn as fbcanvas-send --text draws it: H x W x 4 uint8 (RGBA). font is a\n"
    "fontconfig pattern ('DejaVu Sans:bold') or a font file; size the em in pixels; colour and\n"
    "background (r, g, b[, a]) or 'RRGGBB[AA]' (no background: the coverage is the alpha);\n"
    "lines break at '\\n', and between words to width when it is above 0.";

const char *const text_doc =
    "text(text, x=0, y=0, font='', size=32, colour=(255, 255, 255), background=None,\n"
    "     align='left', width=0) -> numpy.ndarray\n\n"
    "Paints text_picture(...) with its top left pixel at (x, y) and returns it.";

} // namespace

void add_text(py::module_ &m) {
    m.def("text_picture", &text_array, py::arg("text"), py::arg("font") = "", py::arg("size") = 32,
          py::arg("colour") = py::make_tuple(255, 255, 255), py::arg("background") = py::none(),
          py::arg("align") = "left", py::arg("width") = 0, text_picture_doc);
    // Set on the class, so Wall, its subclass, finds text() as well. Canvas must already be in the
    // module.
    py::object canvas = m.attr("Canvas");
    // is_method makes the function bind to the instance it is called on, as methods added with
    // def() do.
    canvas.attr("text") = py::cpp_function(
        [](py::object self, const std::string &text, long x, long y, const std::string &font,
           long size, const py::object &colour, const py::object &background,
           const std::string &align, long width) {
            // Drawn in full first, so a bad size, colour or alignment raises before anything is
            // painted.
            py::array_t<uint8_t> picture =
                text_array(text, font, size, colour, background, align, width);
            // Calls paint through the Python object, so self and the place get its checks, and a
            // subclass's own paint() is used where there is one. The array is packed RGBA, so
            // Canvas.paint() reads it in place.
            self.attr("paint")(picture, x, y);
            return picture;
        },
        py::is_method(canvas), py::name("text"), py::arg("text"), py::arg("x") = 0,
        py::arg("y") = 0, py::arg("font") = "", py::arg("size") = 32,
        py::arg("colour") = py::make_tuple(255, 255, 255), py::arg("background") = py::none(),
        py::arg("align") = "left", py::arg("width") = 0, text_doc);
}
