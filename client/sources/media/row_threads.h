// A few threads, made once, that share a frame's rows with the thread that asks: for the passes
// over every pixel of a video frame, which one core makes too slowly for the frame's time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class row_threads {
  public:
    // `count` threads in all, the asking one among them (1: it alone, no thread is made).
    explicit row_threads(unsigned count);
    ~row_threads();
    row_threads(const row_threads &) = delete;
    row_threads &operator=(const row_threads &) = delete;

    unsigned size() const { return count; }

    // Runs work(part, first, end) for each part (0 to size() - 1) over bands [first, end) of
    // [0, rows), in order and together covering it once (some may be empty), part 0 on the
    // asking thread; returns when every band is done.
    using band_work = std::function<void(unsigned part, unsigned first, unsigned end)>;
    void run(unsigned rows, const band_work &work);

  private:
    unsigned count;
    std::vector<std::thread> threads;
    std::mutex lock;
    std::condition_variable started, finished;
    const band_work *job = nullptr;
    unsigned rows = 0, pending = 0;
    uint64_t round = 0;
    bool stopping = false;

    std::pair<unsigned, unsigned> band(unsigned part) const;
    void serve(unsigned part);
};
