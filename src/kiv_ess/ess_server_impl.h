// The server object of the remote-execution role and its connections; shared
// by the socket loop and the command handlers.
#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "kiv_ess/ess_server.h"

using Clock = std::chrono::steady_clock;

struct EssConn {
    Fd sock;
    sockaddr_in peer{};
    std::string peer_key;  // whose slot it holds (EssFairness::PeerKey)
    EssLogin login;
    bool account = false;  // admitted by the account's password, not by a token
    bool closing = false;
    // Beyond its peer's share: accepted, but neither read nor answered
    // until one of the peer's own connections ends.
    bool waiting = false;
    // The credentials are in and wait for their decision until decide_at;
    // meanwhile the connection is not read.
    bool deciding = false;
    Clock::time_point decide_at;
    EssProcRecord record;
    Clock::time_point started, last;
    // The decision, made off the socket loop (a password hash, the router,
    // a token checker may take their time): -1 while it is made, then 1
    // admitted or 0 refused. The task is last, so that it is waited for
    // before anything it reads goes.
    std::atomic<int> outcome{-1};
    std::future<void> decision;
    ~EssConn();
};

// True when the token checker of the home (its Java runtime running the
// product's checker class) accepts the token as one issued to user (the
// name the logon claims, passed to the checker as KIV_TOKEN_USER); false
// whenever no checker can run. Waits at most 30 seconds.
bool ess_VerifyToken(const std::string& home, std::string_view user, std::string_view token,
                     const EssLimits& limits);

class EssServer {
public:
    explicit EssServer(const EssLimits& limits);
    ~EssServer();
    // The socket loop; returns once shutdown() was called.
    bool run();
    void shutdown() { shutdown_ = true; }

private:
    struct Outcome {
        bool close = false;  // the service's part of the conversation is over
        bool fail = false;   // a reply could not be sent
    };
    using Handler = Outcome (EssServer::*)(EssConn&, std::string_view);
    struct Command {
        std::string_view prefix;
        Handler handler;
    };
    static const Command kCommands[];

    bool sleep_unless_shutdown(std::chrono::milliseconds span);
    bool logon_admin_once();
    // Retries every retry interval, for at most limit (forever without one).
    bool logon_admin(std::optional<std::chrono::milliseconds> limit = std::nullopt);
    bool trusted_clients() const;
    uid_t admin_uid() const;
    void run_reset();
    bool guarded_logon(std::string_view domain, std::string_view user, std::string_view password);
    bool register_with_router();
    bool router_alive();
    bool create_listen_socket();
    void accept_pending();
    void promote_waiting();
    bool admit(EssConn& c);
    bool serve_login(EssConn& c, std::string_view bytes);
    bool finish_login(EssConn& c, bool admitted);
    void decide_due();
    bool serve_readable(EssConn& c);
    bool serve_commands(EssConn& c);
    void drop_stale();
    void reap_children();
    bool send_reply(EssConn& c, std::int32_t value);

    Outcome validate_db_dir(EssConn& c, std::string_view arg);
    Outcome reset(EssConn& c, std::string_view arg);
    Outcome start_engine(EssConn& c, std::string_view arg);
    Outcome set_env(EssConn& c, std::string_view arg);
    Outcome start_cmd(EssConn& c, std::string_view arg);
    Outcome start_web_client(EssConn& c, std::string_view arg);
    // Starts argv for the connection and answers; the record is spent.
    Outcome launch(EssConn& c, const std::vector<std::string>& argv, const EssEnv& env,
                   const EssIdentity& who, bool with_input, const std::string& shown);
    EssEnv user_env(const EssConn& c, const EssIdentity& who) const;

    EssLimits limits_;
    std::string home_;
    std::string state_dir_;
    std::string host_;
    std::atomic<bool> shutdown_{false};
    // The router client and the error stack serve one thread at a time:
    // both are used under this lock only. The socket loop waits for it only
    // briefly: a reset may hold it while the router is slow.
    std::timed_mutex router_lock_;
    // The administrator's texts and identity, replaced by a reset that runs
    // beside the socket loop; the logon guard is shared with it too.
    mutable std::mutex admin_lock_;
    std::string admin_user_, admin_domain_, user_domains_;
    std::optional<EssIdentity> admin_;
    std::thread reset_thread_;
    std::atomic<bool> resetting_{false};
    EssFairness fair_;
    Fd listen_;
    // A decision that is made writes a byte here, so that the loop wakes.
    Fd wake_read_, wake_write_;
    int port_ = 0;
    std::vector<std::unique_ptr<EssConn>> conns_;
    std::vector<pid_t> launched_;  // started programs, reaped once they end
    int guard_attempts_ = 0;
    std::uint32_t guard_last_failed_ = 0;
};
