// kiv_ess: the engine startup service.
#include "kiv_ess/ess.h"

int main(int argc, char** argv) {
    return ess_main(argc, argv);
}
