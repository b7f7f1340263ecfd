// fbcanvas-vm: runs the canvas on a real framebuffer inside QEMU until interrupted, and takes
// screenshots of a running one. tools/vm-canvas is the command people run; it calls this.
#include "machine.h"
#include "state.h"
#include "web.h"
#include "wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <strings.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

const char *usage_text =
    "usage: fbcanvas-vm run --image DIR --state DIR [--arch amd64|arm64] [--size WxH]\n"
    "                       [--depth 24|32] [--port PORT] [--vnc N] [--web PORT] [--novnc DIR]\n"
    "                       [--send COMMAND]\n"
    "       fbcanvas-vm screenshot --port PORT FILE.png\n"
    "       fbcanvas-vm stop --port PORT\n"
    "tools/vm-canvas runs it; its --help says what the options do.\n";

// A mistake in the command line: one line that names the option, and status 2.
[[noreturn]] void usage(const std::string &message) {
    fprintf(stderr, "fbcanvas-vm: %s\n", message.c_str());
    exit(2);
}

// For failures other than a mistyped command line, hence status 1. It leaves through exit, which
// destroys no local objects of the callers: whatever they have started or made must be cleaned up
// before the call.
[[noreturn]] void fail(const std::string &message) {
    fprintf(stderr, "fbcanvas-vm: %s\n", message.c_str());
    exit(1);
}

// Takes the text only as a whole: "720p" stops strtol at the 'p' and gives nothing. A number too
// big for long comes back as LONG_MAX or LONG_MIN, which the range then refuses for limits like
// those used here.
std::optional<long> parse_number(const std::string &text, long low, long high) {
    char *end = nullptr;
    long value = strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < low || value > high) return std::nullopt;
    return value;
}

// Does not return on bad input: usage ends the program with status 2, so callers may narrow the
// result to the range they asked for.
long number(const std::string &text, long low, long high, const char *what) {
    auto value = parse_number(text, low, high);
    if (!value)
        usage(std::string(what) + " wants a number from " + std::to_string(low) + " to " +
              std::to_string(high) + ", not '" + text + "'");
    return *value;
}

// Serves the message that refuses a mode: lists the 24-bit entries of vesa_modes, separated by
// commas.
std::string available_sizes() {
    std::string sizes;
    for (const vm::display_mode &m : vm::vesa_modes)
        if (m.depth == 24)
            sizes += (sizes.empty() ? "" : ", ") + std::to_string(m.width) + "x" +
                     std::to_string(m.height);
    return sizes;
}

// Sends one opaque pixel, in a datagram of the shared encoder, to 127.0.0.1:port.
void send_pixel(uint16_t port, uint16_t x, uint16_t y, uint8_t r, uint8_t g, uint8_t b) {
    const wire::pixel p{x, y, r, g, b, 255};
    const auto datagrams = wire::encode(std::span(&p, 1), wire::choose_type(std::span(&p, 1)));
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // UDP tells the sender nothing about arrival, so run looks for the pixel in a screenshot
    // instead.
    sendto(s, datagrams[0].data(), datagrams[0].size(), 0, reinterpret_cast<sockaddr *>(&a),
           sizeof a);
    close(s);
}

// The first VNC display whose port nothing on 127.0.0.1 holds, or -1.
int free_vnc_display() {
    // Display n is TCP port 5900 + n, so this tries 5900 to 5999 in order. Nothing is reserved:
    // the port may be taken again right after the answer.
    for (int n = 0; n < 100; ++n)
        if (vm::tcp_port_free(uint16_t(5900 + n))) return n;
    return -1;
}

