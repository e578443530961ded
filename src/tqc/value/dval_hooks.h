// What values need of the executor, one layer up: its registry of absolute
// pointers into container storage. The executor registers its functions at
// start-up; until then nothing is registered and the calls do nothing.
#pragma once

#include "tqc/value/dval.h"

// Ranges are inclusive: [first, last] are the addresses of the first and the
// last cell concerned.
struct DvalExecHooks {
    // Cells [old_first, old_last] now live at new_first onwards.
    void (*ptr_relocate)(const DVAL* old_first, const DVAL* old_last, DVAL* new_first);
    // Cells [first, last] are about to be freed or overwritten.
    void (*ptr_invalidate)(const DVAL* first, const DVAL* last);
    // True while any pointer is registered; nullptr means "always ask".
    bool (*ptr_any)();
};

// Installs the executor's functions; a member left nullptr keeps doing nothing.
void dval_set_exec_hooks(const DvalExecHooks& hooks);
// Forwards to the registered functions.
void dval_ptr_relocate(const DVAL* old_first, const DVAL* old_last, DVAL* new_first);
void dval_ptr_invalidate(const DVAL* first, const DVAL* last);
// False when no pointer can be registered: walks over nested storage skip.
bool dval_ptr_any();
