// Files that a test program writes for itself, in a folder of its own under the temporary
// folder, removed when the program ends: suites that run at once on one machine (two clones, or
// the arm64 and the host build) never write or read each other's files, and none is left behind.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

inline std::string test_file(const std::string &name) {
    struct folder {
        std::string path;
        folder() {
            std::string pattern = testing::TempDir() + "fbcanvas-test-XXXXXX";
            if (mkdtemp(pattern.data())) path = pattern + "/";
        }
        ~folder() {
            std::error_code ignored;
            if (!path.empty()) std::filesystem::remove_all(path, ignored);
        }
    };
    static folder own;
    return own.path + name;
}
