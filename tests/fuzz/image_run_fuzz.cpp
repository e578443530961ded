// The module manager and the executor together: every library that loads is
// run (image_run.h says how, and what must hold).
#include <cstddef>
#include <cstdint>

#include "image_run.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    image_run::run_bytes(data, size);
    return 0;
}
