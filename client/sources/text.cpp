#include "text.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <thread>
#include <unistd.h>

namespace {

// What is under a line that goes cannot be known here, so moving text is drawn over a colour.
constexpr text_colour moving_background{0, 0, 0, 255};
// A line longer than this is cut: it would be far wider than any screen anyway.
constexpr size_t longest_line = 64 * 1024;

clock_type::duration seconds(double s) {
    return std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(s));
}

// Lines from a descriptor, read on a thread of their own; the newest one wins.
class text_lines : public frame_source {
  public:
    text_lines(text_renderer renderer, int fd, pipeline_clock &clock)
        : renderer(std::move(renderer)), fd(fd), clock(&clock), reader([this] { read_lines(); }) {}

    ~text_lines() override {
        {
            std::lock_guard lock(mutex);
            stopping = true;
        }
        reader.join();
    }

    picture_size size() const override {
        return {renderer.style().box_width, renderer.style().box_height};
    }

    // The next line read; or, once a second while none comes, the last one again, so that the
    // pipeline's refresh heals what the network lost while the text stands still.
    std::optional<timed_frame> next() override {
        std::string line;
        {
            std::unique_lock lock(mutex);
            // Interrupts come as a flag, not a wake-up: look at it often.
            for (int waited = 0; read == shown && !ended && !clock->interrupted() &&
                                 (frames == 0 || waited < steps_before_repeat);
                 waited++)
                arrived.wait_for(lock, wait_step);
            if (clock->interrupted()) return std::nullopt;
            if (read == shown) {
                if (ended || frames == 0) return std::nullopt;
                return frame();
            }
            line = newest;
            shown = read;
        }
        result<rgba_image> drawn = renderer.render(line);
        if (!drawn) {
            problem = drawn.failed();
            return std::nullopt;
        }
        picture = std::move(*drawn);
        return frame();
    }

    std::optional<error> failed() const override { return problem; }

  private:
    static constexpr std::chrono::milliseconds wait_step{50};
    static constexpr int steps_before_repeat = 20;

    timed_frame frame() {
        const frame_view view{picture.width, picture.height, 4, picture.rgba.data()};
        return timed_frame{view, frames++, clock->now()};
    }

    void publish(std::string &line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::lock_guard lock(mutex);
        newest = std::move(line);
        read++;
        arrived.notify_one();
        line.clear();
    }

    void read_lines() {
        std::string line;
        bool cut = false; // the rest of an overlong line is skipped
        char buffer[4096];
        for (;;) {
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
            }
            pollfd p{fd, POLLIN, 0};
            const int ready = poll(&p, 1, 100);
            if (ready < 0 && errno != EINTR) break;
            if (ready <= 0) continue;
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) break;
            for (ssize_t i = 0; i < n; i++) {
                if (buffer[i] == '\n') {
                    publish(line);
                    cut = false;
                } else if (!cut) {
                    line.push_back(buffer[i]);
                    if (line.size() >= longest_line) cut = true;
                }
            }
        }
        if (!line.empty()) publish(line);
        std::lock_guard lock(mutex);
        ended = true;
        arrived.notify_one();
    }

    text_renderer renderer;
    int fd;
    pipeline_clock *clock;
    std::mutex mutex;
    std::condition_variable arrived;
    std::string newest;
    size_t read = 0, shown = 0; // lines read, and the count when the last one was shown
    bool ended = false, stopping = false;
    rgba_image picture;
    size_t frames = 0;
    std::optional<error> problem;
    std::thread reader; // last: it starts once the rest is set
};

// A ticker: the text enters at the box's right edge and moves left at `speed` pixels a second
// until it has left at the left edge; round and round with loop.
class ticker : public frame_source {
  public:
    ticker(rgba_image strip, picture_size box, text_colour background, double speed, double fps,
           bool loop, pipeline_clock &clock)
        : strip(std::move(strip)), box(box), background(background), speed(speed), fps(fps),
          loop(loop), clock(&clock),
          // Frame count - 1 is the first whose text lies wholly left of the box.
          count(size_t(std::ceil(double(box.width + this->strip.width) / speed * fps)) + 1),
          frame{box.width, box.height, std::vector<uint8_t>(size_t(box.width) * box.height * 4)} {}

    picture_size size() const override { return box; }

