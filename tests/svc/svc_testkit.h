// The service tests' router: a peer process on loopback, found through a
// private home whose etc/_router.adr names it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "crfc/router.h"
#include "testkit.h"

namespace svctest {

// A scripted router in a home of its own; ended when the object goes.
class Router {
public:
    Router()
        : env_("KIV_HOME", home_.path().c_str()), process_(testkit::on_loopback(KIV_SVC_ROUTER)) {
        mkdir(home_.sub("etc").c_str(), 0700);
        testkit::write_file(home_.sub("etc/_router.adr"), addr() + "\n");
    }
    // The first line the router writes is its address.
    const std::string& addr() const { return process_.first_line(); }
    const testkit::TempDir& home() const { return home_; }

private:
    testkit::TempDir home_;
    testkit::ScopedEnv env_;
    testkit::PeerProcess process_;
};

// The router of the test process, started on first use. The router client
// keeps the first address it read, so a process has one router.
inline Router& router() {
    static Router r;
    return r;
}

}  // namespace svctest
