// The canvas as a web page: Debian's noVNC served by websockify, which bridges the browser's
// WebSocket to the VM's VNC server on a Unix socket in the private state folder. The page
// listens on 127.0.0.1 only, and the bridge takes a WebSocket only with the page's secret token
// (made at each start, kept in the private state folder, shown to the owner in the page's
// address) and from the page's own origin: other local users, who can reach the port but not
// the token, get 403, and so does any other web page open in the user's browser.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>

namespace vm {

struct web_options {
    std::string novnc_dir;  // noVNC's files (Debian: /usr/share/novnc)
    std::string work_dir;   // private folder for the page and websockify's log
    uint16_t web_port = 0;  // http://127.0.0.1:web_port/
    std::string vnc_socket; // the VM's VNC server
};

struct web_bridge {
    pid_t pid = -1; // websockify, leader of its own process group
    std::string log;
    std::string token; // the page's secret, in its address
};

// The page's address with its token: http://127.0.0.1:PORT/?token=TOKEN.
std::string page_url(uint16_t web_port, const std::string &token);

// True when a TCP socket could be bound to 127.0.0.1:port right now.
bool tcp_port_free(uint16_t port);

// Checks that noVNC and websockify are there and the port is free, without starting anything.
bool web_ready(const web_options &options, std::string &error);

// The origins whose WebSockets the bridge takes: the page's own, by address and by name.
std::string page_origins(uint16_t web_port);

// Writes the page folder and starts websockify; returns once it accepts connections.
bool start_web(const web_options &options, web_bridge &bridge, std::string &error);

// Stops websockify and every connection process it forked.
void stop_web(web_bridge &bridge);

} // namespace vm