// Refuses a state folder, or a monitor socket in it, that is not this user's alone, and one
// whose canvas still runs. Reads nothing from either before they pass.
void check_state(const std::string &state, uint16_t port) {
    std::string error;
    const std::string monitor = state + "/monitor.sock";
    for (const vm::running_canvas &c : vm::running_canvases())
        if (c.port == port && c.state != state)
            fail("a canvas already runs with port " + std::to_string(port) + " (" + c.state +
                 "): stop it (tools/vm-canvas stop --port " + std::to_string(port) +
                 "), or choose another --port");
    if (!vm::exists(state)) return;
    if (!vm::check_private_folder(state, error) ||
        (vm::exists(monitor) && !vm::check_private_socket(monitor, error)))
        fail(error + "; remove it, or choose another --port");
    if (vm::exists(monitor) && vm::monitor_answers(monitor))
        fail("a canvas already runs with port " + std::to_string(port) + " (" + state +
             "): stop it (tools/vm-canvas stop --port " + std::to_string(port) +
             "), or choose another --port");
}

// Eight random letters and digits (VNC takes no more) in a new file that only this user reads.
bool write_password(const std::string &path, std::string &error) {
    // Leaves out l, I, O, 0 and 1, which are easily mistaken for each other when the password is
    // typed by hand.
    static const char letters[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    uint8_t random[8];
    std::string password;
    if (getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) {
        error = std::string("getrandom: ") + strerror(errno);
        return false;
    }
    // sizeof counts the closing NUL as well, so one is taken off and the index runs from 0 to 56
    // over the 57 characters.
    for (uint8_t r : random)
        password += letters[r % (sizeof letters - 1)];
    // O_EXCL fails if anything is at the path, a link included, so the password cannot land in a
    // file that somebody else opened earlier. It relies on make_private_folder having emptied the
    // folder.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool written =
        fd >= 0 && write(fd, password.data(), password.size()) == ssize_t(password.size());
    if (fd >= 0) close(fd);
    if (!written) error = "cannot write " + path + ": " + strerror(errno);
    return written;
}

// This process's id in the state folder, for `stop` from another shell.
bool write_runner_pid(const std::string &state, std::string &error) {
    const std::string path = state + "/runner.pid", text = std::to_string(getpid()) + "\n";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool written = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (!written) error = "cannot write " + path + ": " + strerror(errno);
    if (fd >= 0) close(fd);
    return written;
}

int run(int argc, char **argv) {
    std::string image, state, send_command = "fbcanvas-send";
    unsigned width = 1280, height = 720, depth = 32;
    uint16_t port = 5005, web_port = 0;
    int vnc = -1;
    std::string novnc = "/usr/share/novnc";
    vm::architecture arch = vm::architecture::amd64;
    for (int i = 2; i < argc; ++i) {
        std::string option = argv[i];
        if (option.rfind("--", 0) != 0) usage("unexpected argument '" + option + "'");
        if (i + 1 >= argc) usage(option + " wants a value");
        std::string value = argv[++i];
        if (option == "--image") {
            image = value;
        } else if (option == "--state") {
            state = value;
        } else if (option == "--arch") {
            auto named = vm::architecture_named(value);
            if (!named) usage("--arch wants amd64 or arm64, not '" + value + "'");
            arch = *named;
        } else if (option == "--send") {
            send_command = value;
        } else if (option == "--size") {
            size_t x = value.find('x');
            auto w = parse_number(value.substr(0, x), 1, 4096);
            auto h =
                x == std::string::npos ? std::nullopt : parse_number(value.substr(x + 1), 1, 4096);
            if (!w || !h)
                usage("--size wants WxH (each from 1 to 4096, e.g. 1280x720), not '" + value + "'");
            width = unsigned(*w);
            height = unsigned(*h);
        } else if (option == "--depth") {
            auto d = parse_number(value, 24, 32);
            if (!d || (*d != 24 && *d != 32)) usage("--depth wants 24 or 32, not '" + value + "'");
            depth = unsigned(*d);
        } else if (option == "--port") {
            port = uint16_t(number(value, 1, 65535, "--port"));
        } else if (option == "--vnc") {
            vnc = int(number(value, 0, 99, "--vnc"));
        } else if (option == "--web") {
            web_port = uint16_t(number(value, 1, 65535, "--web"));
        } else if (option == "--novnc") {
            novnc = value;
        } else {
            usage("unknown option " + option);
        }
    }
    if (image.empty() || state.empty()) usage("run wants --image and --state");
    auto mode = vm::canvas_mode(width, height, depth, arch);
    if (!mode && arch == vm::architecture::arm64)
        fail("no " + std::to_string(depth) + "-bit display of " + std::to_string(width) + "x" +
             std::to_string(height) + " on arm64: bochs-display takes 32 bpp at any size whose " +
             "width is not a multiple of 1024");
    if (!mode && vm::canvas_mode(width, height, 24, arch))
        fail("no 32-bit display of " + std::to_string(width) + "x" + std::to_string(height) +
             ": the bochs driver does not show widths that are multiples of 1024; add --depth 24, "
             "for vesafb's " +
             std::to_string(width) + "x" + std::to_string(height));
    if (!mode)
        fail("no " + std::to_string(depth) + "-bit display of " + std::to_string(width) + "x" +
             std::to_string(height) + ": at 24 bpp the VGA BIOS has " + available_sizes() +
             "; 32 bpp takes any size whose width is not a multiple of 1024");

    // Sockets and files that QEMU and websockify make are this user's alone.
    umask(077);
    // A stop signal from here on ends the canvas through finish() or give_up(), which remove
    // the state folder; Ctrl-C on a terminal reaches QEMU too, which may end first: a stop
    // signal counts before a VM that has ended.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    bool interrupted = false;
    auto stopped = [&] {
        timespec none{0, 0};
        if (!interrupted) interrupted = sigtimedwait(&stop_signals, nullptr, &none) > 0;
        return interrupted;
    };

    // Everything that can be refused is refused before the folder is made or QEMU boots.
    check_state(state, port);
    if (vnc >= 0 && !vm::tcp_port_free(uint16_t(5900 + vnc)))
        fail("127.0.0.1 port " + std::to_string(5900 + vnc) + " (VNC display " +
             std::to_string(vnc) + ") is in use: choose another --vnc display");
    // Without --vnc, QEMU takes the first display free when it starts: another canvas starting
    // at the same moment may take the one that is free now.
    const bool any_display = vnc < 0;
    if (any_display) vnc = free_vnc_display();
    if (vnc < 0) fail("no free VNC display on 127.0.0.1 (ports 5900 to 5999)");
    const std::string vnc_socket = state + "/vnc.sock", password = state + "/vnc-password";
    vm::web_options web{novnc, state, web_port, vnc_socket};
    std::string error;
    if (web_port && !vm::web_ready(web, error)) fail(error);
    if (!vm::make_private_folder(state, error)) fail(error);

    vm::machine machine;
    vm::web_bridge bridge;
    auto stop_all = [&] {
        vm::stop_web(bridge);
        machine.stop();
        vm::remove_folder(state);
    };
    auto give_up = [&](const std::string &message) {
        stop_all();
        fail(message);
    };
    auto finish = [&] {
        stop_all();
        printf("fbcanvas-vm: stopped\n");
        return 0;
    };
    if (!write_password(password, error) || !write_runner_pid(state, error)) give_up(error);
    vm::boot_options options;
    options.image_dir = image;
    options.work_dir = state;
    options.mode = *mode;
    options.host_port = port;
    options.relay = true;
    options.vnc_display = vnc;
    options.vnc_display_last = any_display ? 99 : vnc;
    options.vnc_password_file = password;
    options.vnc_socket = vnc_socket;
    if (!machine.start(options, error)) give_up(error);
    // On a loaded machine the monitor has answered once without the display: ask again.
    std::string answer;
    if (any_display) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while ((vnc = machine.vnc_display(answer)) < 0 && machine.running() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(200ms);
    }
    if (vnc < 0 && machine.running())
        give_up("QEMU did not say which VNC display it took (info vnc: " + answer + ")");
    if (web_port && !vm::start_web(web, bridge, error)) give_up(error);

    // The server's report, or its failure.
    bool reported = machine.wait_for(
        [&](const std::string &log) {
            return machine.serial_lines("stdout: ").size() >= 3 ||
                   log.find("fbcanvas exit status") != std::string::npos || stopped();
        },
        120000);
    if (stopped()) return finish();
    for (const std::string &line : machine.serial_lines("stdout: "))
        printf("%s\n", line.c_str());
    for (const std::string &line : machine.serial_lines("stderr: "))
        fprintf(stderr, "%s\n", line.c_str());
    fflush(stdout);
    if (!machine.running()) give_up("QEMU stopped: " + machine.qemu_log());
    if (!machine.serial_lines("fbcanvas exit status").empty()) give_up("the server stopped");
    if (!reported) give_up("the VM did not start the server within 120 s");

    // The guest's network takes a moment: a probe pixel at (0, 0) shows when it is up, and is
    // painted black again afterwards.
    bool reachable = false;
    for (int attempt = 0; attempt < 150 && !reachable && !stopped(); ++attempt) {
        send_pixel(port, 0, 0, 1, 1, 1);
        std::this_thread::sleep_for(100ms);
        auto shot = machine.screenshot(error);
        reachable = shot && shot->at(0, 0)[0] == 1;
    }
    if (stopped()) return finish();
    if (!reachable) give_up("the canvas never answered on 127.0.0.1 port " + std::to_string(port));
    send_pixel(port, 0, 0, 0, 0, 0);

    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    printf("\nThe canvas (%s, %u bpp, %s, %s) listens on 127.0.0.1 port %u.\n", size.c_str(), depth,
           mode->driver, vm::name(arch), port);
    printf("Paint it:  %s --host 127.0.0.1 --port %u --test-card %s\n", send_command.c_str(), port,
           size.c_str());
    printf("           %s --host 127.0.0.1 --port %u picture.png\n", send_command.c_str(), port);
    if (web_port)
        printf("Watch it:  %s in a browser,\n", vm::page_url(web_port, bridge.token).c_str());
    printf("%s a VNC viewer on 127.0.0.1:%d (display %d, password in %s), or\n",
           web_port ? "          " : "Watch it: ", 5900 + vnc, vnc, password.c_str());
    printf("           tools/vm-canvas screenshot screen.png%s\n",
           port == 5005 ? "" : (" --port " + std::to_string(port)).c_str());
    printf("Stop it:   Ctrl-C, or tools/vm-canvas stop%s from another shell\n",
           port == 5005 ? "" : (" --port " + std::to_string(port)).c_str());
    fflush(stdout);

    while (!stopped() && machine.running())
        std::this_thread::sleep_for(100ms);
    if (!stopped()) std::this_thread::sleep_for(200ms); // a signal on its way with QEMU's end
    if (!stopped()) give_up("the VM stopped by itself: " + machine.qemu_log());
    return finish();
}

// The command line of `screenshot` and `stop`: --port PORT and, for screenshot, one FILE.
uint16_t canvas_arguments(int argc, char **argv, std::string *file) {
    long port = -1;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--port" && i + 1 < argc)
            port = number(argv[++i], 1, 65535, "--port");
        else if (file && file->empty() && arg.rfind("--", 0) != 0)
            *file = arg;
        else
            usage("unexpected argument " + arg);
    }
    if (port < 0) usage(std::string(argv[1]) + " wants --port PORT");
    if (file && file->empty()) usage("screenshot wants the name of the PNG file to write");
    return uint16_t(port);
}

