// Session desktops: programs started under a user's identity share a
// private window station and desktop of the service, one desktop for a
// configurable number of starts before the next is made. On this system
// window stations and desktops are bookkeeping only; their names, their
// counts and the log lines that show them are what can be observed.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "kiv_ess/ess.h"

class EssDesktopPool {
public:
    static constexpr std::int32_t kDefaultLimit = 25;
    // The limit source, asked once at the first take; nullopt keeps the default.
    using LimitReader = std::function<std::optional<std::int32_t>()>;
    explicit EssDesktopPool(LimitReader read_limit);

    // The full name ("<station>\EssDesktop<n>") of the desktop the next start
    // uses, counting this use; a new desktop replaces the current one once
    // it has served the limit. Bookkeeping cannot fail, so there always is one.
    std::string take();

private:
    void create();

    std::mutex mutex_;
    LimitReader read_limit_;
    bool initialised_ = false;
    std::int32_t number_ = 0;  // of the current desktop; 0 before the first
    std::int32_t uses_ = 0;
    std::int32_t limit_ = kDefaultLimit;
    std::string name_;
};

// The service's pool; its limit is the registry value "SessionsPerDesktop".
EssDesktopPool& ess_DesktopPool();

// The desktop of one start: taken from the pool only by a start under a
// user's identity (who names a user) that is given a standard input or
// output; nullopt for every other start, which then counts no use.
std::optional<std::string> ess_StartDesktop(EssDesktopPool& pool, const EssIdentity& who,
                                            bool std_handles);
