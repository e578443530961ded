// The C remote-call client.
#include "crfc/crfc.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "crfc/rfc_state.h"
#include "crfc/rfcaddr.h"
#include "crfc/rfctrace.h"
#include "emi/emi.h"
#include "platform/assert.h"
#include "platform/host.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"

namespace {

bool g_init = false;
// The memory context of the latest call: its payload and decoded value.
MTXID g_call_mtx = MTXID_BAD;
std::int64_t g_oom_since = 0;

MTXID fresh_call_context() {
    if (g_call_mtx != MTXID_BAD) mtx_close(g_call_mtx);
    g_call_mtx = MTX_OPEN();
    return g_call_mtx;
}

bool is_integral_code(int t) {
    return t == BT_INTEGER || t == BT_BOOLEAN || t == BT_TIME;
}

bool append_arg(MTXID mtx, DSTR*& out, const CrfcArg& arg) {
    DVAL cell{};
    if (is_integral_code(arg.type)) {
        cell = dval_scalar(arg.type, arg.i);
    } else if (arg.type == BT_FLOAT) {
        cell = dval_float(dval_narrow_float(arg.f));
    } else if (arg.type == BT_STRING) {
        if (!dstr_new_value(mtx, &cell, arg.text)) return false;
    } else if (arg.type == BT_ARRAY) {
        if (!dutl_strv2dval(mtx, arg.list, &cell)) return false;
    } else {
        KIV_ASSERT(false);  // no other kind of argument exists
    }
    out = dutl_dval2raw(mtx, out, &cell);
    return out != nullptr;
}

bool decode_result(MTXID mtx, std::string_view payload, const CrfcResult& r) {
    DVAL cell{};
    EmiTag tag;
    if (!dutl_raw2dval(mtx, payload, &cell)) {
        emi_clear(tag);
        return false;
    }
    if (dval_get_basetype(&cell) != r.type) return false;
    if (r.type >= BT_INTEGER && r.type <= BT_TIME) {
        *r.i = dval_get_ival(&cell);
    } else if (r.type == BT_FLOAT) {
        *r.f = dval_get_float(&cell);
    } else if (r.type == BT_STRING) {
        if (!is_init(&cell)) return false;
        *r.s = std::string(dstr_view(dstr_block(&cell)));
    } else if (r.type == BT_ARRAY) {
        KIV_ASSERT(r.elem >= BT_INTEGER && r.elem <= BT_STRING);
        if (!is_init(&cell)) return false;
        if (r.elem == BT_STRING) {
            *r.sv = dutl_dval2strv(&cell);
        } else if (r.elem == BT_FLOAT) {
            std::vector<float> f = dutl_dval2fltv(&cell);
            r.fv->assign(f.begin(), f.end());
        } else {
            *r.iv = dutl_dval2intv(&cell);
        }
    } else {
        KIV_ASSERT(false);
    }
    return true;
}

}  // namespace

bool crfc_init() {
    if (g_init) return true;
    g_init = true;
    mtx_set_oom_callback(crfc_oom_callback);
    if (Rfc_self_addr().empty()) {
        // Checked at the first call, which fails without an endpoint.
        Rfc_init(0, 0, 20);
        // A process that serves calls (the engine asks the router for
        // posts while it opens its database, before it listens) installed
        // its handler and event delivery already: they stay.
        RfcState& s = rfc_state();
        if (!s.handler) Rfc_set_request_handler(crfc_request_handler);
        if (!s.poll_cb) Rfc_set_poll_callback(crfc_poll_callback);
    }
    return true;
}

namespace {

// The request payload in mtx, where it lives as long as the context.
std::optional<std::string_view> encode_args(MTXID mtx, int result_type, std::string_view module,
                                            std::string_view function,
                                            std::initializer_list<CrfcArg> args) {
    auto header = Rfc_make_call_header(result_type == BT_VOID, result_type, module, function);
    if (!header) return std::nullopt;
    DSTR* out = dstr_create(mtx, *header);
    if (!out) return std::nullopt;
    for (const auto& arg : args)
        if (!append_arg(mtx, out, arg)) return std::nullopt;
    return dstr_view(out);
}

}  // namespace

std::optional<std::string> crfc_encode_args(int result_type, std::string_view module,
                                            std::string_view function,
                                            std::initializer_list<CrfcArg> args) {
    MtxScope mtx(MTX_OPEN());
    if (mtx.id() == MTXID_BAD) return std::nullopt;
    auto payload = encode_args(mtx.id(), result_type, module, function, args);
    if (!payload) return std::nullopt;
    return std::string(*payload);
}

bool crfc_call_by_name(const char* addr, const CrfcResult& result, std::string_view module,
                       std::string_view function, std::initializer_list<CrfcArg> args,
                       int timeout) {
    KIV_ASSERT((result.type >= BT_INTEGER && result.type <= BT_ARRAY) || result.type == BT_VOID);
    MTXID mtx = fresh_call_context();
    if (mtx == MTXID_BAD) return false;
    // The payload is written in the call's own context: a call is made
    // over and over, and a context of its own and a copy cost as much as
    // the writing.
    auto payload = encode_args(mtx, result.type, module, function, args);
    if (!payload) return false;
    RfcReply reply;
    if (!Rfc_call(mtx, addr, timeout, *payload, &reply)) return false;
    if (timeout < 0) return true;
    if (reply.kind == RfcReplyKind::TimedOut) return false;
    if (result.type == BT_VOID) return true;
    if (reply.kind != RfcReplyKind::Value) return false;
    return decode_result(mtx, std::string_view(reply.data, static_cast<std::size_t>(reply.length)),
                         result);
}

bool crfc_event_loop(int timeout) {
    return Rfc_event_loop(RFC_ANY, 0, timeout);
}
const std::string& crfc_self_addr() {
    return Rfc_self_addr();
}

std::string crfc_host_ip() {
    auto name = host_name();
    if (!name) return {};
    EmiTag tag;
    auto canon = Rfc_host_unalias(name->c_str());
    std::string ip = canon ? rfc_host_ip(canon->c_str()) : std::string();
    emi_clear(tag);
    return ip;
}

bool crfc_connect(const char* addr, RfcConnCallback cb, void* arg) {
    return Rfc_connect(addr, cb, arg);
}
bool crfc_connected(const char* addr) {
    return Rfc_connected(addr);
}
bool crfc_free_conn(const char* addr) {
    return free_conn(addr);
}
bool crfc_free_all_conns() {
    rfc_shutdown_all();
    return true;
}
bool crfc_get_dump() {
    return Rfc_get_dump();
}
void crfc_set_dump(bool on) {
    Rfc_set_dump(on);
}

bool crfc_request_handler(const RfcRequest& request, std::string&) {
    rfc_trace("[%s] request for %s:%s refused: this process serves no calls",
              Rfc_self_addr().c_str(), rfc_printable(request.header.module, 64).c_str(),
              rfc_printable(request.header.function, 64).c_str());
    return false;
}

void crfc_poll_callback() {}

int crfc_oom_callback() {
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count();
    if (mtx_oom_first_call()) {
        g_oom_since = now;
        std::fprintf(stderr, "Out of Memory, retrying...\n");
    } else if (now - g_oom_since > 300) {
        std::fprintf(stderr, "Aborting...\n");
        return 0;
    } else {
        std::fprintf(stderr, "Retrying...\n");
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));
    return 1;
}
