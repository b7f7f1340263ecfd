// The canvas in a browser: tools/vm-canvas --web, watched by a headless Chromium. Fills sent to
// the canvas show on its page without reloading it; the page is served on loopback only; Ctrl-C
// leaves nothing running and nothing listening; two canvases run side by side, each on its page.
#include "browser.h"
#include "local_ports.h"
#include "run_process.h"
#include "test_files.h"
#include "until_exact.h"
#include "vm_state.h"

#include <arpa/inet.h>
#include <array>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <netinet/in.h>
#include <set>
#include <sstream>
#include <stb_image.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>

namespace {

using namespace std::chrono_literals;
using colour = std::array<uint8_t, 3>;

// Two colours that no part of the page's own interface uses, each exact in 3-3-2 bits.
constexpr colour magenta{0xE0, 0x20, 0x80};
constexpr colour green{0x20, 0xC0, 0x40};
constexpr unsigned canvas_width = 640, canvas_height = 480;
constexpr unsigned window_width = 800, window_height = 600;

// Processes whose command line holds `mark`, or whose process group is one of `groups`.
std::vector<std::string> processes(const std::vector<std::string> &marks,
                                   const std::set<pid_t> &groups = {}) {
    std::vector<std::string> found;
    DIR *proc = opendir("/proc");
    while (dirent *e = readdir(proc)) {
        const pid_t pid = pid_t(atoi(e->d_name));
        if (pid <= 0 || pid == getpid()) continue;
        const std::string folder = std::string("/proc/") + e->d_name;
        std::ifstream cmdline(folder + "/cmdline");
        std::string text((std::istreambuf_iterator<char>(cmdline)), {});
        for (char &c : text)
            if (c == '\0') c = ' ';
        std::ifstream stat(folder + "/stat");
        std::string stat_text((std::istreambuf_iterator<char>(stat)), {});
        pid_t group = -1;
        size_t close_paren = stat_text.rfind(')');
        if (close_paren != std::string::npos) {
            std::istringstream fields(stat_text.substr(close_paren + 2));
            std::string state;
            pid_t parent;
            fields >> state >> parent >> group;
        }
        bool hit = groups.count(group) > 0;
        for (const std::string &mark : marks)
            hit = hit || text.find(mark) != std::string::npos;
        if (hit) found.push_back(std::to_string(pid) + " " + text);
    }
    closedir(proc);
    return found;
}

// tools/vm-canvas --web as a person starts it from a terminal: in a process group of its own,
// so that Ctrl-C reaches the whole group.
struct canvas {
    uint16_t port = 0, web = 0, vnc = 0;
    pid_t pid = -1;
    int out = -1;
    std::string report;

    std::string page; // the page's address as the report gives it, with its token
    std::string token;

    std::string url() const { return page; }

    // Starts on ports of its own and reads its report.
    void start_on_free_ports() {
        port = free_port(SOCK_DGRAM);
        web = free_port(SOCK_STREAM);
        ASSERT_NE(port, 0);
        ASSERT_NE(web, 0);
        start();
        wait_until_ready();
    }

