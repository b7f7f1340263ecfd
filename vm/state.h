// The state folder of a running canvas: its monitor and VNC sockets, logs and web page. Only the
// user who started the canvas may reach any of it: every command that opens the folder checks it
// (and each socket in it) first, and refuses one that another user owns or could write to.
#pragma once

#include <string>

namespace vm {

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
