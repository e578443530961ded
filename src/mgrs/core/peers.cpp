// The table of the other managers' operations.
#include "mgrs/core/peers.h"

#include "emi/emi.h"

namespace {
constexpr int kMsgNoManager = 4307;
}

MgrsPeers& mgrs_peers() {
    static MgrsPeers peers;
    return peers;
}

bool mgrs_peer_missing(const char* what) {
    (void)what;
    EMI_PUSH(2, kMsgNoManager);
    return false;
}
