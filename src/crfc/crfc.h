// The C remote-call client: calls a Taqen function in another process with
// typed C arguments and converts its result back, for code that runs no
// Taqen (the router client, the startup-service client, the tools).
//
// Type codes are the base types: 1 integer, 2 boolean, 10 time, 11 float,
// 12 string, 13 array (of strings as an argument), 17 void.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crfc/rfc.h"

// One argument of a call.
struct CrfcArg {
    int type = BT_VOID;
    std::int32_t i = 0;
    double f = 0;
    std::string_view text;
    std::span<const std::string_view> list;

    static CrfcArg integer(std::int32_t v) { return make(BT_INTEGER, v); }
    static CrfcArg boolean(bool v) { return make(BT_BOOLEAN, v ? 1 : 0); }
    static CrfcArg time(std::int32_t v) { return make(BT_TIME, v); }
    static CrfcArg real(double v) {
        CrfcArg a = make(BT_FLOAT, 0);
        a.f = v;
        return a;
    }
    static CrfcArg string(std::string_view v) {
        CrfcArg a = make(BT_STRING, 0);
        a.text = v;
        return a;
    }
    static CrfcArg strings(std::span<const std::string_view> v) {
        CrfcArg a = make(BT_ARRAY, 0);
        a.list = v;
        return a;
    }

private:
    static CrfcArg make(int type, std::int32_t i) {
        CrfcArg a;
        a.type = type;
        a.i = i;
        return a;
    }
};

// Where a call's result goes; the type says which member is used.
struct CrfcResult {
    int type = BT_VOID;
    int elem = 0;  // arrays: the element type
    std::int32_t* i = nullptr;
    double* f = nullptr;
    std::string* s = nullptr;
    std::vector<std::int32_t>* iv = nullptr;
    std::vector<double>* fv = nullptr;
    std::vector<std::string>* sv = nullptr;

    static CrfcResult none() { return {}; }
    // Types 1 to 10.
    static CrfcResult integral(int bt, std::int32_t* out) { return {bt, 0, out}; }
    static CrfcResult real(double* out) { return {BT_FLOAT, 0, nullptr, out}; }
    static CrfcResult string(std::string* out) {
        CrfcResult r{BT_STRING};
        r.s = out;
        return r;
    }
    static CrfcResult ints(int elem, std::vector<std::int32_t>* out) {
        CrfcResult r{BT_ARRAY, elem};
        r.iv = out;
        return r;
    }
    static CrfcResult reals(std::vector<double>* out) {
        CrfcResult r{BT_ARRAY, BT_FLOAT};
        r.fv = out;
        return r;
    }
    static CrfcResult strings(std::vector<std::string>* out) {
        CrfcResult r{BT_ARRAY, BT_STRING};
        r.sv = out;
        return r;
    }
};

// Once per process: installs the out-of-memory policy and, when the process
// has no remote-call address yet, an endpoint on a free port with room for 20
// connections that serves no requests unless the process installed a request
// handler and a poll callback of its own, which it keeps. Always true.
bool crfc_init();
// Calls module.function at addr with the arguments; timeout as for Rfc_call
// (0 waits without limit, > 0 at most that many seconds, < 0 sends only).
// True when the call succeeded and, unless the result is void, a result of
// the expected type was stored. An empty reply, a time-out or a result of
// another type is false (only the remote-call layer's failures push).
bool crfc_call_by_name(const char* addr, const CrfcResult& result, std::string_view module,
                       std::string_view function, std::initializer_list<CrfcArg> args, int timeout);
// The request payload the call sends (for inspection).
std::optional<std::string> crfc_encode_args(int result_type, std::string_view module,
                                            std::string_view function,
                                            std::initializer_list<CrfcArg> args);

// The result of a one-off call.
enum class CrfcOnce {
    Answered,     // the result was stored
    Failed,       // no connection, another user's process, or no result of the type
    NotThisHost,  // the address names no process of this host
};
// One call over a connection of its own, for a process that makes its call
// and ends: no endpoint is made (no host discovery, no socket of its own but
// the connection). The process at addr must be one of this host: the call
// goes to its port on the loopback address, and only once the kernel named
// owner as the user of the far end. The connection announces its own end
// as the caller's address, and stays open until crfc_once_close or the
// end of the process; the call waits without limit for its reply or the
// end of the connection. Nothing is left on the error stack.
CrfcOnce crfc_call_once(const char* addr, uid_t owner, const CrfcResult& result,
                        std::string_view module, std::string_view function,
                        std::initializer_list<CrfcArg> args);
// Waits until the peer of the last one-off call ended its connection, at
// most seconds; true when it did (or none is open).
bool crfc_once_wait_end(int seconds);
void crfc_once_close();

bool crfc_event_loop(int timeout);
const std::string& crfc_self_addr();
// This host's IP: the host name, its canonical name, its first address;
// empty when any step fails.
std::string crfc_host_ip();
bool crfc_connect(const char* addr, RfcConnCallback cb, void* arg);
bool crfc_connected(const char* addr);
bool crfc_free_conn(const char* addr);
bool crfc_free_all_conns();
bool crfc_get_dump();
void crfc_set_dump(bool on);
// C clients serve no requests: every request is answered empty.
bool crfc_request_handler(const RfcRequest& request, std::string& reply);
void crfc_poll_callback();
// Retries a failed allocation every 10 seconds for 300 seconds.
int crfc_oom_callback();
