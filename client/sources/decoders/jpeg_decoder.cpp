#include "jpeg_decoder.h"

#include "exif.h"
#include "wire_limits.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

namespace {

// More scans than any encoder writes: a progressive file of endless tiny scans would otherwise
// keep the decoder busy for minutes.
constexpr int max_scans = 500;
// Working memory beside the picture itself (a progressive file's coefficients).
constexpr long max_working_memory = long(768) << 20;

// libjpeg reports errors by calling error_exit, which must not return: it jumps back to the
// setjmp in the phase that called into the library. Only plain data lives in those frames.
struct jpeg_errors {
    jpeg_error_mgr manager;
    jmp_buf back;
    char message[JMSG_LENGTH_MAX];
    char warning[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr info) {
    auto *e = reinterpret_cast<jpeg_errors *>(info->err);
    info->err->format_message(info, e->message);
    longjmp(e->back, 1);
}

// Warnings (corrupt data that decoding passes over) are kept, the first one worded; trace
// messages are dropped.
void on_message(j_common_ptr info, int level) {
    auto *e = reinterpret_cast<jpeg_errors *>(info->err);
    if (level >= 0) return;
    if (info->err->num_warnings++ == 0) info->err->format_message(info, e->warning);
}

void on_progress(j_common_ptr info) {
    auto *d = reinterpret_cast<j_decompress_ptr>(info);
    if (d->input_scan_number > max_scans) {
        auto *e = reinterpret_cast<jpeg_errors *>(info->err);
        snprintf(e->message, sizeof e->message, "more than %d scans", max_scans);
        longjmp(e->back, 1);
    }
}

struct jpeg_job {
    jpeg_decompress_struct info{};
    jpeg_errors errors{};
    jpeg_progress_mgr progress{};
    bool created = false;
    JOCTET *icc = nullptr;
    unsigned icc_size = 0;
    bool cmyk = false, inverted = false;

    ~jpeg_job() {
        if (created) jpeg_destroy_decompress(&info);
        free(icc);
    }
};

// Reads the headers: false (errors.message) when libjpeg refuses them.
bool read_header(jpeg_job &job, const uint8_t *data, size_t size) {
    job.info.err = jpeg_std_error(&job.errors.manager);
    job.errors.manager.error_exit = on_error;
    job.errors.manager.emit_message = on_message;
    if (setjmp(job.errors.back)) return false;
    jpeg_create_decompress(&job.info);
    job.created = true;
    job.info.mem->max_memory_to_use = max_working_memory;
    job.progress.progress_monitor = on_progress;
    job.info.progress = &job.progress;
    jpeg_save_markers(&job.info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&job.info, JPEG_APP0 + 2, 0xFFFF);
    jpeg_mem_src(&job.info, data, static_cast<unsigned long>(size));
    jpeg_read_header(&job.info, TRUE);
    return true;
}

// Picks the output, as viewers do: ISLOW and fancy upsampling (libjpeg's defaults, set here
// so that no change of default moves a pixel), RGBA from grey, YCbCr and RGB, CMYK from CMYK
// and YCCK for the conversion below.
bool start(jpeg_job &job) {
    if (setjmp(job.errors.back)) return false;
    if (!jpeg_read_icc_profile(&job.info, &job.icc, &job.icc_size)) job.icc = nullptr;
    job.cmyk = job.info.jpeg_color_space == JCS_CMYK || job.info.jpeg_color_space == JCS_YCCK;
    job.inverted = job.cmyk && job.info.saw_Adobe_marker;
    job.info.out_color_space = job.cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    job.info.dct_method = JDCT_ISLOW;
    job.info.do_fancy_upsampling = TRUE;
    job.info.do_block_smoothing = TRUE;
    jpeg_start_decompress(&job.info);
    return true;
}

// Decodes every row into `pixels` (width * 4 bytes a row).
bool read_rows(jpeg_job &job, uint8_t *pixels) {
    if (setjmp(job.errors.back)) return false;
    const size_t row = size_t(job.info.output_width) * 4;
    while (job.info.output_scanline < job.info.output_height) {
        JSAMPROW rows[1] = {pixels + size_t(job.info.output_scanline) * row};
        if (jpeg_read_scanlines(&job.info, rows, 1) != 1) break;
    }
    jpeg_finish_decompress(&job.info);
    return true;
}

uint8_t times(unsigned a, unsigned b) {
    return uint8_t((a * b + 127) / 255);
}

// CMYK to RGB without a profile, as browsers and Pillow do: each of R, G, B is the white its ink
// leaves times the white black leaves. Adobe's files store the inks inverted (255: no ink).
void cmyk_to_rgba(uint8_t *pixels, size_t count, bool inverted) {
    for (size_t i = 0; i < count; ++i) {
        uint8_t *p = pixels + i * 4;
        unsigned c = p[0], m = p[1], y = p[2], k = p[3];
        if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
        p[0] = times(c, k), p[1] = times(m, k), p[2] = times(y, k), p[3] = 255;
    }
}

} // namespace

bool looks_like_jpeg(std::span<const uint8_t> bytes) {
    return bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF;
}

bool jpeg_process_supported(std::span<const uint8_t> bytes) {
    size_t at = 2;
    while (at + 4 <= bytes.size()) {
        if (bytes[at] != 0xFF) return true; // damaged: libjpeg says how
        const uint8_t marker = bytes[at + 1];
        if (marker == 0xFF) { // fill byte
            ++at;
            continue;
        }
        if (marker == 0xF7) return false; // JPEG-LS
        if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC)
            return marker == 0xC0 || marker == 0xC1 || marker == 0xC2 || marker == 0xC9 ||
                   marker == 0xCA;
        if (marker == 0xDA || marker == 0xD9) return true;
        at += 2 + (size_t(bytes[at + 2]) << 8 | bytes[at + 3]);
    }
    return true;
}

result<decoded_picture> decode_jpeg(std::span<const uint8_t> bytes, const std::string &name) {
    jpeg_job job;
    const std::string cannot = name + ": cannot decode it as JPEG (";
    if (!read_header(job, bytes.data(), bytes.size()))
        return failure(cannot + job.errors.message + ")");
    const unsigned width = job.info.image_width, height = job.info.image_height;
    if (long(width) * long(height) > limits::max_area)
        return failure(name + ": its " + std::to_string(width) + "x" + std::to_string(height) +
                       " pixels are more than the at most " + std::to_string(limits::max_area) +
                       " that are made in memory");
    if (!start(job)) return failure(cannot + job.errors.message + ")");
    decoded_picture picture;
    picture.name = name;
    picture.image.width = job.info.output_width;
    picture.image.height = job.info.output_height;
    picture.image.rgba.resize(size_t(picture.image.width) * picture.image.height * 4);
    // The saved segments last until the end of decoding: read before it.
    for (jpeg_saved_marker_ptr m = job.info.marker_list; m && picture.orientation == 1; m = m->next)
        if (m->marker == JPEG_APP0 + 1)
            picture.orientation = exif_orientation_of_app1({m->data, m->data_length});
    // An RGB profile is what browsers apply; a CMYK one describes inks converted above without it.
    if (job.icc && job.icc_size && !job.cmyk)
        picture.colour.icc.assign(job.icc, job.icc + job.icc_size);
    if (!read_rows(job, picture.image.rgba.data()))
        return failure(cannot + job.errors.message + ")");
    if (job.cmyk)
        cmyk_to_rgba(picture.image.rgba.data(), size_t(picture.image.width) * picture.image.height,
                     job.inverted);
    if (job.errors.manager.num_warnings > 0) picture.warning = name + ": " + job.errors.warning;
    return picture;
}
