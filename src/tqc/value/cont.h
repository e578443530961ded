// Steps shared by the two container types, arrays and tables.
#pragma once

#include "tqc/value/dval.h"
#include "util/mtx.h"

// The cell takes over t's block: an initialised address of base type bt,
// owned by t's context.
void cont_install(DVAL* cell, const DVAL* t, int bt);

// What assigning a container needs of its type.
struct ContOps {
    int basetype;
    const DVAL* (*template_of)(const DVAL* uninitialised);  // its template cell(s)
    bool (*copy)(MTXID mtx, const DVAL* src, DVAL* dst);
    bool (*reparent)(MTXID mtx, DVAL* cell);
    void (*destroy)(DVAL* cell);
};

// Assigns src to dst (in dst's context): an uninitialised source leaves dst
// uninitialised with src's template; otherwise dst gets a copy, or with copy
// false takes src's storage over (src is left without it). False when
// memory runs out, dst then unchanged.
bool cont_assign(DVAL* dst, DVAL* src, bool copy, const ContOps& ops);
