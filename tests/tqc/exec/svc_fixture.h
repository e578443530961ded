// Fixtures of the services around the executor core (C calls, methods,
// embedding, trace): modules built with xtest's builder and patched where
// the builder has no form of its own (C-function links, declared
// parameters).
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "tqc/exec/embed.h"
#include "xtest.h"

namespace svc {

using xtest::FRM;
using xtest::IMM;
using xtest::REL;
using xtest::SEG;
using xtest::STK;

// One parameter: its name and the template cell of its type.
struct Param {
    const char* name;
    DVAL tmpl;
};

// Changes to an image after the builder made it.
class Patch {
public:
    // The builder's link at index becomes a C-function link.
    Patch& cfunc(OSEGINX link) {
        cfuncs_.push_back(link);
        return *this;
    }
    // Declares the parameters of function fn.
    Patch& params(const char* fn, std::vector<Param> ps) {
        params_.push_back({fn, std::move(ps)});
        return *this;
    }
    void apply(OIMG* img) const;

private:
    std::vector<OSEGINX> cfuncs_;
    std::vector<std::pair<std::string, std::vector<Param>>> params_;
};

// Builds, patches and adds the module; its id (-1 on failure).
int load(xtest::ModBuilder& b, const Patch& patch = Patch());

// An uninitialised cell of a type: a parameter template.
inline DVAL type_cell(int bt) {
    DVAL d{};
    dval_set(&d, bt, 0, MTXID_BAD, 0);
    return d;
}

// Writes the module as an object file at path (for the host program).
bool write_object(xtest::ModBuilder& b, const Patch& patch, const std::string& path);

}  // namespace svc
