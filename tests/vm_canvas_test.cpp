// tools/vm-canvas as a person uses it: start it, paint a test card with fbcanvas-send, take a
// screenshot with `tools/vm-canvas screenshot`, check the pixels, stop it with Ctrl-C.
#include "local_ports.h"
#include "run_process.h"
#include "test_files.h"
#include "until_exact.h"
#include "vm_state.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sstream>
#include <stb_image.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A process that has a file in `state`, the state folder of a canvas (QEMU does).
bool qemu_with_state_runs(const std::string &state) {
    const std::string mark = state + "/";
    DIR *proc = opendir("/proc");
    bool found = false;
    while (dirent *e = readdir(proc)) {
        std::ifstream cmdline(std::string("/proc/") + e->d_name + "/cmdline");
        std::string text((std::istreambuf_iterator<char>(cmdline)), {});
        found = found || text.find(mark) != std::string::npos;
    }
    closedir(proc);
    return found;
}

// The test card of fbcanvas-send, from its description: eight bars over the top three quarters,
// bar i from x = i * width / 8, and below them a grey ramp of x * 255 / (width - 1).
std::array<uint8_t, 3> card_pixel(unsigned x, unsigned y, unsigned width, unsigned height) {
    static const uint8_t bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                       {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    if (y < height * 3 / 4) {
        unsigned bar = 0;
        while (bar < 7 && x >= (bar + 1) * width / 8)
            ++bar;
        return {bars[bar][0], bars[bar][1], bars[bar][2]};
    }
    uint8_t grey = uint8_t(x * 255 / (width - 1));
    return {grey, grey, grey};
}

TEST(vm_canvas, paints_a_test_card_that_a_screenshot_shows_and_stops_cleanly) {
    // An ephemeral UDP port from the kernel, named by FBCANVAS_PORT alone; the VNC display is the
    // first one free when QEMU starts, read back from the report, so that suites side by side
    // never contend for one.
    const uint16_t port = free_port(SOCK_DGRAM);
    ASSERT_NE(port, 0);
    const std::string p = std::to_string(port);

    // The canvas starts in a shell without XDG_RUNTIME_DIR, so its state is in /tmp; the
    // screenshots and the stop come from a shell with one of its own.
    const std::string state = "/tmp/fbcanvas-vm-" + std::to_string(getuid()) + "-" + p;
    const std::string other_runtime = test_file("vm_canvas_runtime");
    run_process({"/bin/rm", "-rf", other_runtime});
    ASSERT_EQ(mkdir(other_runtime.c_str(), 0700), 0) << other_runtime;
    auto from_other_shell = [&](std::vector<std::string> args) {
        std::vector<std::string> argv = {"/usr/bin/env",
                                         "XDG_RUNTIME_DIR=" + other_runtime,
                                         std::string("FBCANVAS_BUILD=") + FBCANVAS_BUILD_DIR,
                                         "FBCANVAS_SKIP_BUILD=1",
                                         "FBCANVAS_PORT=" + p,
                                         VM_CANVAS};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_process(argv, "/dev/null", 60000);
    };

    // The state folder of a run that was killed: it is this user's alone, and is taken over.
    ASSERT_EQ(mkdir(state.c_str(), 0700), 0) << state;
    std::ofstream(state + "/serial.log") << "from a run that was killed\n";
    {
        int dead = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s/monitor.sock", state.c_str());
        ASSERT_EQ(bind(dead, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        close(dead);
    }

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    pid_t canvas = fork();
    if (canvas == 0) {
        dup2(out[1], 1);
        close(out[0]);
        setenv("FBCANVAS_BUILD", FBCANVAS_BUILD_DIR, 1);
        setenv("FBCANVAS_SKIP_BUILD", "1", 1);
        setenv("FBCANVAS_PORT", p.c_str(), 1);
        unsetenv("XDG_RUNTIME_DIR");
        execl(VM_CANVAS, VM_CANVAS, "--arch", FBCANVAS_VM_ARCH, "--size", "640x480",
              static_cast<char *>(nullptr));
        _exit(127);
    }
    close(out[1]);

    // Its report, then how to paint and watch it.
    std::string report;
    auto deadline = std::chrono::steady_clock::now() + 150s;
    while (report.find("Stop it:") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd f{out[0], POLLIN, 0};
        if (poll(&f, 1, 500) > 0) {
            char buffer[1024];
            ssize_t n = read(out[0], buffer, sizeof buffer);
            if (n <= 0) break;
            report.append(buffer, size_t(n));
        }
    }
    ASSERT_NE(report.find("Stop it:"), std::string::npos) << report;
    EXPECT_EQ(report.rfind("The framebuffer device was opened successfully.\n"
                           "Screen info 640x480, 32bpp\n"
                           "Screen buffer mode is supported.\n",
                           0),
              0u)
        << report;
    const std::string viewer = "a VNC viewer on 127.0.0.1:";
    const size_t at = report.find(viewer);
    ASSERT_NE(at, std::string::npos) << report;
    const int vnc = atoi(report.c_str() + at + viewer.size()) - 5900;
    ASSERT_GE(vnc, 0) << report;
    EXPECT_NE(report.find("127.0.0.1:" + std::to_string(5900 + vnc) + " (display " +
                          std::to_string(vnc) + ", password in " + state + "/vnc-password)"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("listens on 127.0.0.1 port " + p + "."), std::string::npos) << report;

    // Only loopback: the forwarded UDP port and the VNC server.
    for (const std::string &address : bound_addresses("/proc/net/udp", port))
        EXPECT_EQ(address, "0100007F");
    for (const std::string &address : bound_addresses("/proc/net/tcp", uint16_t(5900 + vnc)))
        EXPECT_EQ(address, "0100007F");
    EXPECT_FALSE(bound_addresses("/proc/net/tcp", uint16_t(5900 + vnc)).empty()) << "no VNC server";

    // At the sender's default rate; datagrams lost on the way into the guest are sent again.
    const std::string png = test_file("vm_canvas_screen.png");
    std::string send_failure, look_failure;
    auto paint = [&] {
        process_outcome sent =
            run_process({FBCANVAS_SEND, "--host", "127.0.0.1", "--port", std::to_string(port),
                         "--quiet", "--test-card", "640x480"});
        send_failure = sent.status == 0 ? "" : "; the last send failed: " + sent.err;
    };
    // A screenshot that fails is tried again within the deadline (a loaded machine).
    auto look = [&]() -> std::optional<comparison> {
        process_outcome shot = from_other_shell({"screenshot", png});
        int w = 0, h = 0, channels = 0;
        uint8_t *rgb = shot.status == 0 ? stbi_load(png.c_str(), &w, &h, &channels, 3) : nullptr;
        if (!rgb || w != 640 || h != 480) {
            look_failure =
                ": " + shot.err + " screenshot " + std::to_string(w) + "x" + std::to_string(h);
            if (rgb) stbi_image_free(rgb);
            return std::nullopt;
        }
        comparison c = compare({640, 480, rgb},
                               [](unsigned x, unsigned y) { return card_pixel(x, y, 640, 480); });
        stbi_image_free(rgb);
        return c;
    };
    resend_outcome outcome = send_until_exact(paint, look);
    EXPECT_TRUE(outcome.exact()) << outcome.describe()
                                 << (outcome.error.empty() ? "" : look_failure) << send_failure;

    // A screenshot that cannot be written says why; one of a port where no canvas runs names
    // the port where this one does.
    process_outcome unwritable = from_other_shell({"screenshot", "/nonexistent/folder/x.png"});
    EXPECT_EQ(unwritable.status, 1) << unwritable.err;
    EXPECT_EQ(unwritable.err,
              "fbcanvas-vm: cannot write /nonexistent/folder/x.png: No such file or directory\n");
    const uint16_t elsewhere = free_port(SOCK_DGRAM);
    process_outcome wrong_port =
        from_other_shell({"screenshot", png, "--port", std::to_string(elsewhere)});
    EXPECT_EQ(wrong_port.status, 1) << wrong_port.err;
    EXPECT_EQ(wrong_port.err.rfind(
                  "fbcanvas-vm: no canvas runs with port " + std::to_string(elsewhere) + "; ", 0),
              0u)
        << wrong_port.err;
    EXPECT_NE(wrong_port.err.find(" " + p), std::string::npos) << wrong_port.err;
    EXPECT_NE(wrong_port.err.find("add --port"), std::string::npos) << wrong_port.err;

    // tools/vm-canvas stop, from the other shell, stops the VM and leaves no QEMU behind.
    process_outcome stopped = from_other_shell({"stop"});
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(stopped.out, "fbcanvas-vm: stopped the canvas with port " + p + "\n");
    int status = -1;
    for (int i = 0; i < 200 && waitpid(canvas, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(100ms);
    if (waitpid(canvas, &status, WNOHANG) == 0) {
        kill(canvas, SIGKILL);
        waitpid(canvas, &status, 0);
        ADD_FAILURE() << "tools/vm-canvas did not stop";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(out[0]);
    EXPECT_FALSE(qemu_with_state_runs(state)) << "QEMU is still running";
    EXPECT_EQ(folder_listing(state), state + " missing\n") << "the state folder was left";
}

struct unavailable_row {
    const char *size, *depth;
    const char *hint; // what the message says to do
};

void PrintTo(const unavailable_row &row, std::ostream *os) {
    *os << row.size << " at " << row.depth << " bpp";
}

class vm_canvas_mode : public testing::TestWithParam<unavailable_row> {};

TEST_P(vm_canvas_mode, that_the_vm_cannot_show_is_refused_with_the_sizes_it_can) {
    const std::string state = test_file("vm_unavailable");
    process_outcome o =
        run_process({FBCANVAS_VM, "run", "--image", "/nonexistent", "--state", state, "--size",
                     GetParam().size, "--depth", GetParam().depth});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(
        o.err.find(std::string("no ") + GetParam().depth + "-bit display of " + GetParam().size),
        std::string::npos)
        << o.err;
    EXPECT_NE(o.err.find(GetParam().hint), std::string::npos) << o.err;
}

TEST(vm_canvas_arch, an_unknown_architecture_is_refused) {
    process_outcome o = run_process({FBCANVAS_VM, "run", "--image", "/nonexistent", "--state",
                                     test_file("vm_arch"), "--arch", "riscv64"});
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find("--arch wants amd64 or arm64, not 'riscv64'"), std::string::npos) << o.err;
}

TEST(vm_canvas_arch, arm64_has_no_24_bit_display) {
    process_outcome o = run_process({FBCANVAS_VM, "run", "--image", "/nonexistent", "--state",
                                     test_file("vm_arm64"), "--arch", "arm64", "--depth", "24"});
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("no 24-bit display of 1280x720 on arm64: bochs-display takes 32 bpp"),
              std::string::npos)
        << o.err;
}

INSTANTIATE_TEST_SUITE_P(
    rows, vm_canvas_mode,
    testing::Values(unavailable_row{"700x500", "24", "640x480, 800x600, 1024x768, 1280x1024"},
                    unavailable_row{"1024x768", "32", "add --depth 24, for vesafb's 1024x768"},
                    unavailable_row{"2048x1080", "32", "640x480, 800x600, 1024x768, 1280x1024"}),
    [](const auto &info) { return std::string(info.param.size) + "_" + info.param.depth + "bpp"; });

// A folder of mode 1777 (as /tmp is) that tools/vm-canvas takes for $XDG_RUNTIME_DIR, so that
// another user can plant things where it looks; removed with everything in it.
struct runtime_folder {
    std::string path;
    runtime_folder() {
        char name[64];
        snprintf(name, sizeof name, "%svm_state_XXXXXX", testing::TempDir().c_str());
        if (mkdtemp(name) && chmod(name, 01777) == 0) path = name;
    }
    ~runtime_folder() {
        if (!path.empty()) run_process({"/bin/rm", "-rf", path});
    }
};

// tools/vm-canvas with `args`, its state folders under `runtime`, from the build as it is.
// FBCANVAS_PORT is left out unless `env` sets it.
process_outcome vm_canvas(const runtime_folder &runtime, const std::vector<std::string> &args,
                          const std::string &path_first = "",
                          const std::vector<std::string> &env = {}) {
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "-u",
                                     "FBCANVAS_PORT",
                                     "XDG_RUNTIME_DIR=" + runtime.path,
                                     std::string("FBCANVAS_BUILD=") + FBCANVAS_BUILD_DIR,
                                     "FBCANVAS_SKIP_BUILD=1"};
    if (!path_first.empty()) argv.push_back("PATH=" + path_first + ":" + getenv("PATH"));
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(VM_CANVAS);
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, "/dev/null", 60000);
}

// A QEMU monitor socket planted at FOLDER/monitor.sock (the folder made with MODE if missing), by
// whichever user runs it: says "ready", then "connected" for each connection it takes.
const char *planted_monitor = R"(
import os, socket, sys
folder, mode = sys.argv[1], int(sys.argv[2], 8)
if not os.path.isdir(folder):
    os.mkdir(folder)
    os.chmod(folder, mode)
s = socket.socket(socket.AF_UNIX)
s.bind(folder + "/monitor.sock")
s.listen(4)
print("ready", flush=True)
while True:
    c, _ = s.accept()
    print("connected", flush=True)
    c.sendall(b"QEMU 7.2.0 monitor\r\n(qemu) ")
)";

// A process in the background, its standard output read when it is stopped.
struct background {
    pid_t pid = -1;
    int out = -1;
    std::string said;
    explicit background(const std::vector<std::string> &argv) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(fds[1], 1);
            close(fds[0]);
            exec_argv(argv);
        }
        close(fds[1]);
        out = fds[0];
    }
    // Reads until `word` has come, the process ended, or 20 s passed.
    bool wait_for(const std::string &word) { return read_until(out, said, word, 20000); }
    std::string stop() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            pid = -1;
            wait_for("\x01"); // what it said before it was killed
            close(out);
        }
        return said;
    }
    ~background() { stop(); }
};

