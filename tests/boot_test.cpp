// The Debian package on a booted Debian 12 with systemd as PID 1 (vm/build-debian), in QEMU with
// the bochs DRM framebuffer: installed with apt, enabled, and then checked across boots, with
// screenshots and the journal. The steps run in order on one guest disk (a copy-on-write overlay
// of the cached root), so this binary is one test for ctest; screenshots land in
// build/boot-tests/ (build/boot-tests-arm64/). Built with FBCANVAS_BOOT_ARM64=1 it boots the arm64
// package on QEMU's arm64 board (virt, bochs-display, Debian's arm64 kernel).
#include "machine.h"
#include "until_exact.h"
#include "wire.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

const std::string image_dir = FBCANVAS_BOOT_IMAGE;
const std::string work_dir = FBCANVAS_BOOT_WORK;
const unsigned width = 640, height = 480;
// Booted like a stock console: getty on tty1, the kernel console on the framebuffer as well as
// on the serial port, the cursor on.
#if FBCANVAS_BOOT_ARM64
const std::string kernel_args = "console=ttyAMA0 console=tty0 root=/dev/vda rw quiet video=640x480 "
                                "net.ifnames=0 fbcanvas.agent=hvc0";
#else
const std::string kernel_args =
    "console=ttyS0 console=tty0 root=/dev/vda rw quiet video=640x480 net.ifnames=0";
#endif

struct colour {
    uint8_t red, green, blue;
};

std::unique_ptr<vm::machine> guest;
int sock = -1;

// The steps build on each other: once one has failed, the rest would only fail after it.
bool broken = false;
#define REQUIRE_GUEST()                                                                            \
    do {                                                                                           \
        if (broken || !guest) FAIL() << "an earlier step failed";                                  \
        broken = true;                                                                             \
    } while (0)
#define STEP_DONE() (broken = ::testing::Test::HasFailure())

