// kiv_tqi: the generic Taqen interpreter. It loads the libraries named with
// "-l" and runs one Taqen function; the router and the object registrar are
// such runs. It has no database.
#include "kiv/tqcintr.h"

int main(int argc, char** argv) {
    TqcintrHost host{};
    return tqcintr_main(argc, argv, host);
}
