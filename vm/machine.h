// Boots the fbcanvas VM under QEMU (TCG), forwards a loopback UDP port to the guest's 5005,
// reads its serial log and takes screenshots through the QEMU monitor.
#pragma once

#include "modes.h"
#include "relay.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace vm {

struct screen_image {
    unsigned width = 0, height = 0;
    std::vector<uint8_t> rgb; // width * height * 3, rows top to bottom
    const uint8_t *at(unsigned x, unsigned y) const { return &rgb[(size_t(y) * width + x) * 3]; }
};

struct boot_options {
    std::string image_dir; // holds vmlinuz and initramfs.cpio.gz (vm/build-image)
    // Serial log, QEMU's own log and monitor socket; made private (0700). Empty: a new folder in
    // /tmp, removed again by stop().
    std::string work_dir;
    display_mode mode;
    uint16_t host_port = 0; // on 127.0.0.1; 0 picks a free one
    // The host port through a relay of this process (relay.h), which loses nothing on a busy
    // host, rather than through QEMU's user-mode network. Guests with a root file system of
    // their own (kernel_args below) need the user-mode network's DHCP, and keep it.
    bool relay = false;
    int vnc_display = -1; // VNC on 127.0.0.1:5900+N; -1 for none
    // Above vnc_display: QEMU takes the first free display from vnc_display up to this one.
    int vnc_display_last = -1;
    // With vnc_display: the file in work_dir whose first 8 characters a VNC viewer must give.
    std::string vnc_password_file{};
    // VNC on this Unix socket (in work_dir, where only this user may reach it); empty for none.
    std::string vnc_socket{};
    // For a guest with a root file system of its own (vm/build-debian): the kernel command line
    // in place of the one of `mode`, disk images attached as virtio disks in order (vda, vdb;
    // ".qcow2" files as qcow2, others raw), and a shell on the second serial port, or a virtio
    // console on arm64 (see run()).
    std::string kernel_args{};
    std::vector<std::string> disks{};
    bool agent = false;
    unsigned memory_mb = 512;
};

// What a command run in the guest printed, and its exit status.
struct command_result {
    std::string output;
    int status = -1;
};

class machine {
  public:
    machine() = default;
    machine(const machine &) = delete;
    machine &operator=(const machine &) = delete;
    ~machine() { stop(); }

    bool start(const boot_options &options, std::string &error);
    bool running();
    uint16_t port() const { return port_; }
    const std::string &monitor_path() const { return monitor_; }
    // The display of the VNC server on 127.0.0.1 that QEMU took, or -1 with `answer` set to
    // what the monitor said instead (on one line).
    int vnc_display(std::string &answer) const;
    // What QEMU itself printed, on one line (its reason when it did not start, or stopped).
    std::string qemu_log() const;

    // The serial log so far, and its lines that start with `prefix`, prefix removed.
    std::string serial() const;
    std::vector<std::string> serial_lines(const std::string &prefix) const;
    // Waits until `ready` holds for the serial log, the machine stops, or `timeout_ms` passes.
    bool wait_for(const std::function<bool(const std::string &)> &ready, int timeout_ms);

    std::optional<screen_image> screenshot(std::string &error) const;
    // Runs `command` with sh in a guest that has the agent (vm/debian fbcanvas-agent), waiting
    // for the agent to answer until `timeout_ms` passes.
    std::optional<command_result> run(const std::string &command, int timeout_ms,
                                      std::string &error);
    // Asks QEMU to quit, and kills it if it has not within a few seconds.
    void stop();

  private:
    pid_t pid_ = -1;
    uint16_t port_ = 0;
    std::string serial_, monitor_, work_, agent_path_;
    int agent_ = -1;         // connection to the agent's serial port
    std::string agent_read_; // what it sent that no command has taken yet
    bool agent_alive_ = false;
    unsigned commands_ = 0;
    bool owns_work_ = false;
    udp_relay relay_;
};

// Takes a screenshot through the monitor socket of a machine started elsewhere.
std::optional<screen_image> screenshot(const std::string &monitor_path, const std::string &work_dir,
                                       std::string &error);
// True when a QEMU monitor listens at `monitor_path`.
bool monitor_answers(const std::string &monitor_path);
bool write_png(const screen_image &image, const std::string &path);

// A UDP port on 127.0.0.1 that nothing is bound to at the moment.
uint16_t free_udp_port();

} // namespace vm
