// This process's own virtual machine with the home's libraries loaded, and
// requests served by it as if a peer had sent them: the peer's uid and IP
// are what the test says, which a real socket on this machine cannot fake.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "crfc/crfc.h"
#include "crfc/rfc.h"
#include "emi/emi.h"
#include "hosts/tqcintr.h"
#include "tqc/bindings/bindings.h"
#include "tqc/exec/embed.h"
#include "tqc/exec/modmgr.h"
#include "tqc/exec/xcon.h"
#include "tqc/rfc/bind_rfc.h"
#include "tqc/rfc/rfcserve.h"
#include "tqc/rfc/served.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dutl.h"
#include "util/mtx.h"

namespace vm_fixture {

// Boots the machine once per process with the named libraries of the home.
inline void boot(std::initializer_list<const char*> libs) {
    static bool done = false;
    if (done) return;
    done = true;
    MTXID root = MTX_OPEN();
    exec_set_objset(omgr_create(root));
    interp_init();
    bindings_register_base();
    bindings_register_rfc();
    rfcserve_install();
    rfcserve_set_served(rfcserve_daemon_table());
    for (const char* name : libs)
        ASSERT_TRUE(tqcintr_load_library(std::string(KIV_TAQEN_LIB) + "/" + name)) << name;
}

// Who sends a request.
struct Peer {
    std::optional<uid_t> uid;
    std::string ip;
    std::string addr = "peerhost:4000:127.0.0.1";
};

// An answer: whether it came with a value, and the value's text form.
struct Answer {
    bool served = false;
    bool has_value = false;
    int type = BT_VOID;
    std::string text;       // a string's text, else the serialised form
    std::int32_t ival = 0;  // integral results
    // A boolean result that is true.
    bool yes() const { return type == BT_BOOLEAN && ival != 0; }
    bool no() const { return type == BT_BOOLEAN && ival == 0; }
};

// Serves module.function with the arguments from peer, asking for type.
inline Answer serve(const Peer& peer, int type, const char* module, const char* function,
                    std::initializer_list<CrfcArg> args) {
    Answer a;
    std::optional<std::string> payload = crfc_encode_args(type, module, function, args);
    EXPECT_TRUE(payload);
    if (!payload) return a;
    MtxScope work(MTX_OPEN());
    std::optional<RfcCallHeader> header = Rfc_parse_call_header(*payload);
    EXPECT_TRUE(header);
    if (!header) return a;
    std::vector<DVAL> cells(RFC_MAX_ARGS);
    std::size_t n = 0;
    std::string_view rest = header->args;
    while (!rest.empty() && n < cells.size()) {
        const char* end = dutl_raw2dval(work.id(), rest, &cells[n++]);
        EXPECT_NE(end, nullptr);
        if (!end) return a;
        rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    }
    RfcRequest req;
    req.mtx = work.id();
    req.payload = *payload;
    req.header = *header;
    req.args = std::span<const DVAL>(cells.data(), n);
    req.caller = peer.addr;
    req.peer_uid = peer.uid;
    req.peer_ip = peer.ip;
    // A peer with an IP came over a connection; the layer judges it once.
    req.conn = peer.ip.empty() ? 0 : 1;
    req.trusted = Rfc_peer_trusted(peer.uid, peer.ip);
    Rfc_set_caller(peer.addr);
    std::string reply;
    a.served = exec_rfc_serve(req, reply);
    Rfc_set_caller("");
    emi_clear(0);
    if (reply.empty()) return a;
    DVAL result{};
    if (!dutl_raw2dval(work.id(), reply, &result)) return a;
    a.has_value = true;
    a.type = dval_get_basetype(&result);
    a.text = a.type == BT_STRING ? dstr_getstr(&result) : dutl_dval2text(&result);
    if (a.type >= BT_INTEGER && a.type <= BT_TIME) a.ival = dval_get_ival(&result);
    return a;
}

}  // namespace vm_fixture
