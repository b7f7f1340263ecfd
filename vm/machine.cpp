#include "machine.h"
#include "state.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <stb_image.h>
#include <stb_image_write.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vm {

using namespace std::chrono_literals;

// A missing or unreadable file gives an empty string, so code that polls for a file treats it as
// not yet written.
static std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The zeroed address leaves the port at 0, which makes the kernel pick a free one, and getsockname
// reads the choice back. The socket is closed so that QEMU can bind the port itself.
uint16_t free_udp_port() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &length);
    close(s);
    return ntohs(a.sin_port);
}

// A connection to the QEMU monitor at `path`, or -1.
static int connect_monitor(const std::string &path) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // sun_path is a small fixed array and strcpy also writes the closing zero, so a path of
    // exactly its size is refused too. A deep work folder can reach this limit.
    if (path.size() >= sizeof a.sun_path) return -1;
    strcpy(a.sun_path, path.c_str());
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    if (s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        s = -1;
    }
    return s;
}

// Sends `command` to the monitor and returns what it answered, once the command has run (the
// monitor has echoed it and shown its next prompt); nothing if the monitor cannot be reached.
static std::optional<std::string> monitor_exchange(const std::string &path,
                                                   const std::string &command) {
    int s = connect_monitor(path);
    if (s < 0) return std::nullopt;
    // `command` must end with a newline, or the monitor would wait for the rest of the line.
    bool sent = write(s, command.data(), command.size()) == ssize_t(command.size());
    std::string reply;
    if (sent) {
        char buffer[512];
        auto deadline = std::chrono::steady_clock::now() + 10s;
        // A read gives up after 100 ms, so the loop gets to look at its deadline even when the
        // monitor is silent.
        timeval tv{0, 100000};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        size_t prompts = 0;
        while (prompts < 2 && std::chrono::steady_clock::now() < deadline) {
            ssize_t n = read(s, buffer, sizeof buffer);
            // The monitor closed the connection, as it does when "quit" ends QEMU before a second
            // prompt. What came so far is still returned, as it is after the deadline.
            if (n == 0) break;
            if (n > 0) reply.append(buffer, size_t(n));
            // The first prompt belongs to the greeting and the second follows the command. They
            // are counted afresh over the whole reply because one may be split between two reads.
            prompts = 0;
            for (size_t at = reply.find("(qemu)"); at != std::string::npos;
                 at = reply.find("(qemu)", at + 1))
                ++prompts;
        }
    }
    close(s);
    if (!sent) return std::nullopt;
    return reply;
}

// True means the command was sent, not that QEMU accepted it: an error printed by the monitor is
// not looked at.
static bool monitor_command(const std::string &path, const std::string &command) {
    return monitor_exchange(path, command).has_value();
}

bool monitor_answers(const std::string &monitor_path) {
    int s = connect_monitor(monitor_path);
    if (s >= 0) close(s);
    return s >= 0;
}

