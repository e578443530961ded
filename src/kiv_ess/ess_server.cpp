// The remote-execution server's socket loop: the administrator's logon, the
// listening socket and its registration, the clients' connections and their
// login. The commands are ess_commands.cpp.
#include "kiv_ess/ess_server_impl.h"

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/path.h"
#include "base/product.h"
#include "crfc/crfc.h"
#include "crfc/router.h"
#include "emi/emi.h"
#include "platform/host.h"
#include "platform/users.h"
#include "svc/adminrec.h"
#include "svc/secret.h"

namespace {

// At most this many clients at once; further ones wait in the backlog.
constexpr std::size_t kMaxConns = 63;

std::string peer_text(const sockaddr_in& peer) {
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(peer.sin_port));
}

}  // namespace

EssConn::~EssConn() {
    svc_Wipe(login.password);
}

bool EssServer::send_reply(EssConn& c, std::int32_t value) {
    unsigned char bytes[4];
    auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * i));
    std::size_t done = 0;
    while (done < 4) {
        ssize_t n = ::send(c.sock.get(), bytes + done, 4 - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ess_Debug("send failed");
            ess_Report(EV_SEND_FAILED);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool EssServer::sleep_unless_shutdown(std::chrono::milliseconds span) {
    auto until = Clock::now() + span;
    while (Clock::now() < until) {
        if (shutdown_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return !shutdown_;
}

bool EssServer::logon_admin_once() {
    auto info = prodadm_ReadAdminUserInfo();
    auto domains = info ? prodadm_ReadUserDomains() : std::nullopt;
    if (!info || !domains) {
        if (info && !domains) ess_Debug("After fGetUserDomains");
        ess_Report(EV_NO_ADMIN_INFO);
        return false;
    }
    ess_Debug("*pszUserDomains = " + *domains);
    // The record must name an account of the home whose password it holds,
    // and the engines run as the system user who owns the home.
    if (!guarded_logon(info->domain, info->user, info->password)) {
        ess_Report(EV_ADMIN_LOGON);
        return false;
    }
    auto who = ess_AdminIdentity(home_);
    if (!who) {
        ess_Debug("The administrator of " + home_ + " is not a system user");
        ess_Report(EV_ADMIN_LOGON);
        return false;
    }
    admin_user_ = info->user;
    admin_domain_ = info->domain;
    user_domains_ = *domains;
    admin_ = *who;
    // Running as the administrator already, nothing is to change.
    if (admin_->uid == ::geteuid()) admin_->change = false;
    return true;
}

bool EssServer::logon_admin() {
    for (;;) {
        {
            EmiTag tag;
            bool ok = logon_admin_once();
            emi_clear(tag);
            if (ok) return true;
        }
        if (!sleep_unless_shutdown(limits_.retry)) return false;
    }
}

bool EssServer::guarded_logon(std::string_view domain, std::string_view user,
                              std::string_view password) {
    std::uint32_t print = ess_HashCredentials(domain, user, password);
    ++guard_attempts_;
    if (guard_attempts_ > 2 && print == guard_last_failed_) {
        errno = EACCES;
        return false;
    }
    if (users_check_password(state_dir_, user, password)) {
        guard_attempts_ = 0;
        return true;
    }
    int saved = errno;
    ess_Debug("LogonUser failed. Domain:" + std::string(domain) + " USER:" + std::string(user));
    if (print != guard_last_failed_) {
        guard_attempts_ = 0;
        guard_last_failed_ = print;
    }
    errno = saved;
    return false;
}

bool EssServer::register_with_router() {
    std::lock_guard lock(router_lock_);
    EmiTag tag;
    ROUTER_ATTRS attrs;
    attrs.process = "kiv_ess";
    attrs.user = prod_GetAdminUserName().value_or(PRODADM_DEFAULT_USER);
    attrs.pid = std::to_string(::getpid());
    if (host_.empty()) host_ = OS_GetHostName().value_or("localhost");
    attrs.extra = {{"ComputerName", OS_GetComputerName().value_or("localhost")},
                   {"essport", std::to_string(port_)},
                   {"policy", "one_per_machine"},
                   {"host", host_},
                   {"host_addr", ""}};
    bool ok = Router_IsConnected() ? Router_Register(attrs) : Router_Connect(&attrs);
    emi_clear(tag);
    ess_Debug(ok ? "Register with new attrs ==> essport " + std::to_string(port_)
                 : std::string("Cannot reregister with new attrs."));
    return ok;
}

bool EssServer::router_alive() {
    std::lock_guard lock(router_lock_);
    EmiTag tag;
    bool ok = Router_IsConnected() && tqcrfc_check_router(-1);
    emi_clear(tag);
    return ok;
}

bool EssServer::create_listen_socket() {
    listen_.reset();
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    const char* step = nullptr;
    if (!s.valid())
        step = "socket failed";
    else if (::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        step = "bind failed";
    else if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        step = "getsockname failed";
    else if (::listen(s.get(), 5) != 0)
        step = "listen failed";
    if (step) {
        ess_Debug(std::string(step) + ": " + std::strerror(errno));
        ess_Report(EV_LISTEN);
        return false;
    }
    port_ = ntohs(addr.sin_port);
    listen_ = std::move(s);
    // Published only once it listens, so that nobody is sent to a dead port.
    while (!register_with_router())
        if (!sleep_unless_shutdown(limits_.retry)) {
            listen_.reset();
            return false;
        }
    return true;
}

void EssServer::accept_one() {
    auto c = std::make_unique<EssConn>();
    socklen_t len = sizeof c->peer;
    c->sock.reset(
        ::accept4(listen_.get(), reinterpret_cast<sockaddr*>(&c->peer), &len, SOCK_CLOEXEC));
    if (!c->sock.valid()) return;
    c->started = c->last = Clock::now();
    ess_Debug(peer_text(c->peer) + ", new socket");
    conns_.push_back(std::move(c));
}

bool EssServer::admit(EssConn& c) {
    const std::string& user = c.login.user;
    const std::string& pw = c.login.password;
    ess_Debug("user domains: " + user_domains_);
    {
        std::lock_guard lock(router_lock_);
        EmiTag tag;
        bool trusted = Router_VerifyTrustedClientToken("", user.c_str(), pw.c_str());
        emi_clear(tag);
        if (trusted) return true;
    }
    if (pw.size() > 20 && ess_VerifyToken(home_, user, pw, limits_)) return true;
    if (guarded_logon(admin_domain_, user, pw)) {
        c.account = true;
        return true;
    }
    return false;
}

bool EssServer::serve_login(EssConn& c, std::string_view bytes) {
    switch (ess_LoginFeed(c.login, bytes)) {
        case LoginStep::More:
            return c.login.buf.size() <= limits_.buffer_cap;
        case LoginStep::BadHeader:
            return false;
        case LoginStep::BadVersion:
            ess_Report(EV_PROTOCOL);
            return false;
        case LoginStep::Credentials:
            break;
    }
    ess_Debug(peer_text(c.peer) + ", UserName:" + c.login.user);
    if (!admit(c)) {
        ess_Report(EV_LOGON_REFUSED, {c.login.user});
        svc_Wipe(c.login.password);
        c.login.state = EssLogin::Refused;
        send_reply(c, RES_LOGON_REFUSED);
        return false;
    }
    c.login.state = EssLogin::Ready;
    c.last = Clock::now();
    // Clients send nothing before the answer; anything that did come is
    // taken as the first commands.
    return send_reply(c, RES_OK);
}

bool EssServer::serve_readable(EssConn& c) {
    char buf[4096];
    ssize_t n = ::recv(c.sock.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n < 0) {
        ess_Debug("recv failed. close connection");
        ess_Report(EV_RECV_FAILED);
        return false;
    }
    if (n == 0) {
        ess_Debug("close connection");
        return false;
    }
    c.last = Clock::now();
    std::string_view bytes(buf, static_cast<std::size_t>(n));
    bool keep;
    if (c.login.state != EssLogin::Ready) {
        keep = serve_login(c, bytes);
        explicit_bzero(buf, sizeof buf);
        if (!keep || c.login.state != EssLogin::Ready) return keep;
    } else {
        c.login.buf.append(bytes);
        explicit_bzero(buf, sizeof buf);
    }
    if (c.login.buf.size() > limits_.buffer_cap) {
        ess_Debug(peer_text(c.peer) + ", request too long, close connection");
        return false;
    }
    return serve_commands(c);
}

void EssServer::drop_stale() {
    auto now = Clock::now();
    std::erase_if(conns_, [&](const std::unique_ptr<EssConn>& c) {
        bool stale = c->login.state != EssLogin::Ready ? now - c->started > limits_.login
                                                       : now - c->last > limits_.idle;
        if (stale) ess_Debug(peer_text(c->peer) + ", time-out, close socket");
        return stale;
    });
}

void EssServer::reap_children() {
    int status;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
}

bool EssServer::run() {
    {
        std::lock_guard lock(router_lock_);
        EmiTag tag;
        tqcrfc_init(nullptr);
        emi_clear(tag);
    }
    if (!logon_admin()) return true;
    if (!create_listen_socket()) return true;
    while (!shutdown_) {
        std::vector<pollfd> fds;
        if (conns_.size() < kMaxConns) fds.push_back({listen_.get(), POLLIN, 0});
        std::size_t first = fds.size();
        for (const auto& c : conns_) fds.push_back({c->sock.get(), POLLIN, 0});
        int n = ::poll(fds.data(), fds.size(), 500);
        if (n < 0 && errno != EINTR) ess_Debug("select failed");
        reap_children();
        if (!router_alive()) {
            // The router restarted: a new port, registered anew once it answers.
            ess_Debug("router not reachable; registering again");
            while (!shutdown_ && !create_listen_socket())
                if (!sleep_unless_shutdown(limits_.retry)) break;
            continue;
        }
        if (n <= 0) {
            drop_stale();
            continue;
        }
        std::vector<EssConn*> ready;
        for (std::size_t i = first; i < fds.size(); ++i)
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR))
                ready.push_back(conns_[i - first].get());
        for (EssConn* c : ready)
            if (!serve_readable(*c)) c->closing = true;
        std::erase_if(conns_, [](const std::unique_ptr<EssConn>& c) { return c->closing; });
        drop_stale();
        if (first == 1 && (fds[0].revents & POLLIN)) accept_one();
    }
    ess_Debug("start rexecsoc fshutdown");
    conns_.clear();
    listen_.reset();
    return true;
}

EssServer::EssServer(const EssLimits& limits) : limits_(limits) {
    home_ = prod_GetHome();
    state_dir_ = Path_AddName(home_, "var");
}

void ess_RunEss(const EssLimits& limits) {
    EssServer server(limits);
    std::thread socket_thread([&] { server.run(); });
    ess_Report(EV_STARTED, {"Ess"});
    while (!ess_StopFlag()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ess_Debug("calling RES vInitiateShutdown");
    server.shutdown();
    socket_thread.join();
    ess_Debug("WaitForMultipleObject result done");
}
