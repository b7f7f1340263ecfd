// A driver for a fuzz target where libFuzzer is not at hand (the arm64 cross build, whose target
// runs under qemu-aarch64): runs every input file named on the command line (or every file of a
// folder named), then, with --mutate SECONDS, random mutations of them for that long: bytes
// flipped, set, inserted, erased and copied, without coverage guidance. Ends with status 1 on an
// abort of the target (by the signal), 0 otherwise; prints how many inputs it ran.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

using bytes = std::vector<uint8_t>;

bytes read_file(const std::filesystem::path &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void mutate(bytes &input, std::mt19937_64 &random) {
    const int steps = 1 + int(random() % 8);
    for (int s = 0; s < steps; ++s) {
        const size_t n = input.size();
        switch (random() % 5) {
        case 0:
            if (n) input[random() % n] ^= uint8_t(1u << (random() % 8));
            break;
        case 1:
            if (n) input[random() % n] = uint8_t(random());
            break;
        case 2:
            if (n < 16384)
                input.insert(input.begin() + long(n ? random() % n : 0), uint8_t(random()));
            break;
        case 3:
            if (n > 8) {
                const size_t at = random() % n, len = std::min<size_t>(n - at, random() % 64);
                input.erase(input.begin() + long(at), input.begin() + long(at + len));
            }
            break;
        default:
            if (n > 8) {
                const size_t from = random() % n, to = random() % n;
                const size_t len = std::min({n - from, n - to, size_t(random() % 64)});
                std::memmove(input.data() + to, input.data() + from, len);
            }
        }
    }
}

} // namespace

int main(int argc, char **argv) {
    double seconds = 0;
    std::vector<bytes> inputs;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--mutate") == 0 && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
            continue;
        }
        const std::filesystem::path path(argv[i]);
        if (std::filesystem::is_directory(path)) {
            for (const auto &entry : std::filesystem::directory_iterator(path))
                if (entry.is_regular_file()) inputs.push_back(read_file(entry.path()));
        } else {
            inputs.push_back(read_file(path));
        }
    }
    size_t runs = 0;
    for (const bytes &input : inputs)
        LLVMFuzzerTestOneInput(input.data(), input.size()), ++runs;
    std::mt19937_64 random(std::random_device{}());
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!inputs.empty() && std::chrono::steady_clock::now() < until) {
        bytes input = inputs[random() % inputs.size()];
        mutate(input, random);
        LLVMFuzzerTestOneInput(input.data(), input.size()), ++runs;
    }
    std::printf("%zu inputs run\n", runs);
    return 0;
}
