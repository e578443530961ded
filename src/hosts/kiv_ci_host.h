// The parts of kiv_ci that need the remote-call endpoint: the C calls the
// host offers to Taqen, the filter in front of the served calls, the
// session's address file and the engine started through kiv_seng.
#pragma once

#include <optional>
#include <string>

#include "crfc/rfc.h"

// Adds the host's C-call modules "ci" and "cihelp" to the master list.
void ci_register_calls();

// Takes the starter's descriptor named by KIV_READY_FD out of the
// environment and keeps it from the programs started later.
void ci_take_ready_fd();

// The request handler: calls from a peer of another system user (or from
// another host) are refused, except ciserver:kiv_command, which answers
// such callers itself. Everything else is served by the virtual machine.
bool ci_serve_request(const RfcRequest& request, std::string& reply);

// Starts the session's engine through bin/util/kiv_seng with the session
// password on its standard input; the engine's answer, "ADDR" or "ADDR
// SECRET", or nullopt after 15602 (the start failed, with the reason) or
// 15603 (no answer).
std::optional<std::string> ci_engine_start(const std::string& host, const std::string& user,
                                           const std::string& database, const std::string& first,
                                           const std::string& last);

// Relays one command of bin/kiv: calls kivcmd:run at the engine with the
// words as its one argument and waits for the answer, whose raw form it
// returns ("" for an empty one); nullopt after the messages of a failed call.
std::optional<std::string> ci_engine_run(const char* engine, const DVAL* words);

// The event loop's callback: pending Taqen events, then the engine's
// console output copied to the log once a wait found some.
void ci_poll();
// The event loop's wait callback to go with it: the engine's output is
// waited on, not looked at on a clock.
struct RfcHostWait;
void ci_wait(RfcHostWait& wait);

// Ends the engine's starter after the engine connection is closed: its
// remaining output goes to the log; it is waited for, a bounded time.
void ci_engine_finish();