// The state folder of this user's running canvas with `port`, from whichever runtime folder it
// was started in; otherwise fails, naming the ports where canvases do run.
std::string find_canvas(uint16_t port) {
    // Where this shell would start it, checked as a start checks it: a folder there that is not
    // this user's alone is refused by name.
    const std::string here = vm::state_folder(vm::runtime_folders()[0], port);
    const std::string monitor = here + "/monitor.sock";
    std::string error;
    if (vm::exists(here) && (!vm::check_private_folder(here, error) ||
                             (vm::exists(monitor) && !vm::check_private_socket(monitor, error))))
        fail(error);
    if (vm::exists(monitor) && vm::monitor_answers(monitor)) return here;
    const std::vector<vm::running_canvas> running = vm::running_canvases();
    std::string ports;
    for (const vm::running_canvas &c : running) {
        if (c.port == port) return c.state;
        ports += (ports.empty() ? "" : ", ") + std::to_string(c.port);
    }
    const std::string none = "no canvas runs with port " + std::to_string(port);
    if (running.size() == 1) fail(none + "; one runs with port " + ports + ": add --port " + ports);
    if (running.size() > 1)
        fail(none + "; canvases run with ports " + ports + ": add --port and one");
    fail(none + ": start one with tools/vm-canvas");
}

