// kiv_tqi: the generic Taqen interpreter. It loads the libraries named with
// "-l" and runs one Taqen function; the router and the object registrar are
// such runs. It has no database. It serves remote calls with its Taqen
// functions whenever the running code enters the event loop.
#include "crfc/rfc.h"
#include "kiv/tqcintr.h"
#include "tqc/rfc/bind_rfc.h"
#include "tqc/rfc/rfcserve.h"

namespace {

void install_services() {
    rfc_register();
    rfcserve_install();
}

}  // namespace

int main(int argc, char** argv) {
    TqcintrHost host{};
    host.set_daemon_sock = &Rfc_set_daemon_sock;
    host.install_services = &install_services;
    return tqcintr_main(argc, argv, host);
}
