// Signals as events: a caught signal reaches the program as a call on one
// watcher thread, never inside the signal handler, which only records the
// signal and wakes the watcher. This is how console events (Ctrl-C, a closed
// terminal, a shutdown) are delivered to the handlers a program installs.
#pragma once

using SigWatchFn = void (*)(int signo);

// Catches the signal and calls fn(signo) on the watcher thread whenever it
// arrives; arrivals that come before the watcher gets to them count once.
// Replaces the signal's earlier function. false with errno when the handler
// or the watcher thread cannot be set up.
bool sig_watch(int signo, SigWatchFn fn);
// Ignores the signal from now on; false with errno for an invalid signal.
bool sig_ignore(int signo);
// True when the signal is ignored now (a program started in the background
// or under nohup finds some signals ignored, and should leave them so).
bool sig_ignored(int signo);
// Ends the process by the signal's default action: the process dies of the
// signal, or exits with 128 + signo where that action would not end it.
[[noreturn]] void sig_die(int signo);
