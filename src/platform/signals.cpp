#include "platform/signals.h"

#include <semaphore.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

// Lock-free atomics are safe to touch from a signal handler.
static_assert(std::atomic<int>::is_always_lock_free);

std::atomic<int> g_pending[NSIG];
std::atomic<SigWatchFn> g_watch[NSIG];
sem_t g_wake;

void record_signal(int signo) {
    int saved = errno;
    g_pending[signo].store(1);
    sem_post(&g_wake);  // async-signal-safe, unlike every lock
    errno = saved;
}

[[noreturn]] void watch_loop() {
    for (;;) {
        while (sem_wait(&g_wake) != 0) {
        }
        for (int signo = 1; signo < NSIG; ++signo) {
            if (g_pending[signo].exchange(0) == 0) continue;
            if (SigWatchFn fn = g_watch[signo].load()) fn(signo);
        }
    }
}

// Starts the watcher once per process; false with errno when it cannot.
bool start_watcher() {
    static std::once_flag once;
    static int error = 0;
    std::call_once(once, [] {
        if (sem_init(&g_wake, 0, 0) != 0) {
            error = errno;
            return;
        }
        try {
            std::thread(watch_loop).detach();
        } catch (const std::system_error& e) {
            error = e.code().value();
        }
    });
    if (error != 0) errno = error;
    return error == 0;
}

bool valid_signal(int signo) {
    if (signo > 0 && signo < NSIG) return true;
    errno = EINVAL;
    return false;
}

}  // namespace

bool sig_watch(int signo, SigWatchFn fn) {
    if (!valid_signal(signo) || !start_watcher()) return false;
    g_watch[signo].store(fn);
    struct sigaction action = {};
    action.sa_handler = record_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // the program goes on where the signal found it
    return sigaction(signo, &action, nullptr) == 0;
}

bool sig_ignore(int signo) {
    if (!valid_signal(signo)) return false;
    struct sigaction action = {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    return sigaction(signo, &action, nullptr) == 0;
}

bool sig_ignored(int signo) {
    struct sigaction current = {};
    if (!valid_signal(signo) || sigaction(signo, nullptr, &current) != 0) return false;
    return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
}

void sig_die(int signo) {
    if (valid_signal(signo)) {
        struct sigaction action = {};
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(signo, &action, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signo);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        raise(signo);
    }
    _exit(128 + signo);
}
