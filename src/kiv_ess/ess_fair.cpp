// Connection slots per peer and the growing delay after failed logons.
#include "kiv_ess/ess_fair.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

std::string EssFairness::PeerKey(const sockaddr_in& peer, bool local, std::optional<uid_t> uid) {
    if (local) return uid ? "uid:" + std::to_string(*uid) : std::string("local");
    char ip[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof ip);
    return std::string("host:") + ip;
}

std::size_t EssFairness::SlotsFor(std::string_view key) const {
    return key.starts_with("host:") ? limits_.per_host : limits_.per_user;
}

// Account names ignore letter case, so their failures do too; the prefix
// keeps a name apart from a peer key.
std::string EssFairness::NameKey(std::string_view name) {
    std::string key = "name:";
    for (char ch : name.substr(0, 64))
        key += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return key;
}

int EssFairness::failures(const std::string& key, Clock::time_point now) {
    auto it = records_.find(key);
    if (it == records_.end()) return 0;
    if (now - it->second.last > limits_.forget) {
        records_.erase(it);
        return 0;
    }
    return it->second.failures;
}

std::chrono::milliseconds EssFairness::DelayFor(std::string_view peer, std::string_view name,
                                                Clock::time_point now) {
    int n = std::max(failures(std::string(peer), now), failures(NameKey(name), now));
    if (n <= 0) return std::chrono::milliseconds(0);
    auto delay = limits_.first_delay;
    for (int i = 1; i < n && delay < limits_.max_delay; ++i) delay *= 2;
    return std::min(delay, limits_.max_delay);
}

void EssFairness::prune(Clock::time_point now) {
    std::erase_if(records_, [&](const auto& r) { return now - r.second.last > limits_.forget; });
    // Still too many: the oldest go first, so a flood of invented names
    // cannot grow the table without bound.
    while (records_.size() >= limits_.max_tracked) {
        auto oldest = std::min_element(records_.begin(), records_.end(), [](auto& a, auto& b) {
            return a.second.last < b.second.last;
        });
        records_.erase(oldest);
    }
}

void EssFairness::Failed(std::string_view peer, std::string_view name, Clock::time_point now) {
    for (const std::string& key : {std::string(peer), NameKey(name)}) {
        auto it = records_.find(key);
        if (it == records_.end()) {
            prune(now);
            it = records_.emplace(key, Record{}).first;
        }
        ++it->second.failures;
        it->second.last = now;
    }
}

void EssFairness::Succeeded(std::string_view peer, std::string_view name) {
    records_.erase(std::string(peer));
    records_.erase(NameKey(name));
}
