// The remote-execution server's socket loop: the administrator's logon, the
// listening socket and its registration, the clients' connections and their
// login. The commands are ess_commands.cpp.
#include "kiv_ess/ess_server_impl.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

#include "base/path.h"
#include "base/product.h"
#include "crfc/crfc.h"
#include "crfc/rfc_state.h"
#include "crfc/router.h"
#include "emi/emi.h"
#include "platform/host.h"
#include "platform/users.h"
#include "svc/adminrec.h"
#include "svc/secret.h"

namespace {

// At most this many clients are served at once; further ones wait in the
// backlog.
constexpr std::size_t kMaxConns = 63;
// A peer's connections beyond its share wait, up to this many; later ones
// are closed at once. All waiting ones together are bounded likewise.
constexpr std::size_t kWaitingPerPeer = 64;
constexpr std::size_t kWaitingAll = 448;
// Room for a burst of strangers' connections beside an honest one; each
// pass of the loop empties the backlog.
constexpr int kBacklog = 128;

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
    std::optional<AdminUserInfo> info;
    std::optional<std::string> domains;
    {
        // The records come from the router, which the socket loop also
        // calls; the error stack is shared too, and used under the same lock.
        std::lock_guard lock(router_lock_);
        EmiTag tag;
        info = prodadm_ReadAdminUserInfo();
        domains = info ? prodadm_ReadUserDomains() : std::nullopt;
        emi_clear(tag);
    }
    if (!info || !domains) {
        if (info && !domains) ess_Debug("After fGetUserDomains");
        ess_Report(EV_NO_ADMIN_INFO);
        return false;
    }
    ess_Debug("*pszUserDomains = " + *domains);
    std::lock_guard lock(admin_lock_);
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

bool EssServer::logon_admin(std::optional<std::chrono::milliseconds> limit) {
    auto until = Clock::now() + limit.value_or(std::chrono::milliseconds(0));
    for (;;) {
        if (logon_admin_once()) return true;
        auto wait = limits_.retry;
        if (limit) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            if (left <= std::chrono::milliseconds(0)) return false;
            wait = std::min(wait, left);
        }
        if (!sleep_unless_shutdown(wait)) return false;
    }
}

// The caller holds admin_lock_, which also guards the two numbers.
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
    if (host_.empty()) host_ = host_name().value_or("localhost");
    attrs.extra = {{"ComputerName", host_computer_name().value_or("localhost")},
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
    std::unique_lock lock(router_lock_, std::chrono::milliseconds(200));
    if (!lock) return true;  // a reset is talking to it
    EmiTag tag;
    bool ok = Router_IsConnected() && tqcrfc_check_router(-1);
    emi_clear(tag);
    return ok;
}

