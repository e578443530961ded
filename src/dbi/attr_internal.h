// What the attribute table access and the attribute cache share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dbi/attr.h"

// One attrib row as the cache keeps it.
struct AtRow {
    std::int32_t atid = 0;
    std::string name;
    std::int32_t mtime = 0;
    std::string value;
    CVID owner = 0;
    CVID attype = 0;
};

// One cache slot.
struct AtInfo {
    bool in_use = false;
    bool perm = false;
    std::int32_t atid = 0;
    std::int32_t table = 0;
    std::string name;
    std::string value;  // under 64 characters; longer values live elsewhere
    std::int32_t mtime = 0;
    CVID owner = 0;
    CVID attype = 0;
};

// Entries stay at their address until their slot is reused or dropped.
AtInfo* at_cache_find(std::int32_t atid);
AtInfo* at_cache_find_name(CVID owner, std::string_view name);
// Adds a row at the ring cursor (permanent in permanent-cache mode).
AtInfo* at_cache_add(const AtRow& row);
void at_cache_set_value(AtInfo& e, std::string_view value);
void at_cache_rename(AtInfo& e, std::string_view name);
// The cached value, nullopt when it must be read from the database.
std::optional<std::string> at_cache_value(const AtInfo& e);
// Records that the open transaction changed the attribute, so that a
// rollback drops (or, when permanent, re-reads) its entry.
void at_touch(std::int32_t atid, bool perm);
// Reads one row by id; nullopt when none (or after a report, and then
// *failed is set when given).
std::optional<AtRow> at_read_row(std::int32_t atid, bool* failed = nullptr);
// True when the permanent zone holds every attribute of its owners: after
// a rollback whose permanent entries could not be read again (the server
// off-line) it does not, until they are read again here.
bool at_cache_complete();
