// The session desktop pool. Everything happens under the pool's lock, and
// take() returns a copy of the name, so that a caller never holds a name
// the pool has since replaced.
#include "kiv_ess/ess_desktop.h"

#include <utility>

EssDesktopPool::EssDesktopPool(LimitReader read_limit) : read_limit_(std::move(read_limit)) {}

std::string EssDesktopPool::take() {
    std::lock_guard lock(mutex_);
    if (!initialised_) {
        create();
        uses_ = 0;
        if (auto limit = read_limit_ ? read_limit_() : std::nullopt) {
            limit_ = *limit;
            ess_Debug("Setting maximun sessions per desktop to: " + std::to_string(limit_));
        }
        initialised_ = true;
    } else if (uses_ >= limit_) {
        create();
        uses_ = 0;
    }
    ++uses_;
    ess_Debug("Using desktop " + name_ + ", count = " + std::to_string(uses_));
    return name_;
}

void EssDesktopPool::create() {
    // Programs still running on the previous desktop keep it alive.
    if (number_ > 0) ess_Debug("Closing previous desktop " + name_);
    ++number_;
    // Each desktop lives in a window station of its own, named after it.
    std::string station = "EssStation" + std::to_string(number_);
    name_ = station + "\\EssDesktop" + std::to_string(number_);
    ess_Debug("Created desktop " + name_);
}

EssDesktopPool& ess_DesktopPool() {
    static EssDesktopPool pool([] { return ess_RegNumber("SessionsPerDesktop"); });
    return pool;
}

std::optional<std::string> ess_StartDesktop(EssDesktopPool& pool, const EssIdentity& who,
                                            bool std_handles) {
    if (!std_handles || who.name.empty()) return std::nullopt;
    return pool.take();
}