bool EssServer::create_listen_socket() {
    listen_.reset();
    // Non-blocking, so that the accept loop ends with the backlog.
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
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
    else if (::listen(s.get(), kBacklog) != 0)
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

void EssServer::accept_pending() {
    // Everything in the backlog is taken at once, so that a peer over its
    // share waits apart instead of filling the backlog for everybody else.
    std::size_t active = 0, waiting = 0;
    for (const auto& c : conns_) ++(c->waiting ? waiting : active);
    while (active < kMaxConns) {
        auto c = std::make_unique<EssConn>();
        socklen_t len = sizeof c->peer;
        c->sock.reset(
            ::accept4(listen_.get(), reinterpret_cast<sockaddr*>(&c->peer), &len, SOCK_CLOEXEC));
        if (!c->sock.valid()) return;
        // Every frame of the protocol is small and answered before the next
        // one comes, and a started engine writes its first lines here: none
        // may wait for the acknowledgement of the one before it.
        int one = 1;
        ::setsockopt(c->sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        bool local = rfc_is_local_peer(c->peer);
        c->peer_key = EssFairness::PeerKey(c->peer, local,
                                           local ? rfc_tcp_peer_uid(c->sock.get()) : std::nullopt);
        std::size_t held = 0, queued = 0;
        for (const auto& other : conns_)
            if (other->peer_key == c->peer_key) ++(other->waiting ? queued : held);
        if (held >= fair_.SlotsFor(c->peer_key)) {
            if (queued >= kWaitingPerPeer || waiting >= kWaitingAll) {
                ess_Debug(peer_text(c->peer) + ", " + c->peer_key + " holds " +
                          std::to_string(held + queued) + " connections, close socket");
                continue;
            }
            c->waiting = true;
            ++waiting;
        } else {
            ++active;
        }
        c->started = c->last = Clock::now();
        ess_Debug(peer_text(c->peer) + ", new socket");
        conns_.push_back(std::move(c));
    }
}

void EssServer::promote_waiting() {
    std::map<std::string, std::size_t> held;
    for (const auto& c : conns_)
        if (!c->waiting) ++held[c->peer_key];
    // In the order they came.
    for (auto& c : conns_)
        if (c->waiting && held[c->peer_key] < fair_.SlotsFor(c->peer_key)) {
            c->waiting = false;
            ++held[c->peer_key];
        }
}

bool EssServer::trusted_clients() const {
    // On unless the administrator set the value to 0.
    return ess_RegNumber("TrustedClients").value_or(1) != 0;
}

bool EssServer::admit(EssConn& c) {
    const std::string& user = c.login.user;
    const std::string& pw = c.login.password;
    {
        std::lock_guard lock(admin_lock_);
        ess_Debug("user domains: " + user_domains_);
    }
    // Only an account of the home logs on, whatever proves it.
    errno = 0;
    auto account = users_valid_name(user) ? users_find(state_dir_, user) : std::nullopt;
    if (!account) {
        ess_Debug("No account " + user + ": " + std::strerror(errno ? errno : ENOENT));
        return false;
    }
    // A token proves the system user it was issued to, who must bear the
    // account's own name: the router gives one only to a local process of
    // the user it names.
    if (trusted_clients() && account->name == user) {
        bool trusted = false;
        {
            std::unique_lock lock(router_lock_, std::chrono::seconds(2));
            EmiTag tag;
            if (lock) trusted = Router_VerifyTrustedClientToken("", user.c_str(), pw.c_str());
            emi_clear(tag);
        }
        if (trusted) return true;
        if (pw.size() > 20 && ess_VerifyToken(home_, user, pw, limits_)) return true;
    }
    std::lock_guard lock(admin_lock_);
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
    auto now = Clock::now();
    c.deciding = true;
    c.decide_at = now + fair_.DelayFor(c.peer_key, c.login.user, now);
    return true;
}

bool EssServer::finish_login(EssConn& c, bool admitted) {
    c.deciding = false;
    if (!admitted) {
        fair_.Failed(c.peer_key, c.login.user, Clock::now());
        ess_Report(EV_LOGON_REFUSED, {c.login.user});
        svc_Wipe(c.login.password);
        c.login.state = EssLogin::Refused;
        send_reply(c, RES_LOGON_REFUSED);
        return false;
    }
    fair_.Succeeded(c.peer_key, c.login.user);
    c.login.state = EssLogin::Ready;
    c.last = Clock::now();
    // Clients send nothing before the answer; anything that did come is
    // taken as the first commands.
    if (!send_reply(c, RES_OK)) return false;
    return c.login.buf.empty() || serve_commands(c);
}

// Starts the decisions whose time has come and finishes those made. While
// one is made, its connection is touched by its decision alone.
void EssServer::decide_due() {
    auto now = Clock::now();
    for (auto& c : conns_) {
        if (!c->deciding) continue;
        if (!c->decision.valid() && c->decide_at <= now)
            c->decision = std::async(std::launch::async, [this, conn = c.get()] {
                conn->outcome = admit(*conn) ? 1 : 0;
                char byte = 1;
                [[maybe_unused]] auto n = ::write(wake_write_.get(), &byte, 1);
            });
        if (c->decision.valid() && c->outcome >= 0) {
            c->decision.get();
            if (!finish_login(*c, c->outcome == 1)) c->closing = true;
        }
    }
    std::erase_if(conns_, [](const std::unique_ptr<EssConn>& c) { return c->closing; });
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
    if (c.login.state != EssLogin::Ready) {
        bool keep = serve_login(c, bytes);
        explicit_bzero(buf, sizeof buf);
        return keep;
    }
    c.login.buf.append(bytes);
    explicit_bzero(buf, sizeof buf);
    if (c.login.buf.size() > limits_.buffer_cap) {
        ess_Debug(peer_text(c.peer) + ", request too long, close connection");
        return false;
    }
    return serve_commands(c);
}

void EssServer::drop_stale() {
    auto now = Clock::now();
    std::erase_if(conns_, [&](const std::unique_ptr<EssConn>& c) {
        // The login's time runs from the accept: bytes do not renew it.
        bool stale = c->deciding                         ? false
                     : c->login.state != EssLogin::Ready ? now - c->started > limits_.login
                                                         : now - c->last > limits_.idle;
        if (stale) ess_Debug(peer_text(c->peer) + ", time-out, close socket");
        return stale;
    });
}

// Only the programs the commands started: a token checker is waited for by
// the decision that started it.
void EssServer::reap_children() {
    std::erase_if(launched_, [](pid_t pid) {
        int status;
        return ::waitpid(pid, &status, WNOHANG) != 0;
    });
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
    if (!plat_pipe(wake_read_, wake_write_)) {
        ess_Debug(std::string("pipe failed: ") + std::strerror(errno));
        return true;
    }
    ::fcntl(wake_read_.get(), F_SETFL, O_NONBLOCK);
    while (!shutdown_) {
        std::vector<pollfd> fds;
        std::vector<EssConn*> polled;
        std::size_t served = 0;
        for (const auto& c : conns_) served += !c->waiting;
        bool listening = served < kMaxConns && conns_.size() < kMaxConns + kWaitingAll;
        fds.push_back({wake_read_.get(), POLLIN, 0});
        if (listening) fds.push_back({listen_.get(), POLLIN, 0});
        const std::size_t first = fds.size();
        auto now = Clock::now();
        auto wake = now + std::chrono::milliseconds(500);
        promote_waiting();
        for (const auto& c : conns_) {
            if (c->waiting) continue;
            if (c->deciding) {
                // One that waits out its delay is started then; one that is
                // being made wakes the loop through the pipe.
                if (!c->decision.valid()) wake = std::min(wake, c->decide_at);
                continue;
            }
            fds.push_back({c->sock.get(), POLLIN, 0});
            polled.push_back(c.get());
        }
        auto span = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
        int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(span, 0)));
        if (n < 0 && errno != EINTR) ess_Debug("select failed");
        if (fds[0].revents & POLLIN) {
            char drain[64];
            while (::read(wake_read_.get(), drain, sizeof drain) > 0) {
            }
        }
        reap_children();
        if (!router_alive()) {
            // The router restarted: a new port, registered anew once it answers.
            ess_Debug("router not reachable; registering again");
            while (!shutdown_ && !create_listen_socket())
                if (!sleep_unless_shutdown(limits_.retry)) break;
            continue;
        }
        if (n > 0) {
            for (std::size_t i = first; i < fds.size(); ++i)
                if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) &&
                    !serve_readable(*polled[i - first]))
                    polled[i - first]->closing = true;
            std::erase_if(conns_, [](const std::unique_ptr<EssConn>& c) { return c->closing; });
        }
        // After the reads, so that new credentials are judged at once.
        decide_due();
        drop_stale();
        if (listening && n > 0 && (fds[1].revents & POLLIN)) accept_pending();
    }
    ess_Debug("start rexecsoc fshutdown");
    conns_.clear();
    listen_.reset();
    return true;
}

EssServer::EssServer(const EssLimits& limits) : limits_(limits), fair_(limits.fair) {
    home_ = prod_GetHome();
    state_dir_ = Path_AddName(home_, "var");
}

EssServer::~EssServer() {
    shutdown_ = true;
    if (reset_thread_.joinable()) reset_thread_.join();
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
