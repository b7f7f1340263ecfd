#include "web.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace vm {

using namespace std::chrono_literals;

// noVNC 1.3 has no defaults file, so the page at / hands it the settings in its query string:
// connect at once, scale the canvas to the window, and only watch (no keys or pointer to the VM).
// The page holds no secret: it passes on the token of its own address (/?token=...) in the
// WebSocket's path, where the bridge checks it.
static const char index_page[] =
    "<!DOCTYPE html>\n"
    "<html><head><meta charset=\"utf-8\"><title>fbcanvas</title>\n"
    "<script>\n"
    "const token = new URLSearchParams(location.search).get(\"token\") || \"\";\n"
    "location.replace(\"vnc.html?autoconnect=true&resize=scale&view_only=true&path=\" +\n"
    "                 encodeURIComponent(\"websockify?token=\" + token));\n"
    "</script>\n"
    "</head><body>The canvas needs JavaScript, and the address with its token that\n"
    "fbcanvas-vm printed.</body></html>\n";

// websockify's plugins for the bridge. PageToken takes the token of the WebSocket's path (the
// token plugin is asked before anything else of an upgrade) and compares it in constant time;
// PageOrigin then answers 403 unless the token matched and the Origin is the page's own (an
// upgrade without a token is one with a wrong token). Each
// connection runs in a process of its own, so that what PageToken saw is that connection's.
static const char bridge_plugins[] = R"(import hmac

from websockify.auth_plugins import AuthenticationError, InvalidOriginError
from websockify.websocketproxy import ProxyRequestHandler

_matched = False
_get_target = ProxyRequestHandler.get_target


# websockify closes an upgrade without a token at all before any plugin is asked: it is taken
# here as a wrong token, so that it gets the same 403.
def _get_target_or_refuse(handler, plugin):
    try:
        return _get_target(handler, plugin)
    except handler.server.EClose:
        return plugin.lookup("")


ProxyRequestHandler.get_target = _get_target_or_refuse


class PageToken:
    def __init__(self, src):
        with open(src) as f:
            self.token, self.socket = f.read().split("\n")[:2]

    def lookup(self, token):
        global _matched
        _matched = hmac.compare_digest(token.encode(), self.token.encode())
        return ["unix_socket", self.socket]


class PageOrigin:
    def __init__(self, src=None):
        self.origins = (src or "").split()

    def authenticate(self, headers, target_host, target_port):
        if not _matched:
            raise AuthenticationError(response_code=403, response_msg="Forbidden")
        origin = headers.get("Origin", None)
        if origin is None or origin not in self.origins:
            raise InvalidOriginError(expected=self.origins, actual=origin)
)";

static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Finds out by binding, then gives the port back, so the answer holds for that moment only. If no
// socket can be made, bind fails on -1 and the port counts as taken.
bool tcp_port_free(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    bool free = bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return free;
}

// Shows that something listens by connecting and hanging up at once, without sending a byte.
static bool accepts(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    bool connected = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return connected;
}

static bool on_path(const std::string &program) {
    const char *path = getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    // Empty entries, which a shell reads as the current folder, are skipped.
    for (std::string folder; std::getline(folders, folder, ':');)
        if (!folder.empty() && access((folder + "/" + program).c_str(), X_OK) == 0) return true;
    return false;
}

bool web_ready(const web_options &options, std::string &error) {
    if (access((options.novnc_dir + "/vnc.html").c_str(), R_OK) != 0)
        error =
            "noVNC is missing (no " + options.novnc_dir + "/vnc.html): run tools/install-deps vm";
    else if (!on_path("websockify"))
        error = "websockify is missing: run tools/install-deps vm";
    else if (!tcp_port_free(options.web_port))
        error = "127.0.0.1 port " + std::to_string(options.web_port) +
                " is in use: choose another --web port";
    else
        return true;
    return false;
}

// The folder websockify serves: noVNC's files, linked, and the page at /.
static bool write_site(const web_options &options, const std::string &site, std::string &error) {
    // A folder that is already there will do; any other failure shows up below, when the links or
    // the page cannot be written.
    mkdir(site.c_str(), 0700);
    DIR *novnc = opendir(options.novnc_dir.c_str());
    if (!novnc) {
        error = "cannot read " + options.novnc_dir;
        return false;
    }
    bool linked = true;
    while (dirent *e = readdir(novnc)) {
        const std::string name = e->d_name;
        // index.html is ours: were it linked, writing the page below would go through the link
        // into noVNC's own file.
        if (name == "." || name == ".." || name == "index.html") continue;
        const std::string link = site + "/" + name;
        // symlink does not replace an existing entry, so one from an earlier start is removed
        // first.
        unlink(link.c_str());
        // The call stands before `&& linked`, so the remaining files are still linked after a
        // failure, which sticks.
        linked = symlink((options.novnc_dir + "/" + name).c_str(), link.c_str()) == 0 && linked;
    }
    closedir(novnc);
    std::ofstream page(site + "/index.html", std::ios::trunc);
    page << index_page;
    // Closed before the test, so that an error in the last flush counts too.
    page.close();
    if (!linked || !page) {
        error = "cannot write the web page in " + site;
        return false;
    }
    return true;
}

