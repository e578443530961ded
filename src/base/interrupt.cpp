#include "base/interrupt.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "emi/console.h"
#include "platform/signals.h"

namespace {

std::atomic<bool> g_interrupted{false};
std::atomic<bool> g_ignore_ctrl_c{false};

std::mutex g_lock;                         // guards the two below
std::vector<InterruptHandler> g_handlers;  // oldest first
bool g_catching = false;

struct SignalEvent {
    int signo;
    int event;
};
constexpr SignalEvent kSignalEvents[] = {
    {SIGINT, CTRL_C_EVENT},
    {SIGQUIT, CTRL_BREAK_EVENT},
    {SIGHUP, CTRL_CLOSE_EVENT},
    {SIGTERM, CTRL_SHUTDOWN_EVENT},
};

std::string event_name(int event) {
    switch (event) {
        case CTRL_C_EVENT:
            return "CTRL_C_EVENT";
        case CTRL_BREAK_EVENT:
            return "CTRL_BREAK_EVENT";
        case CTRL_CLOSE_EVENT:
            return "CTRL_CLOSE_EVENT";
        case CTRL_LOGOFF_EVENT:
            return "CTRL_LOGOFF_EVENT";
        case CTRL_SHUTDOWN_EVENT:
            return "CTRL_SHUTDOWN_EVENT";
        default:
            return std::to_string(event);
    }
}

// Runs on the watcher thread for each console signal that arrives.
void dispatch(int signo) {
    int event = -1;
    for (const SignalEvent& se : kSignalEvents)
        if (se.signo == signo) event = se.event;
    if (event < 0) return;
    if (event == CTRL_C_EVENT && g_ignore_ctrl_c) return;  // recorded before the ignore
    std::vector<InterruptHandler> handlers;
    {
        std::lock_guard<std::mutex> hold(g_lock);
        handlers = g_handlers;  // a handler may remove itself meanwhile
    }
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it)
        if ((*it)(event)) return;
    sig_die(signo);
}

// Catches the console signals that are not ignored; called with g_lock held.
bool catch_console_signals() {
    if (g_catching) return true;
    for (const SignalEvent& se : kSignalEvents) {
        if (sig_ignored(se.signo)) continue;
        if (!sig_watch(se.signo, dispatch)) return false;
    }
    g_catching = true;
    return true;
}

}  // namespace

bool Interrupt_set_handler(InterruptHandler handler) {
    if (handler == nullptr) {
        errno = EINVAL;
        return false;
    }
    std::lock_guard<std::mutex> hold(g_lock);
    if (!catch_console_signals()) return false;
    g_handlers.push_back(handler);
    return true;
}

bool Interrupt_remove_handler(InterruptHandler handler) {
    std::lock_guard<std::mutex> hold(g_lock);
    for (auto it = g_handlers.rbegin(); it != g_handlers.rend(); ++it) {
        if (*it == handler) {
            g_handlers.erase(std::next(it).base());
            return true;
        }
    }
    return false;
}

bool Interrupt_dflt_handler(int event) {
    message_print(MSG_OUT, "\n*************** Caught %s ***************\n",
                  event_name(event).c_str());
    Interrupt_set_flag();
    return true;
}

bool Interrupt_svc_handler(int event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_SHUTDOWN_EVENT)
        return false;
    message_print(MSG_OUT, "\n************** Caught %s **************\n",
                  event_name(event).c_str());
    Interrupt_set_flag();
    return true;
}

void Interrupt_set_flag() {
    g_interrupted = true;
}

void Interrupt_clear_flag() {
    g_interrupted = false;
}

bool Interrupt_occurred() {
    return g_interrupted;
}

void Interrupt_ignore_ctrl_c() {
    g_ignore_ctrl_c = true;
    sig_ignore(SIGINT);
}

void etc_start_winsock() {
    if (sig_ignore(SIGPIPE)) return;
    std::fputs("winsock failed\n", stderr);
    std::exit(-1);
}
