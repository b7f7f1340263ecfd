#include "animation.h"

double frame_seconds(int delay_ms, double fps) {
    if (fps > 0) return 1.0 / fps;
    return delay_ms > 0 ? delay_ms / 1000.0 : 0.1;
}

namespace {

class animation_clip : public frame_source {
  public:
    animation_clip(animation a, double fps, bool loop) : frames(std::move(a)), loop(loop) {
        double at = 0;
        for (int delay : frames.delays_ms) {
            starts.push_back(at);
            at += frame_seconds(delay, fps);
        }
        length = at;
    }

    picture_size size() const override { return {frames.width, frames.height}; }

    std::optional<timed_frame> next() override {
        if (interrupted) return std::nullopt;
        if (!start) {
            start = clock_type::now();
            return shown(0);
        }
        size_t pick = last + 1;
        if (!loop && pick >= frames.frames()) return std::nullopt;
        const auto now = clock_type::now();
        while ((loop || pick + 1 < frames.frames()) && due(pick + 1) <= now)
            ++pick;
        return shown(pick);
    }

    std::optional<clock_type::time_point> end() const override {
        if (loop || !start) return std::nullopt;
        return *start + seconds(length);
    }

  private:
    animation frames;
    bool loop;
    std::vector<double> starts; // of each frame within a pass, in seconds
    double length = 0;          // of a pass
    std::optional<clock_type::time_point> start;
    size_t last = 0;

    static clock_type::duration seconds(double s) {
        return std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(s));
    }
    clock_type::time_point due(size_t index) const {
        const size_t n = frames.frames();
        return *start + seconds(double(index / n) * length + starts[index % n]);
    }
    timed_frame shown(size_t index) {
        last = index;
        const size_t size = size_t(frames.width) * frames.height * 4;
        frame_view view{frames.width, frames.height, 4,
                        frames.rgba.data() + (index % frames.frames()) * size};
        return {view, index, due(index)};
    }
};

} // namespace

std::unique_ptr<frame_source> play_animation(animation frames, double fps, bool loop) {
    return std::make_unique<animation_clip>(std::move(frames), fps, loop);
}
