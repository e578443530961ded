// The server object of the remote-execution role and its connections; shared
// by the socket loop and the command handlers.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "kiv_ess/ess_server.h"

using Clock = std::chrono::steady_clock;

struct EssConn {
    Fd sock;
    sockaddr_in peer{};
    EssLogin login;
    bool account = false;  // admitted by the account's password, not by a token
    bool closing = false;
    EssProcRecord record;
    Clock::time_point started, last;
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
    bool logon_admin();
    bool guarded_logon(std::string_view domain, std::string_view user, std::string_view password);
    bool register_with_router();
    bool router_alive();
    bool create_listen_socket();
    void accept_one();
    bool admit(EssConn& c);
    bool serve_login(EssConn& c, std::string_view bytes);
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
    std::mutex router_lock_;
    std::string admin_user_, admin_domain_, user_domains_;
    std::optional<EssIdentity> admin_;
    Fd listen_;
    int port_ = 0;
    std::vector<std::unique_ptr<EssConn>> conns_;
    int guard_attempts_ = 0;
    std::uint32_t guard_last_failed_ = 0;
};
