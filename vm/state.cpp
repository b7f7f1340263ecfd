/*
 * Builds the paths of canvas state folders, vets them before use, and finds the canvases that
 * still answer. The ownership and mode checks go through one lstat-based helper, so a link is
 * judged as a link and not as its target. Making a folder runs that check before it clears old
 * contents, and the search runs it before it connects to a monitor socket. Paths come from a
 * runtime folder plus a name holding the effective user id and port, which the search parses back.
 * No state is kept between calls; the file system is read anew each time.
 */
#include "state.h"
#include "machine.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vm {

static std::string user_name(uid_t uid) {
    // A uid without a passwd entry gives only the number, such as "(1234)".
    const passwd *p = getpwuid(uid);
    return (p ? std::string(p->pw_name) + " " : std::string()) + "(" + std::to_string(uid) + ")";
}

static std::string octal(mode_t mode) {
    char text[8];
    // The mask drops the file type bits, so a folder's 040755 prints as "0755" and fits the
    // buffer.
    snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

// Checks what lstat says of `path` against `kind` (S_IFDIR or S_IFSOCK).
static bool check_private(const std::string &path, mode_t kind, std::string &error) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        error = "cannot use " + path + ": " + strerror(errno);
        return false;
    }
    const char *what = kind == S_IFDIR ? "a folder" : "a socket";
    // A link would fail the kind test below as well; testing it first gives it a message of its
    // own.
    if (S_ISLNK(st.st_mode))
        error = "refusing " + path + ": it is a symbolic link, not " + what;
    else if ((st.st_mode & S_IFMT) != kind)
        error = "refusing " + path + ": it is not " + what;
    else if (st.st_uid != geteuid())
        error =
            "refusing " + path + ": it belongs to user " + user_name(st.st_uid) + ", not to you";
    else if (st.st_mode & (S_IWGRP | S_IWOTH))
        error =
            "refusing " + path + ": other users may write to it (mode " + octal(st.st_mode) + ")";
    else
        return true;
    return false;
}

bool check_private_folder(const std::string &path, std::string &error) {
    return check_private(path, S_IFDIR, error);
}

bool check_private_socket(const std::string &path, std::string &error) {
    return check_private(path, S_IFSOCK, error);
}

bool exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Removes what the folder open at `folder` holds; closes `folder`.
static void remove_contents(int folder) {
    // On success the stream owns the descriptor and closedir() closes it; on failure it has to be
    // closed here.
    DIR *d = fdopendir(folder);
    if (!d) {
        close(folder);
        return;
    }
    while (dirent *e = readdir(d)) {
        const char *name = e->d_name;
        if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
        // Without AT_REMOVEDIR this removes anything but a directory, for which Linux reports
        // EISDIR and POSIX EPERM. Only those two errors lead on to the descent; an entry that
        // fails otherwise is left in place.
        if (unlinkat(dirfd(d), name, 0) == 0 || (errno != EISDIR && errno != EPERM)) continue;
        int inner = openat(dirfd(d), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (inner < 0) continue;
        remove_contents(inner);
        // Works only once the recursion has emptied the directory; if something inside stayed,
        // this one stays too.
        unlinkat(dirfd(d), name, AT_REMOVEDIR);
    }
    closedir(d);
}

static void clear_folder(const std::string &path) {
    int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder >= 0) remove_contents(folder);
}

bool make_private_folder(const std::string &path, std::string &error) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot make " + path + ": " + strerror(errno);
        return false;
    }
    // Must come before clear_folder(): EEXIST was let through above, so the path may be a link or
    // another user's folder.
    if (!check_private_folder(path, error)) return false;
    clear_folder(path);
    // A folder that was already there may have passed with mode 0755, since the check rejects only
    // group and other write bits.
    if (chmod(path.c_str(), 0700) != 0) {
        error = "cannot make " + path + " private: " + strerror(errno);
        return false;
    }
    return true;
}

void remove_folder(const std::string &path) {
    clear_folder(path);
    rmdir(path.c_str());
}

std::vector<std::string> runtime_folders() {
    const char *xdg = getenv("XDG_RUNTIME_DIR");
    std::vector<std::string> folders;
    for (std::string folder : {std::string(xdg && *xdg ? xdg : "/tmp"),
                               "/run/user/" + std::to_string(geteuid()), std::string("/tmp")}) {
        // Trimming lets "/tmp/" and "/tmp" count as one folder, while "/" itself is kept. With
        // XDG_RUNTIME_DIR unset and uid 1000 the result is /tmp, /run/user/1000.
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        if (std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(folder);
    }
    return folders;
}

static std::string state_prefix() {
    return "fbcanvas-vm-" + std::to_string(geteuid()) + "-";
}

std::string state_folder(const std::string &runtime, uint16_t port) {
    return runtime + "/" + state_prefix() + std::to_string(port);
}

std::vector<running_canvas> running_canvases() {
    std::vector<running_canvas> found;
    const std::string prefix = state_prefix();
    for (const std::string &runtime : runtime_folders()) {
        DIR *d = opendir(runtime.c_str());
        if (!d) continue;
        while (dirent *e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind(prefix, 0) != 0) continue;
            const std::string digits = name.substr(prefix.size());
            // At most five digits keeps std::stoul from throwing; 65536 to 99999 are turned away
            // below.
            if (digits.empty() || digits.size() > 5 ||
                digits.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const unsigned long port = std::stoul(digits);
            const std::string state = runtime + "/" + name, monitor = state + "/monitor.sock";
            std::string error;
            // Rebuilding the path rejects leading zeros: "05005" parses to 5005, whose folder name
            // ends in "-5005". The order matters, as the monitor is contacted only after folder
            // and socket have passed.
            if (port == 0 || port > 65535 || state != state_folder(runtime, uint16_t(port)) ||
                !check_private_folder(state, error) || !exists(monitor) ||
                !check_private_socket(monitor, error) || !monitor_answers(monitor))
                continue;
            found.push_back({uint16_t(port), state});
        }
        closedir(d);
    }
    std::sort(found.begin(), found.end(),
              [](const running_canvas &a, const running_canvas &b) { return a.port < b.port; });
    return found;
}

} // namespace vm
