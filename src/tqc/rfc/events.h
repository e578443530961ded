// Delivery of the Taqen event callbacks (child exits and signals).
//
// Signal handlers only record that an event happened; the remote-call event
// loop calls events_poll on every pass, which runs the registered Taqen
// functions outside any signal handler.
#pragma once

// The poll callback of the event loop: reaps the children this process
// started and runs the pending child-exit and signal callbacks.
void events_poll();
// The event loop's wait callback to go with it: when a child's exit must be
// looked for next (signals end the wait themselves).
struct RfcHostWait;
void events_wait(RfcHostWait& wait);
