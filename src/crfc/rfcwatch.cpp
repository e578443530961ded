// The sockets the event loop waits on, kept in a kernel set (epoll) between
// passes: a wait then costs what became ready, not what is open, so that
// hundreds of idle clients do not slow every call down.
//
// Each pass hands over the sockets it wants; the kernel set is brought in
// line only when that list differs from the last one. Every socket of the
// set is closed through close_fd, which forgets it here first, so that a
// descriptor number used again is always added afresh.
//
// A wait's time limit is a timer of the set's own, not the wait's timeout:
// the kernel would set up and cancel a timer for every wait that has one,
// which costs a call's round trip more than its own receive. The timer is
// set only when it would ring later than the wait must end, or has rung;
// when it rings for an earlier wait's sooner end, the wait is set again and
// goes on, so that each wait lasts its own time.
//
// Connections are watched for new bytes (edge-triggered), not for bytes
// held: the kernel would otherwise look at every reported socket once more
// in the next wait. A reported connection stays ready here, as the
// kernel's report would keep it, until its reader finds nothing more to
// read (rfc_watch_drained); while one does, a wait only looks. Every other
// socket (the listener, the datagram socket, those that wait for their
// address, the host's) is watched for bytes held, since its readers take
// one thing a pass.
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "crfc/rfc_state.h"
#include "crfc/rfcsys.h"

namespace {

struct Watch {
    int ep = -2;           // -2: not made yet, -1: the kernel gave none (poll is used)
    std::vector<int> fds;  // the list of the last sync
    std::vector<RfcConnId> who;
    std::vector<std::size_t> index;  // fd -> position in that list + 1; 0: not in it
    // fd -> whether the kernel set holds it, and for which id. Descriptor
    // numbers are small and dense: a table by number needs no hashing and,
    // once grown, no allocation when the list changes.
    struct InSet {
        bool held = false;
        bool edge = false;  // a connection: reported for new bytes
        bool more = false;  // reported, and not found drained since
        RfcConnId id = RFC_NO_CONN;
    };
    std::vector<InSet> in_set;
    std::size_t more = 0;  // the sockets with more set
    bool dirty = true;
    std::uint64_t list = 0;  // the number of the list of the last sync, 0: none
    std::vector<epoll_event> events;
    int timer = -1;              // the set's timer; -1: none (a wait then has a timeout)
    std::int64_t rings_at = 0;   // when it is set to ring (monotonic ns), 0: not set or rung
};

// At namespace scope: every wait reaches for it, and asks no guard.
Watch watch;
Watch& W() {
    return watch;
}

bool same_list(const Watch& w, const std::vector<pollfd>& pfds, const std::vector<RfcConnId>& who) {
    if (w.dirty || w.fds.size() != pfds.size() || w.who != who) return false;
    for (std::size_t i = 0; i < pfds.size(); ++i)
        if (w.fds[i] != pfds[i].fd) return false;
    return true;
}

void control(int ep, int op, int fd, bool edge) {
    epoll_event ev{};
    ev.events = EPOLLIN | (edge ? EPOLLET : 0u);
    ev.data.fd = fd;
    if (epoll_ctl(ep, op, fd, &ev) == 0) return;
    if (op == EPOLL_CTL_ADD && errno == EEXIST) epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
    if (op == EPOLL_CTL_MOD && errno == ENOENT) epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
}

void forget_more(Watch& w, std::size_t at) {
    if (!w.in_set[at].more) return;
    w.in_set[at].more = false;
    --w.more;
}

void sync(Watch& w, const std::vector<pollfd>& pfds, const std::vector<RfcConnId>& who) {
    // The positions of the new list first: what is not in it leaves the set.
    w.fds.clear();
    w.index.assign(w.index.size(), 0);
    for (std::size_t i = 0; i < pfds.size(); ++i) {
        const int fd = pfds[i].fd;
        w.fds.push_back(fd);
        if (fd < 0) continue;
        if (static_cast<std::size_t>(fd) >= w.index.size())
            w.index.resize(static_cast<std::size_t>(fd) + 1, 0);
        w.index[static_cast<std::size_t>(fd)] = i + 1;
    }
    for (std::size_t fd = 0; fd < w.in_set.size(); ++fd) {
        if (!w.in_set[fd].held || (fd < w.index.size() && w.index[fd] != 0)) continue;
        epoll_ctl(w.ep, EPOLL_CTL_DEL, static_cast<int>(fd), nullptr);
        forget_more(w, fd);
        w.in_set[fd] = {};
    }
    for (std::size_t i = 0; i < pfds.size(); ++i) {
        const int fd = pfds[i].fd;
        if (fd < 0) continue;
        const auto at = static_cast<std::size_t>(fd);
        if (at >= w.in_set.size()) w.in_set.resize(at + 1);
        const bool edge = rfc_is_conn_id(who[i]);
        if (!w.in_set[at].held) {
            control(w.ep, EPOLL_CTL_ADD, fd, edge);
        } else if (w.in_set[at].id != who[i]) {
            // Set afresh: the kernel reports what the socket holds now.
            forget_more(w, at);
            control(w.ep, EPOLL_CTL_MOD, fd, edge);
        }
        Watch::InSet& in = w.in_set[at];
        in.held = true;
        in.edge = edge;
        in.id = who[i];
    }
    w.who = who;
    w.dirty = false;
}

std::int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The kernel set and its timer, made once; the timer is missed without harm.
void make_set(Watch& w) {
    w.ep = epoll_create1(EPOLL_CLOEXEC);
    if (w.ep < 0) return;
    w.timer = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (w.timer < 0) return;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = w.timer;
    if (epoll_ctl(w.ep, EPOLL_CTL_ADD, w.timer, &ev) != 0) {
        close(w.timer);
        w.timer = -1;
    }
}

// Adds the positions of the list's connections that may still hold bytes.
void add_more(const Watch& w, std::vector<std::size_t>& ready) {
    for (std::size_t i = 0; i < w.fds.size(); ++i) {
        const int fd = w.fds[i];
        if (fd >= 0 && static_cast<std::size_t>(fd) < w.in_set.size() &&
            w.in_set[static_cast<std::size_t>(fd)].more)
            ready.push_back(i);
    }
}

// The timeout to give the kernel for a wait that must end by due
// (monotonic ns; left_ms from now): none when the set's timer rings by then.
int wait_timeout(Watch& w, std::int64_t now, std::int64_t due, int left_ms) {
    if (w.rings_at > now && w.rings_at <= due) return -1;
    itimerspec at{};
    at.it_value.tv_sec = static_cast<time_t>(due / 1000000000);
    at.it_value.tv_nsec = static_cast<long>(due % 1000000000);
    if (timerfd_settime(w.timer, TFD_TIMER_ABSTIME, &at, nullptr) != 0) {
        w.rings_at = 0;
        return left_ms;
    }
    w.rings_at = due;
    return -1;
}

int poll_wait(std::vector<pollfd>& pfds, int slice_ms, std::vector<std::size_t>& ready) {
    int n = poll(pfds.data(), pfds.size(), slice_ms);
    if (n <= 0) return n;
    for (std::size_t i = 0; i < pfds.size(); ++i)
        if (pfds[i].revents) ready.push_back(i);
    return static_cast<int>(ready.size());
}

}  // namespace

