// A scripted remote host for the copy tests. It listens on a loopback port
// (printed as the first line of standard output), accepts the "exec"
// hand-shake with the password of KIV_PEER_PASSWORD, appends each command to
// the file KIV_PEER_LOG, and runs "rcp ... -t target" and "rcp ... -f
// sources" through the server entries in a child whose standard input is the
// connection. With KIV_PEER_SCRIPT set, a "-f" command gets that file's bytes
// as they stand instead, so that tests can play a hostile sender. Any other
// command is answered with the line "done". It ends when its standard input
// closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/rcp.h"

namespace {

bool read_field(int fd, std::string& out) {
    char c;
    while (read(fd, &c, 1) == 1) {
        if (c == 0) return true;
        out += c;
    }
    return false;
}

void put(int fd, std::string_view s) {
    (void)!send(fd, s.data(), s.size(), MSG_NOSIGNAL);
}

// Splits a command as a POSIX shell would: blanks separate, backslashes and
// both kinds of quotes protect.
std::vector<std::string> words(const std::string& cmd) {
    std::vector<std::string> out;
    std::string word;
    bool have = false;
    for (std::size_t i = 0; i < cmd.size(); ++i) {
        char c = cmd[i];
        if (c == ' ' || c == '\t') {
            if (have) out.push_back(word);
            word.clear();
            have = false;
        } else if (c == '\\' && i + 1 < cmd.size()) {
            word += cmd[++i];
            have = true;
        } else if (c == '\'') {
            while (++i < cmd.size() && cmd[i] != '\'') word += cmd[i];
            have = true;
        } else if (c == '"') {
            while (++i < cmd.size() && cmd[i] != '"') {
                if (cmd[i] == '\\' && i + 1 < cmd.size()) ++i;
                word += cmd[i];
            }
            have = true;
        } else {
            word += c;
            have = true;
        }
    }
    if (have) out.push_back(word);
    return out;
}

void serve_script(int fd, const char* script) {
    char c;
    if (read(fd, &c, 1) != 1) return;  // the receiver's first "ready"
    std::ifstream in(script, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    put(fd, bytes.str());
    shutdown(fd, SHUT_WR);
    char buf[256];
    while (read(fd, buf, sizeof buf) > 0) {
    }
}

void handle(int fd) {
    std::string port, user, password, cmd;
    if (!read_field(fd, port) || !read_field(fd, user) || !read_field(fd, password) ||
        !read_field(fd, cmd))
        return;
    const char* expected = std::getenv("KIV_PEER_PASSWORD");
    if (!expected || password != expected) return put(fd, "\1Permission denied.\n");
    if (const char* log = std::getenv("KIV_PEER_LOG"); log && !cmd.empty()) {
        std::ofstream(log, std::ios::app) << cmd << "\n";
    }
    put(fd, std::string_view("\0", 1));
    std::vector<std::string> w = words(cmd);
    if (w.empty() || w[0] != "rcp") return;
    RcpOptions opt;
    bool to = false, from = false;
    std::vector<std::string> args;
    for (std::size_t i = 1; i < w.size(); ++i) {
        if (w[i] == "-r")
            opt.recursive = true;
        else if (w[i] == "-p")
            opt.preserve = true;
        else if (w[i] == "-d")
            opt.directory_target = true;
        else if (w[i] == "-t")
            to = true;
        else if (w[i] == "-f")
            from = true;
        else
            args.push_back(w[i]);
    }
    if (!to && !from) return put(fd, "done\n");
    const char* script = std::getenv("KIV_PEER_SCRIPT");
    if (from && script) return serve_script(fd, script);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fd, 0);
        int rc = to ? rcp_serve_receive(opt, args) : rcp_serve_send(opt, args);
        _exit(rc < 0 ? 1 : 0);
    }
    int status;
    if (pid > 0) waitpid(pid, &status, 0);
}

}  // namespace

int main() {
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(listener, 8) != 0)
        return 1;
    socklen_t len = sizeof sa;
    getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len);
    std::printf("%d\n", ntohs(sa.sin_port));
    std::fflush(stdout);
    for (;;) {
        pollfd p[2] = {{listener, POLLIN, 0}, {0, POLLIN, 0}};
        if (poll(p, 2, -1) < 0) continue;
        if (p[1].revents) return 0;
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        handle(fd);
        close(fd);
    }
}