// A state folder that is not this user's alone, and how it came to be.
enum class planted { folder_of_nobody, folder_others_may_write, socket_of_nobody, link_to_nobody };

struct planted_row {
    const char *name;
    planted how;
    const char *refused; // what the message names, in the state folder
    const char *reason;
};

void PrintTo(const planted_row &row, std::ostream *os) {
    *os << row.name;
}

class vm_state_refusal : public testing::TestWithParam<planted_row> {};

TEST_P(vm_state_refusal, screenshot_and_run_refuse_it_and_write_nothing) {
    if (getuid() != 0) GTEST_SKIP() << "needs root to act as the user nobody";
    runtime_folder runtime;
    ASSERT_FALSE(runtime.path.empty());
    const uint16_t port = free_port(SOCK_DGRAM);
    ASSERT_NE(port, 0);
    const std::string state =
        runtime.path + "/fbcanvas-vm-" + std::to_string(getuid()) + "-" + std::to_string(port);
    const std::string elsewhere = runtime.path + "/nobody's";
    std::vector<std::string> listener;
    switch (GetParam().how) {
    case planted::folder_of_nobody: listener = as_nobody(planted_monitor, {state, "0755"}); break;
    case planted::folder_others_may_write:
        ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
        ASSERT_EQ(chmod(state.c_str(), 0777), 0);
        listener = as_nobody(planted_monitor, {state, "0755"});
        break;
    case planted::socket_of_nobody:
        // Made by this user, then handed to nobody: the folder passes, its socket does not.
        ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
        listener = {"/usr/bin/python3", "-c", planted_monitor, state, "0700"};
        break;
    case planted::link_to_nobody:
        listener = as_nobody(planted_monitor, {elsewhere, "0755"});
        ASSERT_EQ(symlink(elsewhere.c_str(), state.c_str()), 0);
        break;
    }
    background monitor(listener);
    ASSERT_TRUE(monitor.wait_for("ready")) << monitor.stop();
    if (GetParam().how == planted::socket_of_nobody) {
        ASSERT_EQ(chown((state + "/monitor.sock").c_str(), 65534, 65534), 0);
    }

    const std::string before = folder_listing(state) + folder_listing(elsewhere);
    const std::string png = runtime.path + "/screen.png";
    const std::string p = std::to_string(port);
    struct command {
        const char *name;
        std::vector<std::string> args;
    };
    for (const command &c : {command{"screenshot", {"screenshot", png, "--port", p}},
                             command{"run", {"--port", p, "--size", "640x480"}}}) {
        process_outcome o = vm_canvas(runtime, c.args);
        EXPECT_EQ(o.status, 1) << c.name << ": " << o.err;
        const std::string expected =
            "refusing " + state + GetParam().refused + ": " + GetParam().reason;
        EXPECT_EQ(o.err.rfind("fbcanvas-vm: " + expected, 0), 0u)
            << c.name << ": expected '" << expected << "', came\n"
            << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << c.name << ": " << o.err;
        EXPECT_EQ(folder_listing(state) + folder_listing(elsewhere), before)
            << c.name << " changed the folder";
        EXPECT_EQ(folder_listing(png), png + " missing\n") << c.name;
    }
    EXPECT_EQ(monitor.stop(), "ready\n") << "the planted monitor was reached";
}

