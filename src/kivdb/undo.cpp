#include "kivdb/undo.h"

#include <mutex>

#include "base/interrupt.h"
#include "emi/console.h"

namespace {

// Orders the handler's look at the state against the start of the undo:
// without it an event whose handler had looked before the start could set
// the flag just after the undo cleared it.
std::mutex g_lock;
bool g_undoing = false;  // guarded by g_lock

}  // namespace

bool kivdb_console_handler(int event) {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_undoing) return Interrupt_dflt_handler(event);
    message_print(MSG_OUT, "\nInterrupt ignored: cleaning up.\n");
    return true;
}

void kivdb_begin_undo() {
    message_print(MSG_DEBUG, "Ignoring interrupts during cleanup.\n");
    std::lock_guard<std::mutex> hold(g_lock);
    g_undoing = true;
    Interrupt_ignore_ctrl_c();
    Interrupt_clear_flag();
}