    void start() {
        int pipe_fds[2];
        ASSERT_EQ(pipe(pipe_fds), 0);
        pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            dup2(pipe_fds[1], 1);
            close(pipe_fds[0]);
            setenv("FBCANVAS_BUILD", FBCANVAS_BUILD_DIR, 1);
            setenv("FBCANVAS_SKIP_BUILD", "1", 1);
            const std::string p = std::to_string(port), w = std::to_string(web);
            const std::string size =
                std::to_string(canvas_width) + "x" + std::to_string(canvas_height);
            execl(VM_CANVAS, VM_CANVAS, "--web", w.c_str(), "--size", size.c_str(), "--port",
                  p.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        setpgid(pid, pid);
        close(pipe_fds[1]);
        out = pipe_fds[0];
    }

    // Reads the report up to "Stop it:", and the VNC port it names.
    void wait_until_ready() {
        auto deadline = std::chrono::steady_clock::now() + 200s;
        while (report.find("Stop it:") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd f{out, POLLIN, 0};
            if (poll(&f, 1, 500) > 0) {
                char buffer[1024];
                ssize_t n = read(out, buffer, sizeof buffer);
                if (n <= 0) break;
                report.append(buffer, size_t(n));
            }
        }
        ASSERT_NE(report.find("Stop it:"), std::string::npos) << report;
        const std::string viewer = "a VNC viewer on 127.0.0.1:";
        size_t at = report.find(viewer);
        ASSERT_NE(at, std::string::npos) << report;
        vnc = uint16_t(atoi(report.c_str() + at + viewer.size()));
        ASSERT_GE(vnc, 5900) << report;
        const std::string watch = "Watch it:  ", own = "http://127.0.0.1:" + std::to_string(web);
        at = report.find(watch + own + "/?token=");
        ASSERT_NE(at, std::string::npos) << report;
        page = report.substr(at + watch.size(),
                             report.find(' ', at + watch.size()) - at - watch.size());
        token = page.substr(page.find("token=") + 6);
        ASSERT_EQ(token.size(), 64u) << report;
    }

    // Paints the whole canvas in `c`.
    void fill(const colour &c) const {
        char fill[32];
        snprintf(fill, sizeof fill, "%ux%u:%02X%02X%02X", canvas_width, canvas_height, c[0], c[1],
                 c[2]);
        process_outcome sent =
            run_process({FBCANVAS_SEND, "--host", "127.0.0.1", "--port", std::to_string(port),
                         "--rate", "2000", "--quiet", "--fill", fill});
        EXPECT_EQ(sent.status, 0) << sent.err;
    }

    // Ctrl-C on the terminal: SIGINT to the whole process group. Returns the exit status.
    int interrupt() {
        kill(-pid, SIGINT);
        int status = -1;
        for (int i = 0; i < 300 && waitpid(pid, &status, WNOHANG) == 0; ++i)
            std::this_thread::sleep_for(100ms);
        if (waitpid(pid, &status, WNOHANG) == 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "tools/vm-canvas did not stop on Ctrl-C";
        }
        if (out >= 0) close(out);
        out = -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // What only this canvas's own processes have on their command lines: QEMU and websockify
    // name files in its state folder, websockify its port.
    std::vector<std::string> marks() const {
        return {canvas_state_folder(port) + "/", "127.0.0.1:" + std::to_string(web)};
    }

    ~canvas() {
        if (pid > 0) {
            kill(-pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0) close(out);
    }
};

// The page's pixels inside `page_area`, compared with the fill: the canvas, scaled to the window,
// covers it all, and noVNC's side bar (at the left edge) and its notices (along the top) stay
// outside it. A uniform fill scales to exactly its own colour.
constexpr rectangle page_area{80, 40, window_width - 80, window_height - 40};

std::optional<comparison> compare_page(const std::string &png, const colour &fill,
                                       std::string &failure) {
    int w = 0, h = 0, channels = 0;
    uint8_t *rgb = stbi_load_from_memory(reinterpret_cast<const stbi_uc *>(png.data()),
                                         int(png.size()), &w, &h, &channels, 3);
    if (!rgb || unsigned(w) != window_width || unsigned(h) != window_height) {
        failure = "page screenshot of " + std::to_string(w) + "x" + std::to_string(h);
        if (rgb) stbi_image_free(rgb);
        return std::nullopt;
    }
    comparison c = compare(
        {window_width, window_height, rgb}, [&](unsigned, unsigned) { return fill; }, page_area);
    stbi_image_free(rgb);
    return c;
}

std::string hex(const colour &c) {
    char text[8];
    snprintf(text, sizeof text, "%02X%02X%02X", c[0], c[1], c[2]);
    return text;
}

// Fills the canvas and looks at its page until the page shows the fill exactly, sending the fill
// again while it does not (datagrams into the VM can be lost on a loaded machine). The last
// screenshot of the page is kept in `saved_as`.
void expect_page_shows(browser &b, const std::string &session, const canvas &c, const colour &fill,
                       const std::string &saved_as) {
    std::string png, failure;
    auto look = [&]() -> std::optional<comparison> {
        auto shot = b.screenshot(session);
        if (!shot) {
            failure = b.last_error;
            return std::nullopt;
        }
        png = *shot;
        return compare_page(png, fill, failure);
    };
    resend_outcome outcome = send_until_exact([&] { c.fill(fill); }, look, 150s);
    std::ofstream(saved_as, std::ios::binary) << png;
    EXPECT_TRUE(outcome.exact()) << "page of " << c.url() << " filled with " << hex(fill) << ": "
                                 << outcome.describe() << " " << failure << "; page in "
                                 << saved_as;
}

bool value_is(const std::optional<std::string> &reply, const std::string &json_value) {
    return reply && reply->find("\"value\":" + json_value) != std::string::npos;
}

void expect_only_loopback(const canvas &c) {
    EXPECT_FALSE(bound_addresses("/proc/net/tcp", c.web).empty())
        << "nothing listens on " << c.url();
    for (const std::string &address : bound_addresses("/proc/net/tcp", c.web))
        EXPECT_EQ(address, "0100007F") << "web port " << c.web << " bound beyond loopback";
    EXPECT_TRUE(bound_addresses("/proc/net/tcp6", c.web).empty())
        << "web port " << c.web << " on IPv6";
    for (const std::string &address : bound_addresses("/proc/net/tcp", c.vnc))
        EXPECT_EQ(address, "0100007F") << "VNC port " << c.vnc << " bound beyond loopback";
    EXPECT_TRUE(bound_addresses("/proc/net/tcp6", c.vnc).empty())
        << "VNC port " << c.vnc << " on IPv6";
}

// The process groups of everything the canvas runs (itself, QEMU, websockify and the processes
// websockify forks per connection), while it runs.
std::set<pid_t> groups_of(const canvas &c) {
    std::set<pid_t> groups{c.pid};
    for (const std::string &mark : c.marks()) {
        const std::vector<std::string> found = processes({mark});
        EXPECT_FALSE(found.empty()) << "no process with '" << mark << "' runs";
        for (const std::string &line : found)
            groups.insert(getpgid(pid_t(atoi(line.c_str()))));
    }
    return groups;
}

void expect_nothing_left(const canvas &c, const std::set<pid_t> &groups) {
    // A process killed a moment ago may still be on its way out.
    std::vector<std::string> left = processes(c.marks(), groups);
    for (int i = 0; i < 50 && !left.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        left = processes(c.marks(), groups);
    }
    for (const std::string &process : left)
        ADD_FAILURE() << "still running: " << process;
    for (uint16_t port : {c.web, c.vnc}) {
        EXPECT_TRUE(bound_addresses("/proc/net/tcp", port).empty())
            << "port " << port << " listens";
        EXPECT_TRUE(bound_addresses("/proc/net/tcp6", port).empty())
            << "port " << port << " listens";
    }
}

std::string work_file(const std::string &name) {
    mkdir(VM_WEB_WORK, 0755);
    return std::string(VM_WEB_WORK) + "/" + name;
}

TEST(vm_web, page_shows_fills_live_on_loopback_and_ctrl_c_leaves_nothing) {
    canvas c;
    ASSERT_NO_FATAL_FAILURE(c.start_on_free_ports());
    EXPECT_NE(c.report.find("Watch it:  " + c.url()), std::string::npos) << c.report;
    expect_only_loopback(c);

    std::string error;
    browser b(window_width, window_height, error);
    ASSERT_TRUE(b.started() && error.empty()) << error;
    auto page = b.open_page(c.url());
    ASSERT_TRUE(page) << b.last_error;
    expect_page_shows(b, *page, c, magenta, work_file("web-page-first-fill.png"));

    // The page at / handed noVNC its settings and the WebSocket's path with the token; a mark set
    // in the page now survives only if the second fill arrives without a reload.
    auto href = b.evaluate(*page, "location.pathname + location.search");
    EXPECT_TRUE(value_is(href, "\"/vnc.html?autoconnect=true&resize=scale&view_only=true"
                               "&path=websockify%3Ftoken%3D" +
                                   c.token + "\""))
        << (href ? *href : b.last_error);
    EXPECT_TRUE(value_is(b.evaluate(*page, "window.still_the_same_page = 17"), "17"));
    expect_page_shows(b, *page, c, green, work_file("web-page-second-fill.png"));
    EXPECT_TRUE(value_is(b.evaluate(*page, "window.still_the_same_page"), "17"))
        << "the page was reloaded";

    // Ctrl-C with the page still connected: websockify has a process for the connection.
    const std::set<pid_t> groups = groups_of(c);
    EXPECT_EQ(c.interrupt(), 0);
    expect_nothing_left(c, groups);
    b.close_browser();
}

TEST(vm_web, two_canvases_run_side_by_side_each_on_its_own_page) {
    canvas one, two;
    one.port = free_port(SOCK_DGRAM);
    two.port = free_port(SOCK_DGRAM, {one.port});
    one.web = free_port(SOCK_STREAM);
    two.web = free_port(SOCK_STREAM, {one.web});
    ASSERT_TRUE(one.port && two.port && one.web && two.web);
    // The second starts once the first holds its VNC display, so that it picks the next one.
    one.start();
    for (int i = 0; i < 200 && bound_addresses("/proc/net/tcp", one.web).empty(); ++i)
        std::this_thread::sleep_for(100ms);
    two.start();
    ASSERT_NO_FATAL_FAILURE(one.wait_until_ready());
    ASSERT_NO_FATAL_FAILURE(two.wait_until_ready());
    EXPECT_NE(one.vnc, two.vnc);
    expect_only_loopback(one);
    expect_only_loopback(two);

    std::string error;
    browser b(window_width, window_height, error);
    ASSERT_TRUE(b.started() && error.empty()) << error;
    auto page_one = b.open_page(one.url());
    auto page_two = b.open_page(two.url());
    ASSERT_TRUE(page_one && page_two) << b.last_error;
    expect_page_shows(b, *page_one, one, magenta, work_file("web-page-one.png"));
    expect_page_shows(b, *page_two, two, green, work_file("web-page-two.png"));
    // The first page still shows its own canvas, not the second one's.
    auto shot = b.screenshot(*page_one);
    ASSERT_TRUE(shot) << b.last_error;
    std::string failure;
    auto still = compare_page(*shot, magenta, failure);
    ASSERT_TRUE(still) << failure;
    EXPECT_TRUE(still->exact()) << still->wrong << " pixels wrong on the first page, the first "
                                << still->first;

    const std::set<pid_t> groups_one = groups_of(one), groups_two = groups_of(two);
    EXPECT_EQ(one.interrupt(), 0);
    EXPECT_EQ(two.interrupt(), 0);
    expect_nothing_left(one, groups_one);
    expect_nothing_left(two, groups_two);
    b.close_browser();
}

// What a WebSocket upgrade to the page's port at `path` with `origin` (none when empty) brought
// back, read until the connection closed, "RFB" came, or 10 s passed.
std::string upgrade_reply(uint16_t web, const std::string &path, const std::string &origin) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(web);
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(s);
        return "cannot connect";
    }
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(web) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: binary\r\n";
    if (!origin.empty()) request += "Origin: " + origin + "\r\n";
    request += "\r\n";
    std::string reply;
    if (write(s, request.data(), request.size()) == ssize_t(request.size()))
        read_until(s, reply, "RFB", 10000);
    close(s);
    return reply;
}

// What the user nobody reaches of a running canvas: its VNC socket, its VNC password, and what
// its VNC server on TCP asks for (the security types it offers, as numbers).
const char *nobody_probe = R"(
import socket, sys
said = []
try:
    u = socket.socket(socket.AF_UNIX)
    u.connect(sys.argv[1])
    said.append("socket:" + u.recv(12).decode().strip())
except OSError as e:
    said.append("socket:" + type(e).__name__)
try:
    open(sys.argv[2]).read()
    said.append("password:read")
except OSError as e:
    said.append("password:" + type(e).__name__)
t = socket.create_connection(("127.0.0.1", int(sys.argv[3])), timeout=10)
version = t.recv(12)
t.sendall(version)
count = t.recv(1)[0]
said.append("tcp:" + ",".join(str(b) for b in t.recv(count)))
print(" ".join(said))
)";

// The user nobody, at the page's port with the page's own Origin but without the token: what
// the upgrade brings back (its status line, and whether RFB came), and whether the token's file
// can be read.
const char *nobody_upgrade = R"(
import socket, sys
port, origin, path, token_file = sys.argv[1:5]
s = socket.create_connection(("127.0.0.1", int(port)), timeout=10)
s.sendall(("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nUpgrade: websocket\r\n"
           "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
           "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: binary\r\nOrigin: " + origin +
           "\r\n\r\n").encode())
reply = b""
while b"RFB" not in reply:
    try:
        part = s.recv(4096)
    except OSError:
        break
    if not part:
        break
    reply += part
said = [reply.split(b"\r\n")[0].decode() or "nothing", "RFB" if b"RFB" in reply else "no RFB"]
try:
    open(token_file).read()
    said.append("token:read")
except OSError as e:
    said.append("token:" + type(e).__name__)
print(" / ".join(said))
)";

