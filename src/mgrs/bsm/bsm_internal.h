// What the files of the binding-site manager share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mgrs/bsm/bsm.h"
#include "mgrs/core/method.h"

// Cuts a descriptor at its first three "/" into four parts.
std::vector<std::string> bsm_split_descriptor(std::string_view text);

// The binding methods of the last binding-site type handled.
struct BsmMethods {
    MgrsMethod bind, pre_rebind, rebind, post_rebind;
};
// Brings the cache to the site's type; nullptr when the type cannot be
// read or a lookup failed.
const BsmMethods* bsm_cache_methods(BSID site);

// Set while orphans are removed or the first step of a default rebind
// unbinds: bsm_unbind_child then leaves the orphans to them.
struct BsmFlags {
    bool removing_orphans = false;
    bool rebind_first_step = false;
};
BsmFlags& bsm_flags();

// The checks of bind and rebind on the project (steps before the hooks).
bool bsm_project_checks(BSID site, CVID project, CVID child);

// True, with 7809 pushed, when binding child at a site of owner would put
// child below itself in the project (child is owner or one of its
// ancestors there); also true, with the reading's messages, when the
// project's bindings cannot be read.
bool bsm_refuse_loop(CVID child, CVID owner, CVID project);

// A binding was made, changed or removed: the caches that answer from
// bindings (the type names of a model) forget what they hold.
void bsm_binding_changed();
