// Delivery of the Taqen event callbacks.
#include "tqc/rfc/events.h"

#include "crfc/rfc.h"
#include "tqc/bindings/proc.h"

void events_poll() {
    // The process bindings keep one status per child they started and reap
    // nothing else, so delivery never takes another waiter's child.
    callback_run_pending();
}

void events_wait(RfcHostWait& wait) {
    wait.due_ms = callback_next_due_ms();
}
