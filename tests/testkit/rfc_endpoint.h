// The test process's own endpoint of the messaging layer, for the tests
// that call or are called over it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>

#include "crfc/rfc.h"

namespace testkit::rfc {

// Initialises the endpoint on loopback only and listens on a port of its
// own, once per process.
inline void ensure_endpoint() {
    static bool done = false;
    if (done) return;
    setenv("KIV_IP_ALT", "127.0.0.1", 1);
    ASSERT_TRUE(Rfc_init(0, 1, 4));
    ASSERT_TRUE(Rfc_listen(0, nullptr, nullptr));
    done = true;
}

}  // namespace testkit::rfc