std::optional<screen_image> screenshot(const std::string &monitor_path, const std::string &work_dir,
                                       std::string &error) {
    // The process id and the counter keep names apart when several processes or successive calls
    // use one folder.
    static int count = 0;
    std::string file =
        work_dir + "/screen-" + std::to_string(getpid()) + "-" + std::to_string(count++) + ".ppm";
    unlink(file.c_str());
    if (!monitor_command(monitor_path, "screendump " + file + "\n")) {
        error = "cannot reach the QEMU monitor at " + monitor_path;
        return std::nullopt;
    }
    // The file appears a moment after the command; it is whole once its size matches its header.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        int w = 0, h = 0, channels = 0;
        std::string data = read_file(file);
        // While the header is incomplete this fails and the loop tries again. Widening w to size_t
        // first keeps the product from overflowing int.
        if (stbi_info_from_memory(reinterpret_cast<const stbi_uc *>(data.data()), int(data.size()),
                                  &w, &h, &channels) &&
            data.size() >= size_t(w) * h * 3) {
            uint8_t *rgb = stbi_load_from_memory(reinterpret_cast<const stbi_uc *>(data.data()),
                                                 int(data.size()), &w, &h, &channels, 3);
            if (rgb) {
                // The pixels are copied into the image before stb's buffer is freed. Three
                // channels were asked for, so the copy is w * h * 3 bytes.
                screen_image image{unsigned(w), unsigned(h), {rgb, rgb + size_t(w) * h * 3}};
                stbi_image_free(rgb);
                unlink(file.c_str());
                return image;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    error = "QEMU wrote no screenshot to " + file;
    return std::nullopt;
}

// Rows must be packed without padding, since the stride passed is width * 3. False means the file
// could not be written.
bool write_png(const screen_image &image, const std::string &path) {
    return stbi_write_png(path.c_str(), int(image.width), int(image.height), 3, image.rgb.data(),
                          int(image.width * 3)) != 0;
}

// `path` as a folder that only this user can enter: made if missing, refused if another user
// owns it or may write to it. What it holds is kept (a test's disk images, for one).
static bool private_folder(const std::string &path, std::string &error) {
    // A folder that is already there is accepted at this point; the next check decides whether it
    // may be used, and it comes before the mode is changed.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        error = "cannot make " + path + ": " + strerror(errno);
        return false;
    }
    if (!check_private_folder(path, error)) return false;
    if (chmod(path.c_str(), 0700) != 0) {
        error = "cannot make " + path + " private: " + strerror(errno);
        return false;
    }
    return true;
}

// UEFI firmware for the machine (Debian's qemu-efi-aarch64 for arm64).
static std::string firmware_path(architecture arch) {
    return arch == architecture::arm64 ? "/usr/share/qemu-efi-aarch64/QEMU_EFI.fd" : "";
}

bool machine::start(const boot_options &options, std::string &error) {
    // The monitor controls the whole VM: nobody else may reach its socket.
    work_ = options.work_dir;
    if (work_.empty()) {
        char folder[] = "/tmp/fbcanvas-vm-XXXXXX";
        if (!mkdtemp(folder)) {
            error = std::string("cannot make a folder in /tmp: ") + strerror(errno);
            return false;
        }
        work_ = folder;
        owns_work_ = true;
    } else if (!private_folder(work_, error)) {
        return false;
    }
    serial_ = work_ + "/serial.log";
    monitor_ = work_ + "/monitor.sock";
    const std::string qemu_log_path = work_ + "/qemu.log";
    unlink(serial_.c_str());
    unlink(monitor_.c_str());
    if (!options.vnc_socket.empty()) unlink(options.vnc_socket.c_str());
    if (options.relay && !relay_.open(options.host_port, error)) return false;
    port_ = options.relay ? relay_.port() : options.host_port ? options.host_port : free_udp_port();

    agent_path_ = options.agent ? work_ + "/agent.sock" : "";
    if (options.agent) unlink(agent_path_.c_str());
    const std::string kernel = options.image_dir + "/vmlinuz";
    const std::string initrd = options.image_dir + "/initramfs.cpio.gz";
    for (const std::string &f : {kernel, initrd})
        if (access(f.c_str(), R_OK) != 0) {
            error = f + " is missing: build the VM image first (vm/build-image)";
            return false;
        }

    // The guest is isolated: only the forwarded UDP port reaches it, and nothing it sends leaves
    // QEMU (restrict=on; the relay's stream has no other end). virtio-net rather than e1000: under
    // TCG each e1000 packet costs several emulated register accesses.
    constexpr int relay_fd = 3; // where the child puts the relay's end of the stream
    const std::string netdev =
        options.relay
            ? "socket,id=n0,fd=" + std::to_string(relay_fd)
            : "user,id=n0,restrict=on,hostfwd=udp:127.0.0.1:" + std::to_string(port_) + "-:5005";
    const display_mode &mode = options.mode;
    const bool arm64 = mode.arch == architecture::arm64;
    // clang-format off
    std::vector<std::string> args = {
        arm64 ? "qemu-system-aarch64" : "qemu-system-x86_64",
        "-accel", "tcg", "-m", std::to_string(options.memory_mb),
        "-display", "none", "-no-reboot",
        "-serial", "file:" + serial_,
        "-monitor", "unix:" + monitor_ + ",server,nowait",
        "-kernel", kernel, "-initrd", initrd,
        "-append", options.kernel_args.empty() ? kernel_command_line(mode) : options.kernel_args,
        "-netdev", netdev,
        "-device", std::string("virtio-net-pci,netdev=n0,rx_queue_size=1024,mac=") + guest_mac,
    };
    // clang-format on
    // The arm64 machine: QEMU's virt board, which has no display until one is added.
    if (arm64) args.insert(args.begin() + 1, {"-M", "virt", "-cpu", "cortex-a72"});
    if (mode.device) args.insert(args.end(), {"-device", mode.device});
    if (mode.firmware) args.insert(args.end(), {"-bios", firmware_path(mode.arch)});
    // The agent's port: the PC's second serial port; the virt board has one serial port only, so
    // there a virtio console (hvc0 in the guest, fbcanvas.agent=hvc0).
    if (options.agent && !arm64)
        args.insert(args.end(), {"-serial", "unix:" + agent_path_ + ",server,nowait"});
    if (options.agent && arm64)
        args.insert(args.end(),
                    {"-chardev", "socket,id=agent,path=" + agent_path_ + ",server=on,wait=off",
                     "-device", "virtio-serial-pci", "-device", "virtconsole,chardev=agent"});
    for (const std::string &disk : options.disks) {
        bool qcow2 = disk.size() > 6 && disk.compare(disk.size() - 6, 6, ".qcow2") == 0;
        args.insert(args.end(),
                    {"-drive", "file=" + disk + ",if=virtio,format=" + (qcow2 ? "qcow2" : "raw")});
    }
    if (!options.vnc_socket.empty())
        args.insert(args.end(), {"-vnc", "unix:" + options.vnc_socket});
    if (options.vnc_display >= 0) {
        std::string vnc = "127.0.0.1:" + std::to_string(options.vnc_display) + ",id=viewer";
        if (options.vnc_display_last > options.vnc_display)
            vnc += ",to=" + std::to_string(options.vnc_display_last);
        if (!options.vnc_password_file.empty()) {
            args.insert(args.end(),
                        {"-object", "secret,id=vncpass,file=" + options.vnc_password_file});
            vnc += ",password-secret=vncpass";
        }
        args.insert(args.end(), {"-vnc", vnc});
    }

    pid_ = fork();
    if (pid_ < 0) {
        error = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL); // never outlive the process that started it
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int log = open(qemu_log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
        dup2(null, 0);
        dup2(log, 1);
        dup2(log, 2);
        if (options.relay) {
            if (relay_.qemu_end() == relay_fd)
                fcntl(relay_fd, F_SETFD, 0);
            else
                dup2(relay_.qemu_end(), relay_fd);
        }
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        dprintf(2, "cannot run %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    relay_.forget_qemu_end();
    if (options.relay) relay_.start();
    // QEMU is up once its monitor socket exists.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (access(monitor_.c_str(), F_OK) != 0) {
        if (!running() || std::chrono::steady_clock::now() > deadline) {
            error = "QEMU did not start: " + qemu_log();
            stop();
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Asking also reaps: once the child has exited, its status is collected and pid_ becomes -1, so
// stop() cannot signal a process that later gets the same number.
bool machine::running() {
    if (pid_ <= 0) return false;
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

int machine::vnc_display(std::string &answer) const {
    // "info vnc" lists each display by its id: "viewer:", then "  Server: 127.0.0.1:5901 (ipv4)".
    auto reply = monitor_exchange(monitor_, "info vnc\n");
    const std::string server = "Server: 127.0.0.1:";
    // The search for the address starts at "viewer:", so the server line of a display listed
    // before it is not taken. Port 5901 gives 5901 - 5900 = 1. `answer` is filled in when no
    // display is found and left alone otherwise.
    size_t viewer = reply ? reply->find("viewer:") : std::string::npos;
    size_t at = viewer == std::string::npos ? viewer : reply->find(server, viewer);
    if (at != std::string::npos) return atoi(reply->c_str() + at + server.size()) - 5900;
    // What came after the monitor's echo of the command, without its terminal sequences
    // (ESC [ ... letter) and other control characters.
    const std::string text = reply.value_or("(no answer from the monitor)");
    // The last echo is used, and 8 is the length of "info vnc". If there is no echo the whole text
    // is kept.
    const size_t echo = text.rfind("info vnc");
    bool in_sequence = false;
    answer.clear();
    for (char c : text.substr(echo == std::string::npos ? 0 : echo + 8)) {
        // In ESC [ K the escape starts a sequence, "[" is not a letter and keeps it going, and K
        // ends it; all three are dropped. Newlines become spaces, so the answer is one line.
        if (c == '\x1b')
            in_sequence = true;
        else if (in_sequence)
            in_sequence = !isalpha(static_cast<unsigned char>(c));
        else if (c == '\n' || (c >= ' ' && c < 127))
            answer += c == '\n' ? ' ' : c;
    }
    return -1;
}

std::string machine::qemu_log() const {
    std::istringstream lines(read_file(work_ + "/qemu.log"));
    std::string text;
    // Lines are joined with "; " and empty ones skipped, so the log fits in a one-line error
    // message.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) text += (text.empty() ? "" : "; ") + line;
    return text.empty() ? "(QEMU printed nothing)" : text;
}

std::string machine::serial() const {
    return read_file(serial_);
}

std::vector<std::string> machine::serial_lines(const std::string &prefix) const {
    std::vector<std::string> lines;
    // Only whole lines: the guest may be in the middle of writing the last one.
    std::string log = serial();
    // "one\ntwo" becomes "one\n", and a log without a newline becomes empty.
    log.erase(log.rfind('\n') == std::string::npos ? 0 : log.rfind('\n') + 1);
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        // Serial consoles end lines with a carriage return and a newline; the first would
        // otherwise stay at the end of the result.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind(prefix, 0) == 0) lines.push_back(line.substr(prefix.size()));
    }
    return lines;
}

// `ready` gets the whole log on each try, not just what is new. With a timeout of 0 it is not
// asked at all.
bool machine::wait_for(const std::function<bool(const std::string &)> &ready, int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready(serial())) return true;
        // The guest may have printed its last words between the read above and its exit, so the
        // log is read once more before giving up.
        if (!running()) return ready(serial());
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

std::optional<screen_image> machine::screenshot(std::string &error) const {
    return vm::screenshot(monitor_, work_, error);
}

// The agent reads "ID COMMAND" lines and ends each answer with "fbcanvas-agent ID status N".
// Until it has said anything, it may not be listening yet, so it is probed with "true" (which
// is safe to repeat) every 2 s; the command itself is sent once.
std::optional<command_result> machine::run(const std::string &command, int timeout_ms,
                                           std::string &error) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    // Returns the text that will begin the answer's last line, or an empty string if the write
    // failed. The space after the id keeps command 1 from matching the answer to command 12.
    auto send = [&](const std::string &line) {
        std::string id = std::to_string(++commands_);
        std::string text = id + " " + line + "\n";
        if (write(agent_, text.data(), text.size()) != ssize_t(text.size())) return std::string();
        return "fbcanvas-agent " + id + " status ";
    };
    std::string marker;
    auto probe = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        if (!running()) {
            error = "the machine stopped while running \"" + command + "\"";
            return std::nullopt;
        }
        // The connection is kept between calls, so this runs for the first command and after a
        // failed one. On a new connection nothing is known of the agent, so its state and the
        // unread text are reset.
        if (agent_ < 0) {
            agent_ = connect_monitor(agent_path_);
            agent_read_.clear();
            agent_alive_ = false;
            marker.clear();
            if (agent_ < 0) {
                std::this_thread::sleep_for(100ms);
                continue;
            }
        }
        // A first answer shows that the agent is listening, and what came before the command is
        // thrown away. Whole answer lines of later probes are dropped when the output is put
        // together.
        if (!agent_alive_ && agent_read_.find("fbcanvas-agent ") != std::string::npos) {
            agent_alive_ = true;
            agent_read_.clear();
        }
        // An empty marker means the command has not been sent yet; filling it in is what keeps it
        // from being sent twice.
        if (agent_alive_ && marker.empty()) {
            marker = send(command);
            if (marker.empty()) break;
        } else if (!agent_alive_ && std::chrono::steady_clock::now() >= probe) {
            send("true");
            probe = std::chrono::steady_clock::now() + 2s;
        }
        pollfd p{agent_, POLLIN, 0};
        // Waiting at most 100 ms lets the loop notice a stopped machine, a due probe or the
        // deadline while the guest is silent.
        if (poll(&p, 1, 100) > 0) {
            char buffer[4096];
            ssize_t n = read(agent_, buffer, sizeof buffer);
            if (n <= 0) break;
            agent_read_.append(buffer, size_t(n));
        }
        size_t at = marker.empty() ? std::string::npos : agent_read_.find(marker);
        // The newline must have arrived too, or a status of 127 could be read as 1 when the text
        // is cut there.
        size_t end = at == std::string::npos ? at : agent_read_.find('\n', at);
        if (end == std::string::npos) continue;
        command_result result{"", atoi(agent_read_.c_str() + at + marker.size())};
        // The output is what stands before the marker. If the command's last line had no newline,
        // the marker follows it directly, and the loop adds one: "abc" is returned as "abc\n".
        std::istringstream lines(agent_read_.substr(0, at));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("fbcanvas-agent ", 0) != 0) result.output += line + "\n";
        // Text after the answer's line stays in the buffer for the next call.
        agent_read_.erase(0, end + 1);
        return result;
    }
    error =
        "the guest did not answer \"" + command + "\" within " + std::to_string(timeout_ms) + " ms";
    // Dropping the connection makes the next call connect and probe again, so what is left in the
    // buffer from this command is not taken for its answer.
    if (agent_ >= 0) close(agent_);
    agent_ = -1;
    return std::nullopt;
}

void machine::stop() {
    if (agent_ >= 0) close(agent_);
    agent_ = -1;
    // QEMU is asked to quit first and has 100 * 30 ms = 3 s to go before it is killed. The waitpid
    // after the kill has no WNOHANG, so the process is gone before its folder is removed.
    if (running()) monitor_command(monitor_, "quit\n");
    for (int i = 0; i < 100 && running(); ++i)
        std::this_thread::sleep_for(30ms);
    if (running()) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    relay_.close();
    // Clearing the flag keeps a second stop() from deleting the folder again.
    if (owns_work_) {
        remove_folder(work_);
        owns_work_ = false;
    }
}

} // namespace vm
