// Serving remote calls with Taqen functions, and the calls and one-way
// events this process makes to peers (or to itself).
//
// A request names a module and one of its public functions; the arguments
// are checked against the function's parameters before it runs. Requests
// that cannot be served (unknown module, private or initialisation
// function, bad arguments, a result of another type than asked for) are
// answered without a payload and the process goes on. A generic result
// answers a caller that asked for a type with the value it holds, when that
// is of the type asked for, and with no payload otherwise.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crfc/rfc.h"
#include "tqc/value/dval.h"
#include "util/mtx.h"

// The request handler registered with the messaging layer: true and the
// raw-form result in reply (empty for no result or a refused request), false
// when the run failed (its messages are printed on this process's console).
// A peer's request that the served table does not admit is refused with a
// line on the console and no result.
bool exec_rfc_serve(const RfcRequest& request, std::string& reply);

// ---- what peers may call ----------------------------------------------------------

// Who, besides this process itself, may call a served function.
enum class RfcAudience {
    Anyone,   // every peer: the function judges its caller itself
    OwnUser,  // processes of this process's own system user on this host, and root
};

// One line of a program's table of served functions. Function "*" stands
// for every public function of the module.
struct RfcServed {
    std::string_view module;
    std::string_view function;
    RfcAudience audience;
};

// The program's table of what its peers may call; the texts must outlive
// the process's serving. Without a table nothing is served to a peer. The
// process's own calls to itself (signals, child exits and other events,
// which only it can send) may run any public function: callbacks are never
// a peer's to call, and a program lists none of them.
void rfcserve_set_served(std::span<const RfcServed> table);
// Whether a peer's request may run: module:function is in the table for a
// caller of this kind. Own calls always may.
bool rfcserve_admits(const RfcRequest& request);

// The request being served now, the innermost one while served calls nest;
// null outside a served call. Services judge the peer by it.
const RfcRequest* rfcserve_current();

// Installs exec_rfc_serve as the request handler, the remote-call hook of
// RFCALL/PRFCALL, the poll callback that delivers pending events, and the
// serve hook of process waits. Once per process.
void rfcserve_install();

// Runs module:function here with the elements of args (a generic value
// holding an array) as checked arguments; the result in text form ("" for
// none), nullopt after messages.
std::optional<std::string> interp_call_self(const char* module, const char* function,
                                            const DVAL* args);
// With timeout 0 and an empty address or "self" as interp_call_self;
// otherwise calls the peer asking for a generic result: the reply in raw
// form ("" when it came without a payload), nullopt after messages.
std::optional<std::string> interp_remote_call(const char* addr, const char* module,
                                              const char* function, const DVAL* args, int timeout);
// The same call of the peer at addr with the cells as its arguments, each
// written as the value it holds (a generic one without its marker).
std::optional<std::string> interp_remote_call_with(const char* addr, const char* module,
                                                   const char* function,
                                                   std::span<const DVAL* const> args, int timeout);
// Sends module:function(first, second) to addr as a one-way call, both
// values in raw form; false when the send failed.
bool interp_send_event(const char* addr, const char* module, const char* function,
                       const DVAL* first, const DVAL* second);
