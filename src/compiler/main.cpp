// kiv_tqc: the Taqen compiler.
#include "compiler/tqc.h"

int main(int argc, char** argv) {
    return tqc_main(argc, argv);
}
