// The state folder of a running canvas: its monitor and VNC sockets, logs and web page. Only the
// user who started the canvas may reach any of it: every command that opens the folder checks it
// (and each socket in it) first, and refuses one that another user owns or could write to.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vm {

// The folders a canvas may keep its state folder in, each once: $XDG_RUNTIME_DIR (else /tmp),
// where a new canvas puts it, then /run/user/UID and /tmp, where a shell with another
// XDG_RUNTIME_DIR (or none) put it.
std::vector<std::string> runtime_folders();

// The state folder of this user's canvas with `port` in `runtime`: RUNTIME/fbcanvas-vm-UID-PORT.
std::string state_folder(const std::string &runtime, uint16_t port);

struct running_canvas {
    uint16_t port;
    std::string state;
};

// This user's canvases that run (their monitor answers), in every runtime folder, by port.
// Folders and sockets that fail the checks below are passed over, never read.
std::vector<running_canvas> running_canvases();

// Refuses `path` unless it is a folder (not a link to one) that this user owns and that nobody
// else may write to; `error` names the reason. Nothing is read from it.
bool check_private_folder(const std::string &path, std::string &error);

// The same for a socket in such a folder.
bool check_private_socket(const std::string &path, std::string &error);

// True when something exists at `path` (a link counts, whatever it points to).
bool exists(const std::string &path);

// Makes `path` a new private folder (0700), or takes over one that passes the checks above, as
// left by a canvas that was killed: its files are removed.
bool make_private_folder(const std::string &path, std::string &error);

// Removes the folder and everything in it, following no links.
void remove_folder(const std::string &path);

} // namespace vm
