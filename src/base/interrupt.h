// Console control: Ctrl-C, the break key, a closed terminal and a shutdown
// reach the program as console events, which the handlers it installs turn
// into the process's interrupted flag. The main thread polls the flag with
// Interrupt_occurred at the points where it may stop.
//
// Events come from signals: SIGINT is Ctrl-C, SIGQUIT (Ctrl-\) the break key,
// SIGHUP the closing of the terminal, SIGTERM a shutdown. The signal handler
// only records the signal; the installed handlers run afterwards on a watcher
// thread, newest first, until one reports the event handled. When none does,
// the process ends by the signal, as it would without handlers. A signal
// that is ignored when the first handler is installed (a program started
// with nohup, or in the background) stays ignored.
#pragma once

enum ConsoleEvent : int {
    CTRL_C_EVENT = 0,
    CTRL_BREAK_EVENT = 1,
    CTRL_CLOSE_EVENT = 2,
    CTRL_LOGOFF_EVENT = 5,
    CTRL_SHUTDOWN_EVENT = 6,
};

// A console handler: true when it handled the event, false to pass it on.
// It runs on the watcher thread, so it may only print and set flags.
using InterruptHandler = bool (*)(int event);

// Adds the handler in front of the installed ones, catching the console
// signals on first use; false (errno EINVAL for a null handler, else the
// reason) when the handler cannot be installed.
bool Interrupt_set_handler(InterruptHandler handler);
// Removes the newest installation of the handler; false when it is not
// installed.
bool Interrupt_remove_handler(InterruptHandler handler);

// Prints "\n*************** Caught NAME ***************\n" on standard output
// (NAME as "CTRL_C_EVENT", or the event number for an unknown event), sets
// the interrupted flag and handles every event.
bool Interrupt_dflt_handler(int event);
// The handler of services: for Ctrl-C, the break key and a shutdown prints
// the banner with 14 stars on each side and sets the flag; passes every
// other event on.
bool Interrupt_svc_handler(int event);

void Interrupt_set_flag();
void Interrupt_clear_flag();
// True once the flag was set and not cleared since.
bool Interrupt_occurred();

// Ignores Ctrl-C from now on, also in the programs started afterwards.
void Interrupt_ignore_ctrl_c();

// Prepares the process for network use: a write to a closed connection then
// fails with EPIPE instead of ending the process. When it cannot, prints
// "winsock failed" on standard error and exits with -1.
void etc_start_winsock();
