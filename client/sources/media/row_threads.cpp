/*
 * Splits one job at a time between the caller and waiting threads. run() sets the job under the
 * lock and raises `round`; each serve() thread then does its own band unlocked and counts
 * `pending` down. run() returns at zero, so `work` need only live for the call.
 */
#include "row_threads.h"

row_threads::row_threads(unsigned count) : count(count == 0 ? 1 : count) {
    for (unsigned part = 1; part < this->count; ++part)
        threads.emplace_back(&row_threads::serve, this, part);
}

row_threads::~row_threads() {
    {
        std::lock_guard<std::mutex> held(lock);
        stopping = true;
    }
    started.notify_all();
    for (std::thread &t : threads)
        t.join();
}

std::pair<unsigned, unsigned> row_threads::band(unsigned part) const {
    // Neighbouring bands share a bound, so no row is lost to rounding: 10 rows in 3 parts give
    // 0-3, 3-6, 6-10.
    return {unsigned(uint64_t(rows) * part / count), unsigned(uint64_t(rows) * (part + 1) / count)};
}

void row_threads::run(unsigned rows_in_all, const band_work &work) {
    {
        std::lock_guard<std::mutex> held(lock);
        job = &work;
        rows = rows_in_all;
        pending = count - 1;
        ++round;
    }
    started.notify_all();
    const auto [first, end] = band(0);
    work(0, first, end);
    std::unique_lock<std::mutex> held(lock);
    finished.wait(held, [&] { return pending == 0; });
    job = nullptr;
}

void row_threads::serve(unsigned part) {
    uint64_t seen = 0;
    std::unique_lock<std::mutex> held(lock);
    for (;;) {
        // Comparing rounds lets a thread that was not yet waiting when notified still find its
        // job.
        started.wait(held, [&] { return stopping || round != seen; });
        if (stopping) return;
        seen = round;
        const auto [first, end] = band(part);
        const auto *work = job;
        held.unlock();
        (*work)(part, first, end);
        held.lock();
        if (--pending == 0) finished.notify_one();
    }
}
