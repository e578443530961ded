// String-keyed hash tables grown by linear hashing: an insertion splits at
// most one bucket, so no insertion ever rehashes the whole table. A table lives
// in a memory context of its own under the creator's context, so closing the
// creator's context destroys it.
#pragma once

#include <cstdint>

#include "util/mtx.h"

struct Htbl;
struct HtblTraversal;
using HTBLID = Htbl*;            // nullptr: no table
using HtblWord = std::intptr_t;  // the value stored with a key, never interpreted
inline constexpr HTBLID HTBLID_BAD = nullptr;

// A traversal visits the buckets in order, each chain in insertion order.
enum class HtblGrowth {
    // Splits past five entries per bucket up to 1024 buckets, chosen by the
    // fixed string hash: the traversal order that stored orders depend on.
    // Past that the chains grow longer.
    Capped,
    // Splits past one entry per bucket without limit, with a hash that uses
    // every bit; for tables whose traversal order nobody sees.
    Unbounded,
};

// A new table in a context of its own under parent (MTXID_BAD for none);
// nullptr on failure, with nothing left allocated.
HTBLID htbl_create(MTXID parent, HtblGrowth growth = HtblGrowth::Capped);
// Inserts key (copied; compared byte for byte, "" included) or replaces its
// value; false when the entry cannot be allocated.
bool htbl_put(HTBLID table, const char* key, HtblWord value);
// The value of key, 0 when it is absent.
HtblWord htbl_get(HTBLID table, const char* key);
// Like htbl_get, but tells a stored 0 from an absent key: true and the value
// (when value is not nullptr) for a present key.
bool htbl_find(HTBLID table, const char* key, HtblWord* value);
// Removes key; false when it was absent.
bool htbl_delete(HTBLID table, const char* key);
// Removes every entry, keeping the buckets; false when the table had to be
// destroyed because its new entry context could not be opened.
bool htbl_clear(HTBLID table);
// Destroys the table and everything in it, open traversals included.
bool htbl_destroy(HTBLID table);
// The number of entries.
int htbl_count(HTBLID table);
// The number of buckets, for diagnosis and tests: 32 at creation, one more per
// split.
int htbl_bucket_count(HTBLID table);

// A traversal positioned before the first entry; nullptr on failure.
HtblTraversal* htbl_tv_create(HTBLID table);
// The next key and value (either address may be nullptr); false at the end,
// when the traversal has freed itself. The entry just returned may be deleted;
// any other change of the table ends what a traversal can promise. The key
// stays valid until its entry is deleted or the table cleared.
bool htbl_tv_next(HtblTraversal* tv, const char** key, HtblWord* value);
// Ends a traversal early.
bool htbl_tv_free(HtblTraversal* tv);
