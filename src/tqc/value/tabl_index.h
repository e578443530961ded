// The hash index of a table: typed keys hash and compare as their text forms
// would, without writing the text for the common kinds (integral, boolean,
// float, void, string and binary keys, plain or generic).
#pragma once

#include <cstdint>

#include "tqc/value/tabl.h"

std::uint32_t tabl_key_hash(TABL* t, const DVAL* key);
bool tabl_key_equal(TABL* t, const DVAL* a, const DVAL* b);

bool tidx_init(MTXID ctx, TablIndex* ix);
void tidx_clear(TablIndex* ix);
// The position of key (hash h), or -1.
std::int32_t tidx_find(TABL* t, const DVAL* key, std::uint32_t h);
// Adds an entry for a key known to be absent.
bool tidx_insert(MTXID ctx, TablIndex* ix, std::uint32_t h, std::int32_t pos);
// Removes the entry of position pos (its key hashing to h).
void tidx_erase(TablIndex* ix, std::uint32_t h, std::int32_t pos);
// The entry of old_pos (key hash h) now names new_pos.
void tidx_repoint(TablIndex* ix, std::uint32_t h, std::int32_t old_pos, std::int32_t new_pos);
bool tidx_copy(MTXID ctx, const TablIndex* from, TablIndex* to);
