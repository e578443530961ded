// Serving remote calls with Taqen functions; calls and events to peers.
#include "tqc/rfc/rfcserve.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "emi/emi.h"
#include "platform/assert.h"
#include "tqc/bindings/proc.h"
#include "tqc/exec/embed.h"
#include "tqc/exec/modmgr.h"
#include "tqc/exec/trace.h"
#include "tqc/exec/xcon.h"
#include "tqc/image/oseg.h"
#include "tqc/image/symbols.h"
#include "tqc/rfc/events.h"
#include "tqc/value/dary.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"

// Every argument the layer decodes fits an argument block.
static_assert(RFC_MAX_ARGS <= INTERP_MAXARGS);

namespace {

void trace_line(const std::string& text) {
    std::FILE* out = exec_trace_stream();
    std::fputs(text.c_str(), out ? out : stdout);
    std::fflush(out ? out : stdout);
}

// A module a peer may reach: loaded, and not one of the attribute modules
// the object set keeps for itself.
// Its id, or -1.
int servable_module(std::string_view module) {
    if (module.starts_with("attr:")) return -1;
    OSET* oset = exec_objset_or_null();
    return oset != nullptr ? omgr_find_module(oset, module) : -1;
}

// A public global function of the module; the initialisation function is
// never one a peer may run. *link: its cached link when a call resolved it
// before, which the call then takes as it is; else nullptr.
bool servable_function(std::string_view module, std::string_view function, InterpLink** link) {
    *link = nullptr;
    if (function == INIT_FUNC_NAME) return false;
    // A function called before was found so, and its module is loaded (the
    // caller checked): the symbols need not be searched again.
    if ((*link = interp_known_link(module, function)) != nullptr) return true;
    OSET* oset = exec_get_objset();
    int id = omgr_find_module(oset, module);
    if (id < 0) return false;
    const OSEG* fsym = omgr_lock_segment(oset, id, OSID_FSYM);
    const OSEG* names = fsym ? omgr_lock_segment(oset, id, OSID_NAMES) : nullptr;
    bool found =
        fsym && names && fsym_find_byname(fsym, names, std::string(function).c_str(), false);
    if (names) omgr_unlock_segment(oset, id, OSID_NAMES);
    if (fsym) omgr_unlock_segment(oset, id, OSID_FSYM);
    return found;
}

// The raw form of a value, with its generic marker as given.
bool append_raw(MTXID mtx, DSTR** out, const DVAL* cell, bool generic) {
    DVAL copy = *cell;
    dval_set_generic(&copy, generic);
    *out = dutl_dval2raw(mtx, *out, &copy);
    return *out != nullptr;
}

// The raw form of a result, with its generic marker as given, written over
// reply. A text, the usual result, is written as it stands.
bool append_reply(MTXID mtx, std::string& reply, const DVAL* cell, bool generic) {
    DVAL copy = *cell;
    dval_set_generic(&copy, generic);
    if (dval_get_basetype(&copy) == BT_STRING && is_init(&copy) && is_absp(&copy) &&
        copy.ptrval.ptr != nullptr) {
        reply.clear();
        dutl_string2raw(reply, dstr_view(dstr_block(&copy)));
        return true;
    }
    DSTR* raw = nullptr;
    if (!append_raw(mtx, &raw, cell, generic)) return false;
    reply.assign(dstr_view(raw));
    return true;
}

// Fills a block with the elements of a generic array; false after 3004 when
// there are more than a call takes.
bool args_from_array(TQCARGS* block, const DVAL* args) {
    KIV_ASSERT(dval_get_basetype(args) == BT_GENERIC);
    KIV_ASSERT(dval_get_gnrcbt(args) == BT_ARRAY);
    if (dary_size(args) > INTERP_MAXARGS) {
        EMI_PUSH(EMI_WARNING, MSG_INTERP_EXTRA_ARGS, "");
        return false;
    }
    return interp_args_add_array(block, args);
}

bool remote_call_hook(MTXID mtx, const char* peer, int timeout, bool no_result, int result_type,
                      const char* module, const char* function, std::string_view args,
                      std::string* reply, bool* has_reply) {
    std::optional<std::string> header =
        Rfc_make_call_header(no_result, result_type, module, function);
    if (!header) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_RFCALL_FAILED, module, function);
        return false;
    }
    header->append(args);
    RfcReply r;
    if (!Rfc_call(mtx, peer, timeout, *header, &r)) return false;
    *has_reply = r.kind == RfcReplyKind::Value || r.kind == RfcReplyKind::Empty;
    reply->assign(r.data ? std::string_view(r.data, r.length) : std::string_view());
    return true;
}