TEST(vm_web, only_the_page_s_token_origin_and_user_reach_the_canvas) {
    canvas c;
    ASSERT_NO_FATAL_FAILURE(c.start_on_free_ports());
    const std::string own = "http://127.0.0.1:" + std::to_string(c.web);
    const std::string by_name = "http://localhost:" + std::to_string(c.web);
    const std::string with_token = "/websockify?token=" + c.token;
    std::string wrong = c.token;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    struct upgrade_row {
        std::string path, origin;
        bool accepted;
    };
    for (const upgrade_row &row :
         {upgrade_row{with_token, own, true}, upgrade_row{with_token, by_name, true},
          upgrade_row{"/websockify", own, false}, upgrade_row{"/websockify?token=", own, false},
          upgrade_row{"/websockify?token=" + wrong, own, false},
          upgrade_row{"/websockify?token=" + c.token.substr(0, 32), own, false},
          upgrade_row{"/websockify?token=" + c.token + "0", own, false},
          upgrade_row{with_token, "http://attacker.example", false},
          upgrade_row{with_token, "null", false}, upgrade_row{with_token, "", false},
          upgrade_row{with_token, "https://127.0.0.1:" + std::to_string(c.web), false},
          upgrade_row{with_token, own + ".attacker.example", false},
          upgrade_row{with_token, "http://127.0.0.1:" + std::to_string(c.web + 1), false}}) {
        const std::string reply = upgrade_reply(c.web, row.path, row.origin);
        const std::string status = reply.substr(0, reply.find('\r'));
        const std::string what = "'" + row.path + "' from '" + row.origin + "': ";
        if (row.accepted) {
            EXPECT_EQ(status, "HTTP/1.1 101 Switching Protocols") << what << reply;
            EXPECT_NE(reply.find("RFB 003.008"), std::string::npos) << what << reply;
        } else {
            EXPECT_NE(status.find(" 403 "), std::string::npos) << what << reply;
            EXPECT_EQ(reply.find("RFB"), std::string::npos) << what << reply;
        }
    }

    // Another local user reaches neither the VNC socket nor the password, and the VNC server on
    // TCP asks for the password (VNC authentication, 2) and nothing else; this user's socket
    // answers without one (1).
    const std::string state = canvas_state_folder(c.port);
    if (getuid() == 0) {
        process_outcome nobody = run_process(as_nobody(
            nobody_probe, {state + "/vnc.sock", state + "/vnc-password", std::to_string(c.vnc)}));
        EXPECT_EQ(nobody.out, "socket:PermissionError password:PermissionError tcp:2\n")
            << nobody.err;
    }
    // ... nor, with the page's own Origin, the bridge without the token, nor the token itself.
    if (getuid() == 0) {
        process_outcome nobody = run_process(as_nobody(
            nobody_upgrade, {std::to_string(c.web), own, "/websockify", state + "/web-token"}));
        EXPECT_EQ(nobody.out, "HTTP/1.1 403 Forbidden / no RFB / token:PermissionError\n")
            << nobody.err;
    }
    struct stat token_stat {};
    EXPECT_EQ(stat((state + "/web-token").c_str(), &token_stat), 0);
    EXPECT_EQ(token_stat.st_mode & 0777, 0600u);
    process_outcome owner =
        run_process({"/usr/bin/python3", "-c", nobody_probe, state + "/vnc.sock", "/nonexistent",
                     std::to_string(c.vnc)});
    EXPECT_EQ(owner.out, "socket:RFB 003.008 password:FileNotFoundError tcp:2\n") << owner.err;
    std::ifstream password_file(state + "/vnc-password");
    std::string password((std::istreambuf_iterator<char>(password_file)), {});
    EXPECT_EQ(password.size(), 8u) << password;
    struct stat st {};
    EXPECT_EQ(stat((state + "/vnc-password").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::set<pid_t> groups = groups_of(c);
    EXPECT_EQ(c.interrupt(), 0);
    expect_nothing_left(c, groups);
    EXPECT_EQ(folder_listing(state), state + " missing\n") << "the state folder was left";
}

// Refused before any VM boots, with the reason.
struct refusal_row {
    const char *name;
    std::vector<std::string> args;
    int status;
    const char *message;
};

void PrintTo(const refusal_row &row, std::ostream *os) {
    *os << row.name;
}

// A port that a listener of the test holds.
uint16_t taken_port = 0;

class vm_web_refusal : public testing::TestWithParam<refusal_row> {
  protected:
    static void SetUpTestSuite() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof a;
        bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listener, 1);
        getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length);
        taken_port = ntohs(a.sin_port);
    }
    static void TearDownTestSuite() { close(listener); }
    static inline int listener = -1;
};