    std::optional<timed_frame> next() override {
        if (clock->interrupted()) return std::nullopt;
        size_t pick = 0;
        if (!start) {
            start = clock->now();
        } else {
            pick = last + 1;
            if (!loop && pick >= count) return std::nullopt;
            pass_over_late(
                clock->now(), [&] { return loop || pick + 1 < count; },
                [&] { return due(pick + 1); }, [&] { ++pick; });
        }
        last = pick;
        draw(pick % count);
        const frame_view view{frame.width, frame.height, 4, frame.rgba.data()};
        return timed_frame{view, pick, due(pick)};
    }

    std::optional<clock_type::time_point> end() const override {
        if (loop || !start) return std::nullopt;
        return due(count);
    }

  private:
    clock_type::time_point due(size_t index) const { return *start + seconds(double(index) / fps); }

    // The frame `index` of a pass: the strip's left edge at the box's width less the distance
    // travelled, on a whole pixel.
    void draw(size_t index) {
        const long x = long(box.width) - std::lround(speed * double(index) / fps);
        const long y = (long(box.height) - long(strip.height)) / 2;
        const uint8_t fill[4] = {background.r, background.g, background.b, background.a};
        for (size_t i = 0; i < frame.rgba.size(); i += 4)
            std::memcpy(&frame.rgba[i], fill, 4);
        const long from_x = std::max(0L, -x),
                   to_x = std::min<long>(strip.width, long(box.width) - x);
        if (from_x >= to_x) return;
        for (long row = std::max(0L, -y); row < long(strip.height) && row + y < long(box.height);
             row++)
            std::memcpy(&frame.rgba[(size_t(row + y) * box.width + size_t(x + from_x)) * 4],
                        &strip.rgba[(size_t(row) * strip.width + size_t(from_x)) * 4],
                        size_t(to_x - from_x) * 4);
    }

    rgba_image strip;
    picture_size box;
    text_colour background;
    double speed, fps;
    bool loop;
    pipeline_clock *clock;
    size_t count; // frames of a pass
    rgba_image frame;
    std::optional<clock_type::time_point> start;
    size_t last = 0;
};

// Moving text is drawn into pictures of the box's size, held in memory as any picture is.
outcome box_fits(picture_size box) {
    if (uint64_t(box.width) * box.height > largest_text_picture)
        return bad_usage("the box " + std::to_string(box.width) + "x" + std::to_string(box.height) +
                         " is more than the " + std::to_string(largest_text_picture) +
                         " pixels a picture may have");
    return done{};
}

} // namespace

result<std::unique_ptr<frame_source>> open_text(const text_source_settings &s,
                                                pipeline_clock &clock) {
    text_style style = s.style;
    const bool moving = s.lines_fd >= 0 || s.scroll > 0;
    if (moving && !style.background) style.background = moving_background;

    if (s.scroll > 0) {
        if (!s.box && s.across == 0)
            return bad_usage("--scroll needs a box to cross: --fit WxH (or a wall, as wide as "
                             "the wall)");
        if (!(s.scroll <= largest_scroll_speed))
            return bad_usage("--scroll is 1 to 100000 pixels per second");
        // One line: a ticker's line feeds become spaces.
        std::string line = s.text;
        std::replace(line.begin(), line.end(), '\n', ' ');
        auto renderer = text_renderer::open(style);
        if (!renderer) return renderer.failed();
        auto strip = renderer->render(line);
        if (!strip) return strip.failed();
        const picture_size box = s.box.value_or(picture_size{s.across, renderer->line_height()});
        if (outcome fits = box_fits(box); !fits) return fits.failed();
        return std::unique_ptr<frame_source>(std::make_unique<ticker>(
            std::move(*strip), box, *style.background, s.scroll, s.fps, s.loop, clock));
    }

    if (s.lines_fd >= 0) {
        auto probe = text_renderer::open(style);
        if (!probe) return probe.failed();
        const picture_size box = s.box.value_or(
            picture_size{s.across ? s.across : default_line_width, probe->line_height()});
        if (outcome fits = box_fits(box); !fits) return fits.failed();
        style.box_width = box.width, style.box_height = box.height;
        auto renderer = text_renderer::open(style);
        if (!renderer) return renderer.failed();
        return std::unique_ptr<frame_source>(
            std::make_unique<text_lines>(std::move(*renderer), s.lines_fd, clock));
    }

    if (s.box) style.wrap_width = s.box->width;
    auto picture = render_text(s.text, style);
    if (!picture) return picture.failed();
    return still_source(std::move(*picture), s.loop);
}