int rfc_watch_wait(std::vector<pollfd>& pfds, const std::vector<RfcConnId>& who, int slice_ms,
                   std::vector<std::size_t>& ready, std::uint64_t list) {
    ready.clear();
    Watch& w = W();
    if (w.ep == -2) make_set(w);
    if (w.ep < 0) return poll_wait(pfds, slice_ms, ready);
    if (w.dirty || list == 0 || list != w.list) {
        if (!same_list(w, pfds, who)) sync(w, pfds, who);
        w.list = list;
    }
    // Room for every socket of the list and the timer.
    w.events.resize(pfds.size() + 1);
    // A connection reported before may hold bytes still: the wait only looks.
    if (w.more != 0) add_more(w, ready);
    const bool holding = !ready.empty();
    const bool timed = !holding && slice_ms > 0 && w.timer >= 0;
    std::int64_t due = 0;
    int timeout = holding ? 0 : slice_ms;
    if (timed) {
        const std::int64_t now = monotonic_ns();
        due = now + std::int64_t{slice_ms} * 1000000;
        timeout = wait_timeout(w, now, due, slice_ms);
    }
    for (;;) {
        const int n =
            rfc_sys_epoll_wait(w.ep, w.events.data(), static_cast<int>(w.events.size()), timeout);
        if (n < 0) return n;
        bool rang = false;
        for (int i = 0; i < n; ++i) {
            const int fd = w.events[static_cast<std::size_t>(i)].data.fd;
            if (fd == w.timer) {
                // The ring is taken; the next wait with a limit sets it again.
                std::uint64_t rings = 0;
                [[maybe_unused]] const ssize_t taken = read(w.timer, &rings, sizeof rings);
                w.rings_at = 0;
                rang = true;
                continue;
            }
            if (fd < 0) continue;
            const auto at = static_cast<std::size_t>(fd);
            if (at < w.in_set.size() && w.in_set[at].edge && !w.in_set[at].more) {
                w.in_set[at].more = true;
                ++w.more;
            }
            if (at < w.index.size() && w.index[at] != 0) ready.push_back(w.index[at] - 1);
        }
        if (!ready.empty() || !rang || timeout == 0) break;
        // Only the timer rang, set by an earlier wait that was to end
        // sooner: this one waits on until its own time is up.
        if (!timed) continue;
        const std::int64_t now = monotonic_ns();
        if (now >= due) break;
        timeout = wait_timeout(w, now, due, static_cast<int>((due - now + 999999) / 1000000));
    }
    // The order of the wanted list, as poll gives it, each socket once.
    if (ready.size() > 1) {
        std::sort(ready.begin(), ready.end());
        ready.erase(std::unique(ready.begin(), ready.end()), ready.end());
    }
    return static_cast<int>(ready.size());
}

void rfc_unwatch(int fd) {
    if (fd < 0) return;
    // The lists of the loop are built again, whatever waits on them.
    rfc_sockets_changed();
    Watch& w = W();
    if (w.ep < 0) return;
    const auto at = static_cast<std::size_t>(fd);
    if (at < w.in_set.size() && w.in_set[at].held) {
        epoll_ctl(w.ep, EPOLL_CTL_DEL, fd, nullptr);
        forget_more(w, at);
        w.in_set[at] = {};
    }
    w.dirty = true;
}

void rfc_watch_drained(int fd) {
    Watch& w = W();
    if (fd >= 0 && static_cast<std::size_t>(fd) < w.in_set.size())
        forget_more(w, static_cast<std::size_t>(fd));
}