TEST_P(vm_web_refusal, says_why) {
    const std::string state = test_file("vm_web_refused");
    std::vector<std::string> argv = {FBCANVAS_VM,    "run",     "--image",
                                     "/nonexistent", "--state", state};
    for (std::string arg : GetParam().args) {
        if (arg == "TAKEN") arg = std::to_string(taken_port);
        argv.push_back(arg);
    }
    process_outcome o = run_process(argv);
    EXPECT_EQ(o.status, GetParam().status) << o.err;
    std::string message = GetParam().message;
    if (size_t at = message.find("TAKEN"); at != std::string::npos)
        message.replace(at, 5, std::to_string(taken_port));
    EXPECT_NE(o.err.find(message), std::string::npos) << "expected '" << message << "' in\n"
                                                      << o.err;
}

INSTANTIATE_TEST_SUITE_P(
    rows, vm_web_refusal,
    testing::Values(
        refusal_row{"port_zero", {"--web", "0"}, 2, "--web wants a number from 1 to 65535"},
        refusal_row{"port_too_big", {"--web", "65536"}, 2, "--web wants a number from 1 to 65535"},
        refusal_row{"port_not_a_number", {"--web", "http"}, 2, "not 'http'"},
        refusal_row{"port_without_value", {"--web"}, 2, "--web wants a value"},
        refusal_row{"port_in_use",
                    {"--web", "TAKEN"},
                    1,
                    "127.0.0.1 port TAKEN is in use: choose another --web port"},
        refusal_row{
            "novnc_missing",
            {"--web", "18299", "--novnc", "/nonexistent/novnc"},
            1,
            "noVNC is missing (no /nonexistent/novnc/vnc.html): run tools/install-deps vm"}),
    [](const testing::TestParamInfo<refusal_row> &info) { return std::string(info.param.name); });

} // namespace
