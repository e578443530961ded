// kiv_tqi: the generic Taqen interpreter. It loads the libraries named with
// "-l" and runs one Taqen function; the router and the object registrar are
// such runs. It has no database. It serves remote calls with its Taqen
// functions whenever the running code enters the event loop.
//
// What peers may call is the module it was asked to run (tqc/rfc/served.h):
// nothing of the other loaded libraries is served, so that a call of the
// router's functions sent to the registrar, which loads the router's
// library, is refused.
#include <string>
#include <vector>

#include "crfc/rfc.h"
#include "hosts/tqcintr.h"
#include "tqc/rfc/bind_rfc.h"
#include "tqc/rfc/rfcserve.h"
#include "tqc/rfc/served.h"

namespace {

std::string run_module;
std::vector<RfcServed> served;

void set_run_module(const std::string& module) {
    run_module = module;
    served = rfcserve_run_table(run_module);
    rfcserve_set_served(served);
}

void install_services() {
    bindings_register_rfc();
    rfcserve_install();
}

}  // namespace

int main(int argc, char** argv) {
    TqcintrHost host{};
    host.set_daemon_sock = &Rfc_set_daemon_sock;
    host.install_services = &install_services;
    host.set_run_module = &set_run_module;
    return tqcintr_main(argc, argv, host);
}
