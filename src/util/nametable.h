// Name tables: unique names mapped to data pointers, each name with a stable
// integer id. Ids start at 1 and are never reused, not even after a clear.
// Names are compared exactly. A table lives in a memory context of its own
// under the creator's context, so closing the creator's context destroys it.
//
// Lookups are linear: tables hold the few named objects of one owner.
// Passing a destroyed table or a spent iterator is a caller bug and fails an
// assertion (every table and iterator carries a signature).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "util/mtx.h"

inline constexpr std::uint32_t NTBL_SIGNATURE = 0x4E54424C;  // "NTBL"

struct ntbl_table;
struct ntbl_iter;
using NTBLID = ntbl_table*;  // nullptr: no table

struct NtblEntry {
    int id;
    std::string_view name;  // owned by the table, valid until removed or cleared
    void* data;
};

// A new empty table under parent (MTXID_BAD for a root); nullptr on failure.
NTBLID ntbl_create(MTXID parent);
// Adds the name with the data, or replaces the data of an existing name; the
// name's id, or 0 on failure. A table that cannot grow is destroyed.
int ntbl_add(NTBLID table, std::string_view name, void* data);
// Removes the name (the last entry moves into its place); false when absent.
bool ntbl_remove(NTBLID table, std::string_view name);
// The data of the name; nullptr when absent.
void* ntbl_lookup(NTBLID table, std::string_view name);
// The entry with the id; nullopt when there is none.
std::optional<NtblEntry> ntbl_get_by_id(NTBLID table, int id);
// Drops every name; ids go on from where they were. False when the table had
// to be destroyed because its new name context could not be opened.
bool ntbl_clear(NTBLID table);
// Destroys the table and everything in it.
bool ntbl_destroy(NTBLID table);
// The position of the name among the entries; the entry count when absent.
int ntbl_find_index(NTBLID table, std::string_view name);

// An iterator at the first entry; nullptr without memory.
ntbl_iter* ntbl_iter_create(NTBLID table);
// The next entry (its id is never 0); nullopt at the end, when the iterator
// frees itself.
std::optional<NtblEntry> ntbl_iter_next(ntbl_iter* iter);
