// A headless Chromium driven over its DevTools pipe (file descriptors 3 and 4, messages ended by
// a NUL byte): open pages, evaluate script in them and take screenshots, without any debugging
// port. Debian's chromium, found on PATH, with a fresh profile folder that is removed again.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

class browser {
  public:
    browser(const browser &) = delete;
    browser &operator=(const browser &) = delete;

    // Starts chromium with a `width` x `height` window; `error` says why when it could not.
    browser(unsigned width, unsigned height, std::string &error) : width_(width), height_(height) {
        char profile[] = "/tmp/fbcanvas-browser-XXXXXX";
        if (!mkdtemp(profile)) {
            error = "cannot make a profile folder in /tmp";
            return;
        }
        profile_ = profile;
        int to[2], from[2];
        if (pipe(to) != 0 || pipe(from) != 0) {
            error = "cannot make pipes";
            return;
        }
        // clang-format off
        std::vector<std::string> args = {
            "chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--mute-audio", "--remote-debugging-pipe", "--user-data-dir=" + profile_,
            "--window-size=" + std::to_string(width) + "," + std::to_string(height),
            // Even with the switches above it looks up Google's update and account hosts: here
            // it resolves no name at all.
            "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"};
        // clang-format on
        // Its sandbox refuses to run as root; as any other user it stays on.
        if (geteuid() == 0) args.push_back("--no-sandbox");
        args.push_back("about:blank");
        const std::string log = profile_ + ".log";
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0); // the browser and every helper process it starts, stopped as one
            int null = open("/dev/null", O_RDONLY);
            int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(null, 0);
            dup2(err, 1);
            dup2(err, 2);
            // fd 3 reads what the test writes, fd 4 writes what the test reads.
            int in = dup(to[0]), out = dup(from[1]);
            dup2(in, 3);
            dup2(out, 4);
            for (int fd = 5; fd < 1024; ++fd)
                close(fd);
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            dprintf(2, "cannot run chromium: %s\n", strerror(errno));
            _exit(127);
        }
        setpgid(pid_, pid_);
        signal(SIGPIPE, SIG_IGN); // a browser that died fails the write instead of the test
        close(to[0]);
        close(from[1]);
        write_ = to[1];
        read_ = from[0];
        auto reply = call("Target.getTargets", "{}");
        if (!reply) error = "chromium did not answer on its DevTools pipe: " + read_log();
    }

    ~browser() { close_browser(); }

    bool started() const { return read_ > 0 && pid_ > 0; }

    // Opens `url` in a new page; returns the page's session, or nothing.
    std::optional<std::string> open_page(const std::string &url) {
        auto created = call("Target.createTarget", "{\"url\":\"" + url + "\"}");
        if (!created) return std::nullopt;
        auto target = string_field(*created, "targetId");
        if (!target) return std::nullopt;
        auto attached =
            call("Target.attachToTarget", "{\"targetId\":\"" + *target + "\",\"flatten\":true}");
        if (!attached) return std::nullopt;
        auto session = string_field(*attached, "sessionId");
        // The page's viewport is the window's size exactly, whatever the browser's own frame.
        if (!session || !call("Emulation.setDeviceMetricsOverride",
                              "{\"width\":" + std::to_string(width_) +
                                  ",\"height\":" + std::to_string(height_) +
                                  ",\"deviceScaleFactor\":1,\"mobile\":false}",
                              *session))
            return std::nullopt;
        return session;
    }

    // A screenshot of the page as PNG bytes, or nothing.
    std::optional<std::string> screenshot(const std::string &session) {
        auto reply = call("Page.captureScreenshot", "{\"format\":\"png\"}", session);
        if (!reply) return std::nullopt;
        auto data = string_field(*reply, "data");
        if (!data) return std::nullopt;
        return base64_decode(*data);
    }

    // The JSON reply to evaluating `expression` in the page (its "result" holds the value).
    std::optional<std::string> evaluate(const std::string &session, const std::string &expression) {
        std::string quoted;
        for (char c : expression) {
            if (c == '"' || c == '\\') quoted += '\\';
            quoted += c;
        }
        return call("Runtime.evaluate",
                    "{\"expression\":\"" + quoted + "\",\"returnByValue\":true}", session);
    }

    // Asks the browser to close, and kills what is left of it after a few seconds.
    void close_browser() {
        if (pid_ > 0) {
            send_message("{\"id\":" + std::to_string(++id_) + ",\"method\":\"Browser.close\"}");
            bool ended = false;
            for (int i = 0; i < 100 && !ended; ++i) {
                ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
                if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            kill(-pid_, SIGKILL);
            if (!ended) waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (write_ >= 0) close(write_);
        if (read_ >= 0) close(read_);
        write_ = read_ = -1;
        if (!profile_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(profile_, ignored);
            std::filesystem::remove(profile_ + ".log", ignored);
            profile_.clear();
        }
    }

    std::string last_error;

  private:
    unsigned width_, height_;
    pid_t pid_ = -1;
    int write_ = -1, read_ = -1, id_ = 0;
    std::string profile_, pending_;

    std::string read_log() const {
        std::string text;
        int fd = open((profile_ + ".log").c_str(), O_RDONLY);
        char buffer[4096];
        for (ssize_t n; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0;)
            text.append(buffer, size_t(n));
        if (fd >= 0) close(fd);
        return text;
    }

    bool send_message(const std::string &message) {
        if (write_ < 0) return false;
        std::string framed = message + '\0';
        for (size_t done = 0; done < framed.size();) {
            ssize_t n = write(write_, framed.data() + done, framed.size() - done);
            if (n <= 0) return false;
            done += size_t(n);
        }
        return true;
    }

    // Sends one command and waits up to 30 s for its reply, passing over the events between.
    std::optional<std::string> call(const std::string &method, const std::string &params,
                                    const std::string &session = "") {
        const int id = ++id_;
        std::string message =
            "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params;
        if (!session.empty()) message += ",\"sessionId\":\"" + session + "\"";
        if (!send_message(message + "}")) {
            last_error = method + ": the pipe to chromium is closed";
            return std::nullopt;
        }
        const std::string mark = "{\"id\":" + std::to_string(id) + ",";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            for (size_t end; (end = pending_.find('\0')) != std::string::npos;) {
                std::string reply = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                if (reply.rfind(mark, 0) != 0) continue; // an event, or an older reply
                if (reply.find("\"error\":") != std::string::npos &&
                    reply.find("\"result\":") == std::string::npos) {
                    last_error = method + ": " + reply;
                    return std::nullopt;
                }
                return reply;
            }
            pollfd f{read_, POLLIN, 0};
            if (poll(&f, 1, 200) <= 0) continue;
            char buffer[65536];
            ssize_t n = read(read_, buffer, sizeof buffer);
            if (n <= 0) {
                last_error = method + ": chromium closed its pipe: " + read_log();
                return std::nullopt;
            }
            pending_.append(buffer, size_t(n));
        }
        last_error = method + ": no reply from chromium within 30 s";
        return std::nullopt;
    }

    // The first string value of `"name":"..."` in a reply (the values read here hold no escapes).
    static std::optional<std::string> string_field(const std::string &json,
                                                   const std::string &name) {
        const std::string key = "\"" + name + "\":\"";
        size_t at = json.find(key);
        if (at == std::string::npos) return std::nullopt;
        at += key.size();
        size_t end = json.find('"', at);
        if (end == std::string::npos) return std::nullopt;
        return json.substr(at, end - at);
    }

    static std::string base64_decode(const std::string &text) {
        std::string bytes;
        unsigned bits = 0;
        int count = 0;
        for (char c : text) {
            int v = c >= 'A' && c <= 'Z'   ? c - 'A'
                    : c >= 'a' && c <= 'z' ? c - 'a' + 26
                    : c >= '0' && c <= '9' ? c - '0' + 52
                    : c == '+'             ? 62
                    : c == '/'             ? 63
                                           : -1;
            if (v < 0) continue; // padding
            bits = (bits << 6) | unsigned(v);
            count += 6;
            if (count >= 8) {
                count -= 8;
                bytes += char((bits >> count) & 0xFF);
            }
        }
        return bytes;
    }
};