const RfcRequest* current_request = nullptr;

// The served table by module and function, each entry with its row, so
// that the first row that names a call still decides it when both its own
// row and its module's "*" row exist.
struct ServedKey {
    std::string_view module, function;
    bool operator==(const ServedKey&) const = default;
};
struct ServedHash {
    std::size_t operator()(const ServedKey& k) const {
        std::hash<std::string_view> h;
        return h(k.module) * 31 + h(k.function);
    }
};
struct ServedRow {
    std::size_t row;
    RfcAudience audience;
};
std::unordered_map<ServedKey, ServedRow, ServedHash> served_index;

// The row that decided the latest call's name: a process is asked the same
// few calls over and over. Forgotten when the table changes.
struct LastServed {
    std::string module, function;
    const ServedRow* row = nullptr;  // nullptr: no row names the call
    bool known = false;
    // The function's cached link once a call found one, with the epoch it
    // was found in (interp_link_epoch); nullptr: none yet.
    InterpLink* link = nullptr;
    unsigned link_epoch = 0;
} last_served;

bool audience_admits(RfcAudience who, const RfcRequest& r) {
    switch (who) {
        case RfcAudience::Anyone:
            return true;
        case RfcAudience::OwnUser:
            // Over a connection only: a datagram's sender proves nothing.
            return r.conn != 0 && r.peer_uid && (*r.peer_uid == geteuid() || *r.peer_uid == 0);
    }
    return false;
}

// Makes a request the current one for the scope of its run.
class CurrentRequest {
public:
    explicit CurrentRequest(const RfcRequest& r) : was_(current_request) { current_request = &r; }
    ~CurrentRequest() { current_request = was_; }
    CurrentRequest(const CurrentRequest&) = delete;
    CurrentRequest& operator=(const CurrentRequest&) = delete;

private:
    const RfcRequest* was_;
};

void serve_once() {
    Rfc_event_loop(nullptr, 0, RFC_NOWAIT);
}

// Event callbacks run as one-way calls to this process, served like any
// other call.
bool send_event(const std::string& module, const std::string& function, int a, int b,
                std::int32_t privilege) {
    const std::string& self = Rfc_self_addr();
    if (self.empty()) return false;
    DVAL first = dval_scalar(BT_INTEGER, a), second = dval_scalar(BT_INTEGER, b);
    std::int32_t was = Rfc_get_active_privilege();
    Rfc_set_active_privilege(privilege);
    EmiTag tag;
    bool ok = interp_send_event(self.c_str(), module.c_str(), function.c_str(), &first, &second);
    if (!ok) emi_clear(tag);
    Rfc_set_active_privilege(was);
    return ok;
}

std::int32_t active_privilege() {
    return Rfc_get_active_privilege();
}

// The privileges of a role, as the loaded security_manager module sees them.
std::optional<std::int32_t> privileges_by_role(const char* role) {
    MtxScope work(MTX_OPEN());
    std::int32_t privileges = 0;
    if (work.id() == MTXID_BAD || !interp_callf(&privileges, BT_INTEGER, "security_manager",
                                                "get_privileges_by_role", {role}))
        return std::nullopt;
    return privileges;
}

}  // namespace

const RfcRequest* rfcserve_current() {
    return current_request;
}

void rfcserve_set_served(std::span<const RfcServed> table) {
    served_index.clear();
    last_served = LastServed{};
    for (std::size_t i = 0; i < table.size(); ++i)
        served_index.try_emplace(ServedKey{table[i].module, table[i].function},
                                 ServedRow{i, table[i].audience});
}