INSTANTIATE_TEST_SUITE_P(
    rows, vm_state_refusal,
    testing::Values(planted_row{"folder_of_nobody", planted::folder_of_nobody, "",
                                "it belongs to user nobody (65534), not to you"},
                    planted_row{"folder_others_may_write", planted::folder_others_may_write, "",
                                "other users may write to it (mode 0777)"},
                    planted_row{"socket_of_nobody", planted::socket_of_nobody, "/monitor.sock",
                                "it belongs to user nobody (65534), not to you"},
                    planted_row{"link_to_nobody_s_folder", planted::link_to_nobody, "",
                                "it is a symbolic link, not a folder"}),
    [](const testing::TestParamInfo<planted_row> &info) { return std::string(info.param.name); });

// A start that cannot succeed: refused before QEMU boots where that can be known, with QEMU's
// own reason where it cannot; one line that names what to change, and no state folder left.
enum class obstacle { udp_port_held, vnc_display_held, qemu_fails, image_missing };

struct start_row {
    const char *name;
    obstacle what;
    const char *message; // PORT, DISPLAY and VNCPORT: the UDP port and VNC display of the test
};

void PrintTo(const start_row &row, std::ostream *os) {
    *os << row.name;
}

class vm_canvas_start : public testing::TestWithParam<start_row> {};

