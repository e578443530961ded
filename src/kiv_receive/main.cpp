// kiv_receive: receives a distributed change package into a database as the
// product's administrator.
#include "kiv_receive/receive.h"

int main(int argc, char** argv) {
    return receive_main(argc, argv);
}