static std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string page_origins(uint16_t web_port) {
    const std::string port = std::to_string(web_port);
    // To a browser these are two origins, even though both lead to the same page.
    return "http://127.0.0.1:" + port + " http://localhost:" + port;
}

// 32 random bytes as hex, from the kernel's generator.
static bool random_token(std::string &token, std::string &error) {
    unsigned char bytes[32];
    if (getrandom(bytes, sizeof bytes, 0) != ssize_t(sizeof bytes)) {
        error = std::string("cannot make the page's token: ") + strerror(errno);
        return false;
    }
    static const char digits[] = "0123456789abcdef";
    token.clear();
    for (unsigned char b : bytes)
        token += digits[b >> 4], token += digits[b & 15];
    return true;
}

// A file only its owner reads (the folder is private too).
static bool write_private(const std::string &path, const std::string &text, std::string &error) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool written = fd >= 0 && fchmod(fd, 0600) == 0 &&
                         write(fd, text.data(), text.size()) == ssize_t(text.size());
    const bool closed = fd >= 0 && close(fd) == 0;
    if (!written || !closed) error = "cannot write " + path + ": " + strerror(errno);
    return written && closed;
}

std::string page_url(uint16_t web_port, const std::string &token) {
    return "http://127.0.0.1:" + std::to_string(web_port) + "/?token=" + token;
}

bool start_web(const web_options &options, web_bridge &bridge, std::string &error) {
    const std::string site = options.work_dir + "/web";
    if (!write_site(options, site, error)) return false;
    const std::string plugins = options.work_dir + "/bridge";
    mkdir(plugins.c_str(), 0700);
    const std::string token_file = options.work_dir + "/web-token";
    if (!random_token(bridge.token, error) ||
        !write_private(token_file, bridge.token + "\n" + options.vnc_socket + "\n", error) ||
        !write_private(plugins + "/fbcanvas_bridge.py", bridge_plugins, error))
        return false;
    bridge.log = options.work_dir + "/websockify.log";
    const std::string listen = "127.0.0.1:" + std::to_string(options.web_port);
    const std::string origins = page_origins(options.web_port);
    const pid_t parent = getpid();
    bridge.pid = fork();
    if (bridge.pid < 0) {
        error = std::string("fork: ") + strerror(errno);
        return false;
    }
    if (bridge.pid == 0) {
        // Its own process group, so that stop_web reaches the processes it forks per connection;
        // and none of the signals the caller blocks stays blocked here.
        setpgid(0, 0);
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(1);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        int log = open(bridge.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(log, 1);
        dup2(log, 2);
        // An upgrade without the token, or from any other origin (or none), gets 403.
        setenv("PYTHONPATH", plugins.c_str(), 1);
        execlp("websockify", "websockify", "--web", site.c_str(), "--token-plugin",
               "fbcanvas_bridge.PageToken", "--token-source", token_file.c_str(), "--auth-plugin",
               "fbcanvas_bridge.PageOrigin", "--auth-source", origins.c_str(), listen.c_str(),
               static_cast<char *>(nullptr));
        dprintf(2, "cannot run websockify: %s\n", strerror(errno));
        _exit(127);
    }
    setpgid(bridge.pid, bridge.pid);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!accepts(options.web_port)) {
        int status;
        bool ended = waitpid(bridge.pid, &status, WNOHANG) == bridge.pid;
        if (ended) bridge.pid = -1;
        if (ended || std::chrono::steady_clock::now() > deadline) {
            error = "websockify did not start on " + listen + ": " + read_file(bridge.log);
            stop_web(bridge);
            return false;
        }
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

void stop_web(web_bridge &bridge) {
    // Also guards the calls below: kill takes 0 as the caller's own group and -1 as every process
    // it may signal.
    if (bridge.pid <= 0) return;
    kill(bridge.pid, SIGTERM);
    bool ended = false;
    // Up to 3 s, 100 rounds of 30 ms, to end in an orderly way.
    for (int i = 0; i < 100 && !ended; ++i) {
        ended = waitpid(bridge.pid, nullptr, WNOHANG) == bridge.pid;
        if (!ended) std::this_thread::sleep_for(30ms);
    }
    // Whatever it left of its group, and itself if it did not end; then wait until the group
    // is gone, so that nothing of it outlives the caller.
    kill(-bridge.pid, SIGKILL);
    // Cannot hang for long, since the group has just been sent SIGKILL; it reaps the child.
    if (!ended) waitpid(bridge.pid, nullptr, 0);
    // Signal 0 is not delivered; it only tests whether the group still has members, again for
    // about 3 s at most.
    for (int i = 0; i < 100 && kill(-bridge.pid, 0) == 0; ++i)
        std::this_thread::sleep_for(30ms);
    bridge.pid = -1;
}

} // namespace vm