TEST_P(vm_canvas_start, that_fails_says_why_in_one_line_and_leaves_nothing) {
    runtime_folder runtime;
    ASSERT_FALSE(runtime.path.empty());
    loopback_socket udp = bind_loopback(AF_INET, SOCK_DGRAM);
    ASSERT_GE(udp.fd, 0);
    uint16_t port = udp.port;
    if (GetParam().what != obstacle::udp_port_held) {
        close(udp.fd);
        udp.fd = -1;
    }
    // A display from a random start among the upper fifty, held by a listener of the test.
    int display = -1, held = -1;
    const int first = int(std::random_device{}() % 50);
    for (int i = 0; i < 50 && held < 0; ++i) {
        display = 50 + (first + i) % 50;
        held = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(uint16_t(5900 + display));
        if (bind(held, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(held, 1) != 0) {
            close(held);
            held = -1;
        }
    }
    ASSERT_GE(held, 0);
    const std::string fake = runtime.path + "/fake-qemu";
    if (GetParam().what != obstacle::vnc_display_held) {
        close(held);
        held = -1;
    }
    // A display named only where the row is about one: another suite may take any other.
    std::vector<std::string> args = {
        "--port", std::to_string(port), "--arch", FBCANVAS_VM_ARCH, "--size", "640x480"};
    if (GetParam().what == obstacle::vnc_display_held || GetParam().what == obstacle::qemu_fails)
        args.insert(args.end(), {"--vnc", std::to_string(display)});
    std::string path_first, build = FBCANVAS_BUILD_DIR;
    if (GetParam().what == obstacle::qemu_fails) {
        // QEMU as it ends when a port it was given is taken after all.
        ASSERT_EQ(mkdir(fake.c_str(), 0755), 0);
        for (const char *name : {"qemu-system-x86_64", "qemu-system-aarch64"}) {
            const std::string program = fake + "/" + name;
            std::ofstream(program) << "#!/bin/sh\necho \"" << name << ": -vnc 127.0.0.1:" << display
                                   << ",id=viewer: Failed to find an "
                                      "available port: Address already in use\" >&2\nexit 1\n";
            chmod(program.c_str(), 0755);
        }
        path_first = fake;
    }
    if (GetParam().what == obstacle::image_missing) {
        // A build folder whose runner is there but whose VM image is not.
        build = runtime.path + "/build";
        ASSERT_EQ(mkdir(build.c_str(), 0700), 0);
        ASSERT_EQ(symlink(FBCANVAS_VM, (build + "/fbcanvas-vm").c_str()), 0);
    }
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "-u",
                                     "FBCANVAS_PORT",
                                     "XDG_RUNTIME_DIR=" + runtime.path,
                                     "FBCANVAS_BUILD=" + build,
                                     "FBCANVAS_SKIP_BUILD=1"};
    if (!path_first.empty()) argv.push_back("PATH=" + path_first + ":" + getenv("PATH"));
    argv.push_back(VM_CANVAS);
    argv.insert(argv.end(), args.begin(), args.end());
    process_outcome o = run_process(argv, "/dev/null", 60000);

    std::string message = GetParam().message;
    for (auto [mark, value] :
         {std::pair<std::string, std::string>{"VNCPORT", std::to_string(5900 + display)},
          {"PORT", std::to_string(port)},
          {"DISPLAY", std::to_string(display)}})
        for (size_t at; (at = message.find(mark)) != std::string::npos;)
            message.replace(at, mark.size(), value);
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find(message), std::string::npos) << "expected '" << message << "', came\n"
                                                      << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    const std::string state =
        runtime.path + "/fbcanvas-vm-" + std::to_string(getuid()) + "-" + std::to_string(port);
    EXPECT_EQ(folder_listing(state), state + " missing\n") << "the state folder was left";
    if (udp.fd >= 0) close(udp.fd);
    if (held >= 0) close(held);
}

