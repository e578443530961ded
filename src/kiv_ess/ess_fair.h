// Fair service of the logon port. Strangers may try to log on, so each one
// gets a bounded share: a peer (a local system user, known by the kernel's
// record of its socket, or a remote host, known by its address) holds at
// most a few connections at a time, and every failed logon of a name or
// from a peer makes the next decision for that name or peer wait longer.
// A wait never blocks the service: the caller keeps serving and decides the
// logon once its time has come.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

struct EssFairLimits {
    std::size_t per_user = 8;                    // connections of one local system user
    std::size_t per_host = 16;                   // connections of one remote host
    std::chrono::milliseconds first_delay{250};  // after one failure; doubled per failure
    std::chrono::milliseconds max_delay{8000};
    std::chrono::seconds forget{900};  // failures older than this no longer count
    std::size_t max_tracked = 4096;    // names and peers remembered at once
};

class EssFairness {
public:
    using Clock = std::chrono::steady_clock;
    explicit EssFairness(const EssFairLimits& limits = {}) : limits_(limits) {}

    // The key of a peer: "uid:N" for a local process whose owner the kernel
    // names, "local" for a local one it does not, else "host:A.B.C.D".
    static std::string PeerKey(const sockaddr_in& peer, bool local, std::optional<uid_t> uid);
    // How many connections the peer of that key may hold.
    std::size_t SlotsFor(std::string_view key) const;

    // How long the decision on a logon of name from peer waits: nothing
    // before the first failure, then first_delay doubling per failure of
    // the name or of the peer (whichever has more), up to max_delay.
    std::chrono::milliseconds DelayFor(std::string_view peer, std::string_view name,
                                       Clock::time_point now);
    void Failed(std::string_view peer, std::string_view name, Clock::time_point now);
    // A logon succeeded: the name's and the peer's failures are forgotten.
    void Succeeded(std::string_view peer, std::string_view name);

private:
    struct Record {
        int failures = 0;
        Clock::time_point last;
    };
    int failures(const std::string& key, Clock::time_point now);
    void prune(Clock::time_point now);
    static std::string NameKey(std::string_view name);

    EssFairLimits limits_;
    std::map<std::string, Record> records_;
};
