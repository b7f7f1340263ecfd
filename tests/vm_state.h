// The try-it canvas's state folder as tests see it, and another local user (nobody) for the tests
// that check what such a user cannot reach.
#pragma once

#include "run_process.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Where tools/vm-canvas keeps the state of the canvas with `port`, as its --help says.
inline std::string canvas_state_folder(uint16_t port) {
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    return std::string(runtime && *runtime ? runtime : "/tmp") + "/fbcanvas-vm-" +
           std::to_string(getuid()) + "-" + std::to_string(port);
}

// What lstat says of `path`, and of each entry when it is a folder: name, type, mode, owner, size
// and change time. Equal before and after a command: the command wrote nothing there.
inline std::string folder_listing(const std::string &path) {
    auto describe = [](const std::string &p) {
        struct stat st;
        if (lstat(p.c_str(), &st) != 0) return p + " missing\n";
        return p + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
               std::to_string(st.st_size) + " " + std::to_string(st.st_ctim.tv_sec) + "." +
               std::to_string(st.st_ctim.tv_nsec) + "\n";
    };
    std::string text = describe(path);
    if (DIR *d = opendir(path.c_str())) {
        std::vector<std::string> names;
        while (dirent *e = readdir(d))
            names.push_back(e->d_name);
        closedir(d);
        std::sort(names.begin(), names.end());
        for (const std::string &name : names)
            if (name != "." && name != "..") text += describe(path + "/" + name);
    }
    return text;
}

// Runs Debian's python3 with `script` and `args` as the user nobody.
inline std::vector<std::string> as_nobody(const std::string &script,
                                          const std::vector<std::string> &args = {}) {
    std::vector<std::string> argv = {"/usr/bin/setpriv",
                                     "--reuid=nobody",
                                     "--regid=nogroup",
                                     "--clear-groups",
                                     "/usr/bin/python3",
                                     "-c",
                                     script};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}
