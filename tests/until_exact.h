// Painting over a path that may drop datagrams (into a VM, or a loopback on a loaded machine):
// send, look until the screen stops changing, and send again until it is exact or a deadline
// passes. Drawing opaque pixels is idempotent; a caller whose picture blends paints its opaque
// base again as part of each send.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

struct rgb_image_view {
    unsigned width = 0, height = 0;
    const uint8_t *rgb = nullptr; // width * height * 3, rows top to bottom
};

struct rectangle {
    unsigned x = 0, y = 0, width = 0, height = 0;
};

struct comparison {
    size_t wrong = 0;
    std::string first; // where the first wrong pixel is, what it showed and what was expected
    bool exact() const { return wrong == 0; }
};

using expected_pixel = std::function<std::array<uint8_t, 3>(unsigned x, unsigned y)>;

inline std::string rgb_text(const uint8_t *p) {
    return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]);
}

// Compares `shown` with `expected` inside `area` (the whole image when it is empty).
inline comparison compare(const rgb_image_view &shown, const expected_pixel &expected,
                          rectangle area = {}) {
    if (area.width == 0) area = {0, 0, shown.width, shown.height};
    comparison c;
    for (unsigned y = area.y; y < area.y + area.height; ++y)
        for (unsigned x = area.x; x < area.x + area.width; ++x) {
            const uint8_t *s = shown.rgb + (size_t(y) * shown.width + x) * 3;
            const std::array<uint8_t, 3> e = expected(x, y);
            if (s[0] == e[0] && s[1] == e[1] && s[2] == e[2]) continue;
            if (c.wrong++ == 0)
                c.first = "at " + std::to_string(x) + "," + std::to_string(y) + " shown " +
                          rgb_text(s) + ", expected " + rgb_text(e.data());
        }
    return c;
}

struct resend_outcome {
    comparison last;                      // of the last look that could read the screen
    int sends = 0, looks = 0, unread = 0; // unread: looks that could not read the screen
    double seconds = 0;
    std::string error; // set while the last look could not read the screen
    bool exact() const { return error.empty() && looks > 0 && last.exact(); }
    std::string describe() const {
        const std::string when =
            " after " + std::to_string(sends) + " sends in " + std::to_string(int(seconds)) + " s";
        if (looks == 0) return error + when + " (it never could)";
        std::string text =
            std::to_string(last.wrong) + " pixels wrong" + when + "; the first " + last.first;
        if (!error.empty()) text += "; then " + error;
        return text;
    }
};

// Calls `send`, then `look` every `poll` until the result is exact or has not improved for
// `patience` looks in a row, then sends again; until exact or `deadline` passes. `look` returns
// nothing when the screen cannot be read at the moment (a screenshot that failed or came late on
// a loaded machine): that look counts as one that did not improve and the next one tries again,
// so only a screen that stays unreadable until the deadline ends in that error.
inline resend_outcome send_until_exact(
    const std::function<void()> &send, const std::function<std::optional<comparison>()> &look,
    std::chrono::seconds deadline = std::chrono::seconds(180),
    std::chrono::milliseconds poll = std::chrono::milliseconds(300), int patience = 3) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now(), end = start + deadline;
    resend_outcome outcome;
    auto finished = [&] {
        outcome.seconds = std::chrono::duration<double>(clock::now() - start).count();
        return outcome;
    };
    while (clock::now() < end) {
        send();
        ++outcome.sends;
        size_t best = SIZE_MAX;
        for (int stale = 0; stale < patience && clock::now() < end;) {
            std::this_thread::sleep_for(poll);
            std::optional<comparison> c = look();
            if (!c) {
                ++outcome.unread;
                outcome.error = "the screen could not be read (" + std::to_string(outcome.unread) +
                                " of " + std::to_string(outcome.looks + outcome.unread) + " looks)";
                ++stale;
                continue;
            }
            outcome.error.clear();
            ++outcome.looks;
            outcome.last = *c;
            if (c->exact()) return finished();
            if (c->wrong < best) {
                best = c->wrong;
                stale = 0;
            } else {
                ++stale;
            }
        }
    }
    return finished();
}