bool rfcserve_admits(const RfcRequest& request) {
    if (request.local) return true;
    const RfcCallHeader& h = request.header;
    LastServed& last = last_served;
    if (!last.known || h.module != last.module || h.function != last.function) {
        const ServedRow* found = nullptr;
        for (std::string_view function : {h.function, std::string_view("*")}) {
            auto it = served_index.find(ServedKey{h.module, function});
            if (it != served_index.end() && (!found || it->second.row < found->row))
                found = &it->second;
        }
        last.module.assign(h.module);
        last.function.assign(h.function);
        last.row = found;
        last.known = true;
        last.link = nullptr;
    }
    // Who may call is judged for every request: it is the request's own.
    return last.row && audience_admits(last.row->audience, request);
}

bool exec_rfc_serve(const RfcRequest& request, std::string& reply) {
    reply.clear();
    CurrentRequest current(request);
    const RfcCallHeader& h = request.header;
    if (!rfcserve_admits(request)) {
        // Names from a peer: cut and escaped, so that one line stays one.
        trace_line("Refused a call of " + Rfc_log_text(h.module, 64) + ":" +
                   Rfc_log_text(h.function, 64) + " from " + Rfc_log_text(request.caller, 64) +
                   ".\n");
        return true;
    }
    // The names are the header's, read where they lie; they are copied
    // only for a call that is not by a cached link.
    const std::string_view module = h.module, function = h.function;
    const int modid = servable_module(module);
    if (modid < 0) {
        trace_line("Module not found: " + Rfc_log_text(module, 64) + ".\n");
        return true;
    }
    // A peer's call names what the latest admitted one named, most often:
    // the link found for that call then serves this one.
    LastServed& last = last_served;
    const bool same_call =
        !request.local && last.link != nullptr && last.link_epoch == interp_link_epoch();
    InterpLink* link = same_call ? last.link : nullptr;
    if (!same_call) {
        if (!servable_function(module, function, &link)) {
            trace_line("Function not found: " + Rfc_log_text(module, 64) + ":" +
                       Rfc_log_text(function, 64) + ".\n");
            return true;
        }
        // rfcserve_admits named this call last unless the request is local.
        if (!request.local && link != nullptr) {
            last.link = link;
            last.link_epoch = interp_link_epoch();
        }
    }
    // The arguments and their conversions live in the request's context,
    // which stays open until the reply is sent; only the slots the
    // arguments take are filled.
    TQCARGS args;
    args.mtx = request.mtx;
    args.numargs = 0;
    TQCARGS* block = &args;
    EmiTag tag;
    for (const DVAL& arg : request.args) args.args[args.numargs++] = arg;
    bool want = !h.no_result && h.result_type != BT_VOID;
    DVAL result{};
    // The arguments come from a peer: they are checked against the
    // parameters, so that a wrong count or type fails this call only.
    // The request's context closes once the reply went out: the function
    // allocates in it, and its result is encoded from it in place.
    OSET* oset = exec_get_objset();
    bool ok;
    if (want && link != nullptr) {
        ok = interp_call_linked(request.mtx, oset, link, block, true, &result);
    } else {
        const std::string m(module), f(function);
        ok = want ? interp_call_within(request.mtx, oset, modid, m.c_str(), f.c_str(), block, true,
                                       &result)
                  : interp_call(request.mtx, oset, modid, m.c_str(), f.c_str(), block, true,
                                nullptr);
    }
    if (ok && want) {
        bool generic = h.result_type == BT_GENERIC;
        // A function declared generic answers a caller that asks for a type
        // with the value it holds, and with no result when that is of
        // another type: that is how it says "none".
        bool held = !generic && dval_is_generic(&result);
        int type = held ? dval_get_gnrcbt(&result) : dval_get_basetype(&result);
        if (!generic && type != h.result_type) {
            if (!held)
                trace_line("Result type mismatch: " + Rfc_log_text(module, 64) + ":" +
                           Rfc_log_text(function, 64) + ".\n");
        } else if (!append_reply(request.mtx, reply, &result, generic)) {
            EMI_PUSH(EMI_WARNING, MSG_EXEC_NO_SWAP);
            ok = false;
        }
    }
    emi_flush(tag);
    if (Rfc_timeout_is_set()) Rfc_touch(std::time(nullptr));
    return ok;
}