std::string run(const std::string &command, int expected_status = 0, int timeout_ms = 60000) {
    std::string error;
    auto result = guest->run(command, timeout_ms, error);
    EXPECT_TRUE(result) << error;
    if (!result) return "";
    EXPECT_EQ(result->status, expected_status) << "guest: " << command << "\n" << result->output;
    return result->output;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

// Polls `command` until its output (trimmed) is `wanted`, or `seconds` pass.
bool wait_output(const std::string &command, const std::string &wanted, int seconds) {
    auto deadline = clock_type::now() + std::chrono::seconds(seconds);
    while (clock_type::now() < deadline) {
        std::string error;
        auto result = guest->run(command, 30000, error);
        if (result && trimmed(result->output) == wanted) return true;
        std::this_thread::sleep_for(1s);
    }
    return false;
}

bool boot(const std::string &extra_args, std::string &error) {
    if (guest) guest->stop();
    guest = std::make_unique<vm::machine>();
    vm::boot_options options;
    options.image_dir = image_dir;
    options.work_dir = work_dir;
    options.kernel_args = kernel_args + (extra_args.empty() ? "" : " " + extra_args);
    options.disks = {work_dir + "/root.qcow2", image_dir + "/package.img"};
    options.agent = true;
    options.memory_mb = 1024; // a small console's memory
#if FBCANVAS_BOOT_ARM64
    options.mode = vm::arm64_modes[0]; // bochs-display
#endif
    if (!guest->start(options, error)) return false;
    if (sock < 0) sock = socket(AF_INET, SOCK_DGRAM, 0);
    // Booting systemd under TCG on a loaded machine: generous.
    auto result = guest->run("true", 240000, error);
    if (!result) error += "\nserial log:\n" + guest->serial();
    return bool(result);
}

void power_off() {
    std::string error;
    guest->run("systemctl poweroff", 5000, error); // may not answer: the guest goes down
    for (int i = 0; i < 1200 && guest->running(); ++i)
        std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(guest->running()) << "the guest did not power off";
    guest->stop();
}

std::optional<vm::screen_image> screenshot(const std::string &name) {
    std::string error;
    auto image = guest->screenshot(error);
    EXPECT_TRUE(image) << error;
    if (image && !name.empty()) vm::write_png(*image, work_dir + "/" + name + ".png");
    return image;
}

// Looks at the screen until `shows` holds or `limit` passes, for what the guest draws in its own
// time (later on a loaded machine); saves the last look as NAME.png.
std::optional<vm::screen_image>
screenshot_when(const std::function<bool(const vm::screen_image &)> &shows, const std::string &name,
                std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::optional<vm::screen_image> image;
    for (auto end = clock_type::now() + limit; clock_type::now() < end;) {
        image = screenshot("");
        if (!image || shows(*image)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    if (image) vm::write_png(*image, work_dir + "/" + name + ".png");
    return image;
}

comparison compare_fill(const vm::screen_image &image, colour c) {
    return compare({image.width, image.height, image.rgb.data()}, [&](unsigned, unsigned) {
        return std::array<uint8_t, 3>{c.red, c.green, c.blue};
    });
}

size_t pixels_of(const vm::screen_image &image, colour c) {
    return size_t(image.width) * image.height - compare_fill(image, c).wrong;
}

size_t differing(const vm::screen_image &a, const vm::screen_image &b) {
    if (a.width != b.width || a.height != b.height) return size_t(a.width) * a.height;
    size_t n = 0;
    for (size_t i = 0; i < a.rgb.size(); i += 3)
        n += a.rgb[i] != b.rgb[i] || a.rgb[i + 1] != b.rgb[i + 1] || a.rgb[i + 2] != b.rgb[i + 2];
    return n;
}

// The whole screen in colour `c`, as type-2 datagrams paced at 4000 per second.
void send_fill(colour c) {
    static std::vector<wire::pixel> pixels(width * height);
    for (unsigned y = 0; y < height; ++y)
        for (unsigned x = 0; x < width; ++x)
            pixels[y * width + x] = {uint16_t(x), uint16_t(y), c.red, c.green, c.blue, 255};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(guest->port());
    auto next = clock_type::now();
    for (const auto &d : wire::encode(pixels, 2)) {
        sendto(sock, d.data(), d.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        next += 250us;
        std::this_thread::sleep_until(next);
    }
}

// Sends the fill again until the screen shows it whole (the guest may drop datagrams), or the
// deadline passes; then the screen is expected to be exactly `c`.
void expect_fill_appears(colour c, const std::string &name) {
    resend_outcome outcome = send_until_exact([&] { send_fill(c); },
                                              [&]() -> std::optional<comparison> {
                                                  auto image = screenshot("");
                                                  if (!image) return std::nullopt;
                                                  return compare_fill(*image, c);
                                              });
    screenshot(name);
    EXPECT_TRUE(outcome.exact()) << "the fill did not appear whole: " << outcome.describe();
}

// Shows which console the helper released (found by its name; the number is the kernel's).
void print_released(const std::string &journal) {
    size_t at = journal.find("fbcanvas-console: released");
    if (at != std::string::npos)
        printf("  %s\n", journal.substr(at, journal.find('\n', at) - at).c_str());
}

std::string main_pid() {
    return trimmed(run("systemctl show -p MainPID --value fbcanvas"));
}

bool wait_active() {
    return wait_output("systemctl is-active fbcanvas", "active", 60);
}

TEST(DebianBoot, InstallsWithAptWithoutEnablingOrStarting) {
    broken = true; // until this step has passed
    ASSERT_EQ(system(("mkdir -p " + work_dir + " && chmod 700 " + work_dir + " && rm -f " +
                      work_dir + "/*.png && qemu-img create -q -f qcow2 -F raw -b " + image_dir +
                      "/root.img " + work_dir + "/root.qcow2")
                         .c_str()),
              0)
        << "cannot make the overlay of " << image_dir << "/root.img (qemu-img from qemu-utils)";
    std::string error;
    ASSERT_TRUE(boot("", error)) << error;
    std::string out = run("mkdir -p /mnt/package && mount -o ro /dev/vdb /mnt/package && "
                          "DEBIAN_FRONTEND=noninteractive apt-get install -y "
                          "/mnt/package/fbcanvas_*.deb 2>&1",
                          0, 240000);
    // Installed, but left to the user to enable; the console carries the server alone.
    EXPECT_EQ(trimmed(run("test -x /usr/bin/fbcanvas && ! test -e /usr/bin/fbcanvas-send && "
                          "grep -x ExecStart=/usr/bin/fbcanvas "
                          "/lib/systemd/system/fbcanvas.service")),
              "ExecStart=/usr/bin/fbcanvas");
    EXPECT_EQ(trimmed(run("systemctl is-enabled fbcanvas", 1)), "disabled") << out;
    EXPECT_EQ(trimmed(run("systemctl is-active fbcanvas", 3)), "inactive") << out;
    EXPECT_EQ(trimmed(run("systemctl show -p ActiveState --value dev-fb0.device")), "active")
        << "the udev rule did not make /dev/fb0 a systemd device";
    run("systemctl enable fbcanvas 2>&1");
    power_off();
    broken = HasFailure();
}

TEST(DebianBoot, RunningAfterBootWithItsStartUpReport) {
    REQUIRE_GUEST();
    std::string error;
    ASSERT_TRUE(boot("", error)) << error;
    ASSERT_TRUE(wait_active()) << run("systemctl status fbcanvas 2>&1; journalctl -b -u fbcanvas",
                                      3);
    // The report follows the start by a moment.
    wait_output("journalctl -b -u fbcanvas -o cat | grep -c 'Screen buffer mode is supported.'",
                "1", 30);
    std::string journal = run("journalctl -b -u fbcanvas -o cat");
    for (const std::string line :
         {"The framebuffer device was opened successfully.", "Screen info 640x480, 32bpp",
          "Screen buffer mode is supported."})
        EXPECT_NE(journal.find(line + "\n"), std::string::npos)
            << "the journal lacks \"" << line << "\":\n"
            << journal;
    EXPECT_NE(journal.find("fbcanvas-console: released vtcon"), std::string::npos) << journal;
    print_released(journal);
    STEP_DONE();
}

TEST(DebianBoot, ConsoleStaysOffTheCanvasAndComesBackAfterStop) {
    REQUIRE_GUEST();
    const colour blue{0x20, 0x60, 0xA0};
    expect_fill_appears(blue, "1-fill");
    run("echo '<2>fbcanvas boot test: a kernel message' > /dev/kmsg; "
        "echo 'fbcanvas boot test: a line written to tty1' > /dev/tty1");
    // The cursor blinks every 200 ms: screenshots over two seconds.
    for (int i = 0; i < 8; ++i) {
        std::this_thread::sleep_for(250ms);
        auto image = screenshot(i == 0 ? "2-after-kernel-message-and-tty1" : "");
        ASSERT_TRUE(image);
        comparison c = compare_fill(*image, blue);
        EXPECT_TRUE(c.exact()) << "the console drew on the canvas: " << c.wrong
                               << " pixels changed, the first " << c.first;
    }

    run("systemctl stop fbcanvas");
    auto redrawn = [&](const vm::screen_image &i) {
        return pixels_of(i, blue) < size_t(width) * height / 2;
    };
    auto before = screenshot_when(redrawn, "3-stopped");
    ASSERT_TRUE(before);
    EXPECT_TRUE(redrawn(*before)) << "the console did not redraw the screen after systemctl stop";
    run("for i in 1 2 3; do echo 'fbcanvas boot test: the console is back'; done > /dev/tty1");
    auto wrote = [&](const vm::screen_image &i) { return differing(*before, i) > 500; };
    auto after = screenshot_when(wrote, "4-console-writes-again");
    ASSERT_TRUE(after);
    EXPECT_TRUE(wrote(*after)) << "a write to tty1 drew nothing after stop";
    run("systemctl start fbcanvas");
    EXPECT_TRUE(wait_active());
    STEP_DONE();
}

// One bind() tried by the probe: over IPv6, to any address, on this protocol and port.
struct bind_case {
    std::string protocol; // "udp" or "tcp"
    unsigned port;
    std::string in_service, outside; // what bind() gives: "bound" or the system's reason
};
const std::string refused = "Operation not permitted";
const std::string no_socket = "socket: " + refused;
// Inside the service, before the server starts: UDP 5005 and nothing else (no TCP socket at all).
// Outside it, as root while the server runs: everything but the server's port, so the refusals
// are the sandbox's.
const std::vector<bind_case> bind_cases = {
    {"udp", 5005, "bound", "Address already in use"},
    {"udp", 5006, refused, "bound"},
    {"udp", 0, refused, "bound"}, // any free port
    {"tcp", 5005, no_socket, "bound"},
    {"tcp", 5006, no_socket, "bound"},
};

// Ports taken without a bind(): a listen() or a send from a socket never bound would get a free
// port from the kernel. Each is a Perl expression giving its result.
struct implicit_case {
    std::string name, perl, in_service, outside;
};
const std::vector<implicit_case> implicit_cases = {
    {"listen tcp unbound",
     "socket($s, AF_INET6, SOCK_STREAM, 0) ? (listen($s, 1) ? \"listening\" : \"$!\") : "
     "\"socket: $!\"",
     no_socket, "listening"},
    {"send udp unbound",
     "socket($s, AF_INET6, SOCK_DGRAM, 0) ? (send($s, \"x\", 0, "
     "pack_sockaddr_in6(9, IN6ADDR_LOOPBACK)) ? \"sent\" : \"$!\") : \"socket: $!\"",
     refused, "sent"},
    {"connect udp unbound",
     "socket($s, AF_INET6, SOCK_DGRAM, 0) ? (connect($s, pack_sockaddr_in6(9, "
     "IN6ADDR_LOOPBACK)) ? \"connected\" : \"$!\") : \"socket: $!\"",
     refused, "connected"},
    {"send udp from 5005",
     "socket($s, AF_INET6, SOCK_DGRAM, 0) ? (bind($s, pack_sockaddr_in6(5005, IN6ADDR_ANY)) "
     "? (send($s, \"x\", 0, pack_sockaddr_in6(9, IN6ADDR_LOOPBACK)) ? \"sent\" : \"$!\") : "
     "\"bind: $!\") : \"socket: $!\"",
     "sent", "bind: Address already in use"},
};

// A Perl script (perl-base is in every Debian system) that tries each bind of `bind_cases`, each
// of `implicit_cases`, then an IPv4 socket, one line each: "probe bind udp 5006: RESULT",
// "probe listen tcp unbound: RESULT", "probe AF_INET socket: ...".
std::string bind_probe_script() {
    std::string cases;
    for (const auto &c : bind_cases)
        cases += (cases.empty() ? "[" : ", [") + c.protocol + " => " +
                 (c.protocol == "udp" ? "SOCK_DGRAM" : "SOCK_STREAM") + ", " +
                 std::to_string(c.port) + "]";
    std::string implicit;
    for (const auto &c : implicit_cases)
        implicit += "{ my $s; print \"probe " + c.name + ": \", (" + c.perl + "), \"\\n\"; } ";
    return "use strict; use Socket qw(:DEFAULT IN6ADDR_ANY IN6ADDR_LOOPBACK "
           "pack_sockaddr_in6); for my $c (" +
           cases +
           ") { my ($name, $type, $port) = @$c; my $s; print \"probe bind $name $port: \", "
           "(socket($s, AF_INET6, $type, 0) ? (bind($s, pack_sockaddr_in6($port, "
           "IN6ADDR_ANY)) ? \"bound\" : \"$!\") : \"socket: $!\"), \"\\n\"; } " +
           implicit +
           "print \"probe AF_INET socket: \", (socket(my $s4, AF_INET, SOCK_DGRAM, 0) ? "
           "\"made\" : \"$!\"), \"\\n\";";
}

std::string expected_binds(std::string bind_case::*result, std::string implicit_case::*implicit,
                           const std::string &inet_socket) {
    std::string lines;
    for (const auto &c : bind_cases)
        lines +=
            "probe bind " + c.protocol + " " + std::to_string(c.port) + ": " + c.*result + "\n";
    for (const auto &c : implicit_cases)
        lines += "probe " + c.name + ": " + c.*implicit + "\n";
    return lines + "probe AF_INET socket: " + inet_socket + "\n";
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

TEST(DebianBoot, SandboxedAsADynamicUserWithoutCapabilities) {
    REQUIRE_GUEST();
    std::string pid = main_pid();
    std::string status = run("grep -E '^(Uid|Gid|Groups|Cap[A-Za-z]+):' /proc/" + pid + "/status");
    unsigned uid[4] = {};
    ASSERT_EQ(sscanf(status.c_str(), "Uid: %u %u %u %u", &uid[0], &uid[1], &uid[2], &uid[3]), 4)
        << status;
    for (unsigned u : uid) // systemd's range of dynamic users
        EXPECT_TRUE(u >= 61184 && u <= 65519) << "uid " << u << " is not a dynamic user:\n"
                                              << status;
    for (const char *cap : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
        EXPECT_NE(status.find(std::string(cap) + ":\t0000000000000000\n"), std::string::npos)
            << cap << " is not empty:\n"
            << status;

    // PrivateUsers=: a user namespace that maps root and the service's user only; the kernel
    // still knows its real groups (video, for /dev/fb0).
    const std::string u = std::to_string(uid[0]);
    EXPECT_EQ(run("tr -s ' ' < /proc/" + pid + "/uid_map | sed 's/^ //'"),
              "0 0 1\n" + u + " " + u + " 1\n");
    std::string video = trimmed(run("getent group video | cut -d: -f3"));
    std::string groups = run("sed -n 's/^Groups://p' /proc/" + pid + "/status | tr '\\t' ' '");
    EXPECT_NE((groups + " ").find(" " + video + " "), std::string::npos)
        << "not in the video group (" << video << "): Groups:" << groups;
    // PrivateIPC=: an IPC namespace of its own.
    EXPECT_NE(run("readlink /proc/" + pid + "/ns/ipc"), run("readlink /proc/1/ns/ipc"));
    // PrivateMounts=: a mount made in the service's namespace stays there.
    run("nsenter -t " + pid + " -m mount -t tmpfs fbcanvas-probe /mnt");
    EXPECT_EQ(trimmed(run("grep -c fbcanvas-probe /proc/" + pid + "/mountinfo")), "1");
    EXPECT_EQ(trimmed(run("grep -c fbcanvas-probe /proc/1/mountinfo", 1)), "0")
        << "a mount in the service reached the system";
    run("nsenter -t " + pid + " -m umount /mnt");

    // What the service itself may open and bind: probes run as part of it, under the same
    // sandbox and in its control group (a drop-in adds them to the unit; ExecStart*= without
    // "+" run exactly as the server does). The bind probe runs before the server has its
    // port, after the unit's own bind filter; the filter runs once more first, to show that a
    // second run replaces the programs of the first instead of adding to them.
    run("printf '%s\\n' '" + bind_probe_script() + "' > /run/fbcanvas-bind-probe.pl");
    EXPECT_EQ(run("perl /run/fbcanvas-bind-probe.pl"),
              expected_binds(&bind_case::outside, &implicit_case::outside, "made"))
        << "the probe, run as root outside the service";
    run("mkdir -p /run/systemd/system/fbcanvas.service.d && "
        "printf '[Service]\\n"
        "ExecStartPre=+/usr/libexec/fbcanvas/fbcanvas-bind-filter\\n"
        "ExecStartPre=/usr/bin/perl /run/fbcanvas-bind-probe.pl\\n"
        "ExecStartPost=/bin/sh -c \"for d in /dev/fb0 /dev/mem /dev/tty0 /dev/dri/card0; do if "
        "[ ! -e $$d ]; then echo probe $$d absent; elif (exec 3<>$$d) 2>/dev/null; then echo "
        "probe $$d opens; else echo probe $$d refused; fi; done\"\\n' > "
        "/run/systemd/system/fbcanvas.service.d/probe.conf && "
        "systemctl daemon-reload && systemctl restart fbcanvas");
    ASSERT_TRUE(wait_active());
    std::this_thread::sleep_for(1s);
    std::string journal = run("journalctl -b -u fbcanvas -o cat | grep -E '^(probe|fbcanvas-bind)' "
                              "| tail -" +
                              std::to_string(bind_cases.size() + implicit_cases.size() + 7));
    // PrivateDevices=: its /dev holds the framebuffer and no other device.
    EXPECT_EQ(journal,
              "fbcanvas-bind-filter: /system.slice/fbcanvas.service may bind UDP port 5005 only\n"
              "fbcanvas-bind-filter: /system.slice/fbcanvas.service may bind UDP port 5005 only "
              "(7 earlier programs detached)\n" +
                  expected_binds(&bind_case::in_service, &implicit_case::in_service,
                                 "Address family not supported by protocol") +
                  "probe /dev/fb0 opens\nprobe /dev/mem absent\nprobe /dev/tty0 absent\n"
                  "probe /dev/dri/card0 absent\n");
    // Run by hand from any other control group, the filter refuses and attaches nothing there.
    const std::string own_group = trimmed(run("sed -n 's/^0:://p' /proc/self/cgroup"));
    EXPECT_EQ(run("/usr/libexec/fbcanvas/fbcanvas-bind-filter 2>&1", 1),
              "fbcanvas-bind-filter: runs in the control group " + own_group +
                  ", not the service's (fbcanvas.service): the unit starts it (ExecStartPre=+)\n");
    run("rm /run/systemd/system/fbcanvas.service.d/probe.conf && systemctl daemon-reload && "
        "systemctl restart fbcanvas");
    EXPECT_TRUE(wait_active());

    // systemd's rating of the unit, with a reason in the unit's comments for each item it still
    // counts as exposed ("#  Name=  why").
    std::string report = run("systemd-analyze security --no-pager fbcanvas.service");
    std::string unit = run("cat /lib/systemd/system/fbcanvas.service");
    size_t at = report.find("Overall exposure level for fbcanvas.service: ");
    ASSERT_NE(at, std::string::npos) << report;
    double exposure = atof(report.c_str() + at + 45);
    printf("  systemd-analyze security: %.1f\n", exposure);
    EXPECT_LT(exposure, 1.35) << "(1.4 before the unit's last hardening)\n" << report;
    for (const auto &line : lines_of(report)) {
        if (!line.starts_with("✗ ")) continue;
        std::string name = line.substr(4, line.find('=') - 4 + 1);
        EXPECT_NE(unit.find("\n#  " + name + " "), std::string::npos)
            << "the unit does not say why " << name << " stays exposed:\n"
            << report;
    }
    STEP_DONE();
}

TEST(DebianBoot, RestartsAfterKillAndPaints) {
    REQUIRE_GUEST();
    std::string before = main_pid();
    ASSERT_NE(before, "0");
    run("kill -9 " + before);
    auto deadline = clock_type::now() + 30s;
    std::string after = before;
    while (clock_type::now() < deadline && (after == before || after == "0")) {
        std::this_thread::sleep_for(500ms);
        after = main_pid();
    }
    EXPECT_NE(after, before) << "no new main process 30 s after kill -9";
    EXPECT_TRUE(wait_active());
    expect_fill_appears({0x30, 0xA0, 0x40}, "5-after-kill");
    STEP_DONE();
}

TEST(DebianBoot, AllowlistDropIn) {
    REQUIRE_GUEST();
    const std::string dropin = "/etc/systemd/system/fbcanvas.service.d/allow.conf";
    const colour pink{0xE0, 0x40, 0x80};
    run("mkdir -p /etc/systemd/system/fbcanvas.service.d && printf "
        "'[Service]\\nIPAddressDeny=any\\n' > " +
        dropin + " && systemctl daemon-reload && systemctl restart fbcanvas");
    ASSERT_TRUE(wait_active());
    for (int i = 0; i < 3; ++i)
        send_fill(pink);
    auto denied = screenshot("6-denied");
    ASSERT_TRUE(denied);
    EXPECT_EQ(pixels_of(*denied, pink), 0u) << "a denied sender painted";

    run("printf '[Service]\\nIPAddressDeny=any\\nIPAddressAllow=10.0.2.2\\n' > " + dropin +
        " && systemctl daemon-reload && systemctl restart fbcanvas");
    ASSERT_TRUE(wait_active());
    expect_fill_appears(pink, "7-allowed");
    // The canvas stays as painted (the drop-in's rules hold until the next start): the removal
    // step sees the console take the screen back from it.
    run("rm " + dropin + " && systemctl daemon-reload");
    STEP_DONE();
}

TEST(DebianBoot, LateDriverStartsTheServiceWhenTheDeviceAppears) {
    REQUIRE_GUEST();
    power_off();
    std::string error;
    // bochs held back for 25 s: until then the machine has no framebuffer at all.
    ASSERT_TRUE(boot("modprobe.blacklist=bochs fbcanvas.late_driver=25", error)) << error;
    EXPECT_EQ(trimmed(run("test -e /dev/fb0; echo $?")), "1") << "the driver was not held back";
    // A machine without a framebuffer, for now: the service waits, and logs nothing.
    EXPECT_EQ(trimmed(run("systemctl is-active fbcanvas", 3)), "inactive");
    EXPECT_EQ(trimmed(run("journalctl -b -u fbcanvas -o cat -q | wc -l")), "0")
        << run("journalctl -b -u fbcanvas -o cat");
    ASSERT_TRUE(wait_output("test -e /dev/fb0; echo $?", "0", 120)) << "no /dev/fb0";
    double appeared = atof(run("cut -d' ' -f1 /proc/uptime").c_str());
    ASSERT_TRUE(wait_active()) << run("systemctl status fbcanvas 2>&1", 3);
    std::string journal = run("journalctl -b -u fbcanvas -o short-monotonic");
    EXPECT_GE(appeared, 20.0) << "the framebuffer appeared at " << appeared << " s";
    EXPECT_EQ(trimmed(run("systemctl show -p NRestarts --value fbcanvas")), "0") << journal;
    for (const char *failure : {"Failed", "failed", "repeated too quickly"})
        EXPECT_EQ(journal.find(failure), std::string::npos) << journal;
    // The console is released once the framebuffer appears, not at boot.
    EXPECT_NE(journal.find("fbcanvas-console: released vtcon"), std::string::npos) << journal;
    print_released(journal);
    expect_fill_appears({0xC0, 0xB0, 0x20}, "8-late-driver");
    STEP_DONE();
}

TEST(DebianBoot, RemovalStopsAndDisablesAndGivesTheConsoleBack) {
    REQUIRE_GUEST();
    auto before = screenshot("");
    std::string out =
        run("DEBIAN_FRONTEND=noninteractive apt-get remove -y fbcanvas 2>&1", 0, 240000);
    EXPECT_EQ(trimmed(run("systemctl is-active fbcanvas", 3)), "inactive") << out;
    EXPECT_EQ(trimmed(run("ls /etc/systemd/system/*.wants/ | grep -c '^fbcanvas.service$'", 1)),
              "0")
        << "still enabled after removal";
    EXPECT_EQ(trimmed(run("test -e /usr/bin/fbcanvas; echo $?")), "1");
    ASSERT_TRUE(before);
    // The console redraws in its own time (later on the emulated arm64 board).
    auto redrawn = [&](const vm::screen_image &i) {
        return differing(*before, i) > size_t(width) * height / 2;
    };
    auto after = screenshot_when(redrawn, "9-removed");
    ASSERT_TRUE(after);
    EXPECT_TRUE(redrawn(*after)) << "the console did not come back when the package was removed: "
                                 << differing(*before, *after) << " pixels changed";
    power_off();
    STEP_DONE();
}

} // namespace
