// The table of the other managers' operations.
#include "mgrs/core/peers.h"

#include "emi/emi.h"

namespace {}

MgrsPeers& mgrs_peers() {
    static MgrsPeers peers;
    return peers;
}

bool mgrs_peer_missing(const char* what) {
    (void)what;
    EMI_PUSH(EMI_WARNING, MSG_EXEC_NO_DATABASE);
    return false;
}