std::optional<std::string> interp_call_self(const char* module, const char* function,
                                            const DVAL* args) {
    MtxScope work(MTX_OPEN());
    if (work.id() == MTXID_BAD) {
        EMI_PUSH(EMI_WARNING, MSG_INTERP_NO_MEMORY);
        return std::nullopt;
    }
    TQCARGS* block = interp_args_create(work.id());
    if (block == nullptr || !args_from_array(block, args)) return std::nullopt;
    DVAL result{};
    if (!interp_call(work.id(), exec_get_objset(), -1, module, function, block, true, &result))
        return std::nullopt;
    return dutl_dval2text(&result);
}

std::optional<std::string> interp_remote_call_with(const char* addr, const char* module,
                                                   const char* function,
                                                   std::span<const DVAL* const> args, int timeout) {
    MtxScope work(MTX_OPEN());
    if (work.id() == MTXID_BAD) {
        EMI_PUSH(EMI_WARNING, MSG_INTERP_NO_MEMORY);
        return std::nullopt;
    }
    std::optional<std::string> header = Rfc_make_call_header(false, BT_GENERIC, module, function);
    if (!header) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_RFCALL_FAILED, module, function);
        return std::nullopt;
    }
    DSTR* raw = dstr_create(work.id(), *header);
    if (raw == nullptr) return std::nullopt;
    for (const DVAL* arg : args)
        if (!append_raw(work.id(), &raw, arg, false)) return std::nullopt;
    RfcReply r;
    if (!Rfc_call(work.id(), addr, timeout, dstr_view(raw), &r)) return std::nullopt;
    return r.data ? std::string(r.data, r.length) : std::string();
}

std::optional<std::string> interp_remote_call(const char* addr, const char* module,
                                              const char* function, const DVAL* args, int timeout) {
    std::string_view a = addr ? addr : "";
    if (timeout == 0 && (a.empty() || a == "self")) return interp_call_self(module, function, args);
    KIV_ASSERT(dval_get_basetype(args) == BT_GENERIC);
    KIV_ASSERT(dval_get_gnrcbt(args) == BT_ARRAY);
    DVAL* array = const_cast<DVAL*>(args);
    std::vector<const DVAL*> cells;
    for (int i = 0, n = dary_size(array); i < n; ++i) {
        const DVAL* elem = dary_get_elem(array, i, false);
        KIV_ASSERT(elem != nullptr);
        cells.push_back(elem);
    }
    return interp_remote_call_with(addr, module, function, cells, timeout);
}

bool interp_send_event(const char* addr, const char* module, const char* function,
                       const DVAL* first, const DVAL* second) {
    MtxScope work(MTX_OPEN());
    if (work.id() == MTXID_BAD) {
        EMI_PUSH(EMI_WARNING, MSG_INTERP_NO_MEMORY);
        return false;
    }
    std::optional<std::string> header = Rfc_make_call_header(true, BT_VOID, module, function);
    if (!header) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_RFCALL_FAILED, module, function);
        return false;
    }
    // The receiver reads raw forms, so the values travel in raw form.
    DSTR* raw = dstr_create(work.id(), *header);
    if (raw == nullptr || !append_raw(work.id(), &raw, first, false) ||
        !append_raw(work.id(), &raw, second, false))
        return false;
    RfcReply r;
    return Rfc_call(work.id(), addr, RFC_NOWAIT, dstr_view(raw), &r);
}

void rfcserve_install() {
    Rfc_set_request_handler(&exec_rfc_serve);
    Rfc_set_poll_callback(&events_poll);
    Rfc_set_wait_callback(&events_wait);
    RfcHostHooks host{};
    host.call_count = &interp_call_count;
    host.privileges_by_role = &privileges_by_role;
    Rfc_set_host_hooks(host);
    ExecHooks hooks = exec_get_hooks();
    hooks.remote_call = &remote_call_hook;
    exec_set_hooks(hooks);
    proc_set_serve_hook(&serve_once);
    proc_set_wake_hook(&Rfc_wake);
    proc_set_event_hooks({&send_event, &active_privilege});
}