INSTANTIATE_TEST_SUITE_P(
    rows, vm_canvas_start,
    testing::Values(
        start_row{"udp_port_held", obstacle::udp_port_held,
                  "127.0.0.1 UDP port PORT is in use by another program: choose another --port"},
        start_row{"vnc_display_held", obstacle::vnc_display_held,
                  "127.0.0.1 port VNCPORT (VNC display DISPLAY) is in use: choose another --vnc "
                  "display"},
        start_row{"qemu_fails", obstacle::qemu_fails,
                  ": -vnc 127.0.0.1:DISPLAY,id=viewer: Failed to find an available port: Address "
                  "already in use"},
        start_row{"image_missing", obstacle::image_missing,
                  "/vmlinuz is missing: build the VM image first"}),
    [](const testing::TestParamInfo<start_row> &info) { return std::string(info.param.name); });

// A mistake in tools/vm-canvas's command line: one line that names it, never the runner's usage.
struct mistake_row {
    const char *name;
    std::vector<std::string> args;
    const char *message;
    std::vector<std::string> env{}; // NAME=VALUE
};

void PrintTo(const mistake_row &row, std::ostream *os) {
    *os << row.name;
}

class vm_canvas_mistake : public testing::TestWithParam<mistake_row> {};

TEST_P(vm_canvas_mistake, is_named_in_one_line) {
    runtime_folder runtime;
    process_outcome o = vm_canvas(runtime, GetParam().args, "", GetParam().env);
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(o.err.find(GetParam().message), std::string::npos)
        << "expected '" << GetParam().message << "', came\n"
        << o.err;
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_EQ(o.err.find("--image"), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
}

INSTANTIATE_TEST_SUITE_P(
    rows, vm_canvas_mistake,
    testing::Values(
        mistake_row{"web_without_value", {"--web"}, "--web wants a value"},
        mistake_row{
            "web_before_another_option", {"--web", "--size", "640x480"}, "--web wants a value"},
        mistake_row{"screenshot_without_file",
                    {"screenshot"},
                    "screenshot wants the name of the PNG file to write"},
        mistake_row{"screenshot_with_a_run_option",
                    {"screenshot", "x.png", "--web", "8080"},
                    "--web is for starting a canvas, not for screenshot"},
        mistake_row{"size_big", {"--size", "big"}, "--size wants WxH (each from 1 to 4096"},
        mistake_row{"depth_16", {"--depth", "16"}, "--depth wants 24 or 32, not '16'"},
        mistake_row{"depth_28", {"--depth", "28"}, "--depth wants 24 or 32, not '28'"},
        mistake_row{
            "port_word", {"--port", "http"}, "--port wants a number from 1 to 65535, not 'http'"},
        mistake_row{"port_too_big",
                    {"--port", "65536"},
                    "--port wants a number from 1 to 65535, not '65536'"},
        mistake_row{"vnc_too_big", {"--vnc", "100"}, "--vnc wants a number from 0 to 99"},
        mistake_row{"unknown_option", {"--colour", "red"}, "unknown option --colour"},
        mistake_row{"stray_argument", {"picture.png"}, "unexpected argument 'picture.png'"},
        mistake_row{"screenshot_named_jpeg",
                    {"screenshot", "screen.jpg"},
                    "screenshot writes PNG: name the file .png, not 'screen.jpg'"},
        mistake_row{"port_variable_word",
                    {"screenshot", "x.png"},
                    "FBCANVAS_PORT wants a number from 1 to 65535, not 'http'",
                    {"FBCANVAS_PORT=http"}},
        mistake_row{"port_variable_too_big",
                    {"stop"},
                    "FBCANVAS_PORT wants a number from 1 to 65535, not '70000'",
                    {"FBCANVAS_PORT=70000"}},
        mistake_row{"stop_with_a_file", {"stop", "x.png"}, "unexpected argument 'x.png'"},
        mistake_row{"stop_with_a_run_option",
                    {"stop", "--size", "640x480"},
                    "--size is for starting a canvas, not for stop"}),
    [](const testing::TestParamInfo<mistake_row> &info) { return std::string(info.param.name); });

// screenshot and stop where no canvas runs with the port asked for: one line that says where
// canvases do run, or how to start one. A canvas of this user on another port stands in as a
// monitor socket that answers, in the runtime folder.
struct absent_row {
    const char *name;
    std::vector<std::string> args; // PORT: the port asked for
    bool another_runs;
    const char *message; // PORT, OTHER: the port asked for and the other canvas's
};

void PrintTo(const absent_row &row, std::ostream *os) {
    *os << row.name;
}

class vm_canvas_absent : public testing::TestWithParam<absent_row> {};

TEST_P(vm_canvas_absent, is_named_with_the_ports_where_canvases_run) {
    runtime_folder runtime;
    ASSERT_FALSE(runtime.path.empty());
    const uint16_t port = free_port(SOCK_DGRAM), other = free_port(SOCK_DGRAM);
    ASSERT_NE(port, 0);
    ASSERT_NE(other, port);
    const std::string other_state =
        runtime.path + "/fbcanvas-vm-" + std::to_string(getuid()) + "-" + std::to_string(other);
    std::unique_ptr<background> monitor;
    if (GetParam().another_runs) {
        monitor = std::make_unique<background>(std::vector<std::string>{
            "/usr/bin/python3", "-c", planted_monitor, other_state, "0700"});
        ASSERT_TRUE(monitor->wait_for("ready")) << monitor->stop();
    }
    auto fill = [&](std::string text) {
        for (auto [mark, value] :
             {std::pair<std::string, std::string>{"PORT", std::to_string(port)},
              {"OTHER", std::to_string(other)}})
            for (size_t at; (at = text.find(mark)) != std::string::npos;)
                text.replace(at, mark.size(), value);
        return text;
    };
    std::vector<std::string> args;
    for (const std::string &arg : GetParam().args)
        args.push_back(fill(arg));
    process_outcome o = vm_canvas(runtime, args);
    EXPECT_EQ(o.status, 1) << o.err;
    // Other canvases of this user (another suite's) may run in /tmp too: they are named after it.
    const std::string message = fill(GetParam().message);
    EXPECT_EQ(o.err.rfind("fbcanvas-vm: " + message, 0), 0u)
        << "expected '" << message << "', came\n"
        << o.err;
    if (GetParam().another_runs) {
        EXPECT_NE(o.err.find(" " + std::to_string(other)), std::string::npos) << o.err;
    }
    EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
    EXPECT_EQ(o.out, "");
}

INSTANTIATE_TEST_SUITE_P(rows, vm_canvas_absent,
                         testing::Values(absent_row{"screenshot_with_none_running",
                                                    {"screenshot", "x.png", "--port", "PORT"},
                                                    false,
                                                    "no canvas runs with port PORT"},
                                         absent_row{"stop_with_none_running",
                                                    {"stop", "--port", "PORT"},
                                                    false,
                                                    "no canvas runs with port PORT"},
                                         absent_row{"screenshot_with_another_running",
                                                    {"screenshot", "x.png", "--port", "PORT"},
                                                    true,
                                                    "no canvas runs with port PORT; "},
                                         absent_row{"stop_with_another_running",
                                                    {"stop", "--port", "PORT"},
                                                    true,
                                                    "no canvas runs with port PORT; "}),
                         [](const testing::TestParamInfo<absent_row> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