bool ends_with(const std::string &text, const std::string &end) {
    if (text.size() < end.size()) return false;
    return strcasecmp(text.c_str() + text.size() - end.size(), end.c_str()) == 0;
}

int screenshot(int argc, char **argv) {
    std::string file;
    const uint16_t port = canvas_arguments(argc, argv, &file);
    // PNG alone: a file named for another format would hold data that its name belies.
    if (!ends_with(file, ".png"))
        usage("screenshot writes PNG: name the file .png, not '" + file + "'");
    const std::string state = find_canvas(port), monitor = state + "/monitor.sock";
    std::string error;
    auto image = vm::screenshot(monitor, state, error);
    if (!image) fail(error + " (is the canvas running?)");
    if (!vm::write_png(*image, file)) fail("cannot write " + file + ": " + strerror(errno));
    printf("%s: %ux%u\n", file.c_str(), image->width, image->height);
    return 0;
}

// The runner that made `state`: the id in its runner.pid, if that process is this user's
// fbcanvas-vm running with that state folder; else 0.
pid_t runner_of(const std::string &state) {
    std::ifstream pid_file(state + "/runner.pid");
    long pid = 0;
    if (!(pid_file >> pid) || pid <= 1) return 0;
    const std::string proc = "/proc/" + std::to_string(pid);
    struct stat st;
    if (stat(proc.c_str(), &st) != 0 || st.st_uid != geteuid()) return 0;
    std::ifstream cmdline(proc + "/cmdline");
    const std::string text((std::istreambuf_iterator<char>(cmdline)), {});
    const std::string mark = std::string("\0run\0", 5),
                      with = "--state" + std::string(1, '\0') + state;
    if (text.find(mark) == std::string::npos ||
        text.find(with + std::string(1, '\0')) == std::string::npos)
        return 0;
    return pid_t(pid);
}

int stop(int argc, char **argv) {
    const uint16_t port = canvas_arguments(argc, argv, nullptr);
    const std::string state = find_canvas(port);
    const pid_t runner = runner_of(state);
    if (runner == 0)
        fail("no runner of the canvas with port " + std::to_string(port) + " in " + state);
    if (kill(runner, SIGTERM) != 0)
        fail("cannot stop the canvas with port " + std::to_string(port) + ": " + strerror(errno));
    // It removes its state folder last, once QEMU has ended.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (vm::exists(state) && kill(runner, 0) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(100ms);
    if (vm::exists(state) && kill(runner, 0) == 0)
        fail("the canvas with port " + std::to_string(port) + " did not stop within 30 s");
    printf("fbcanvas-vm: stopped the canvas with port %u\n", port);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    std::string command = argc > 1 ? argv[1] : "";
    if (command == "run") return run(argc, argv);
    if (command == "screenshot") return screenshot(argc, argv);
    if (command == "stop") return stop(argc, argv);
    if (command == "--help" || command == "-h") {
        fputs(usage_text, stdout);
        return 0;
    }
    usage(command.empty() ? "no command" : "unknown command " + command);
}
