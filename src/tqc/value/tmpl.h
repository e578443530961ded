// The template registry: shared, never-freed copies of the element templates
// that uninitialised arrays and tables point to, interned by their text form
// through a hash, so equal templates share one record.
#pragma once

#include "tqc/value/dval.h"

// The registry's first cell for these templates (second: the value template
// of a table, or nullptr), adding a record when none has the same key. A
// table's pair lies in two consecutive cells. nullptr when memory ran out.
const DVAL* dutl_tmpl_intern(const DVAL* first, const DVAL* second = nullptr);
// The registry's context, opened on first use.
MTXID dutl_tmpl_mtx();
// The number of records, for tests.
int dutl_tmpl_count();
