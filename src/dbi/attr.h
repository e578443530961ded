// Attribute rows (table attrib): create, delete, write values by kind, read
// names, values, owners, types and times, and the attribute cache.
//
// Every write needs an open engine transaction (an assertion) and reports an
// SQL failure under its own name. Error values: ATREF_BAD (an SQL error)
// and ATREF_NULL (no such attribute) for references, nullopt for texts,
// 0 for numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbi/dbcv.h"

// An attribute reference: the attrib row id and the table selector (always
// 0: every attribute lives in attrib).
struct ATREF {
    std::int32_t atid = 0;
    std::int32_t table = 0;
    bool operator==(const ATREF&) const = default;
};
inline constexpr ATREF ATREF_NULL{0, 0};
inline constexpr ATREF ATREF_BAD{-1, 0};

// What dbat_create fills besides textval: intval, nothing, floatval or
// strval (the first 72 characters).
enum class AtKind : int { Int = 0, Generic = 1, Float = 2, String = 3 };

inline constexpr std::size_t DBAT_STRVAL_MAX = 72;
inline constexpr std::size_t DBAT_ACCVAL_MAX = 700;
inline constexpr int DBAT_NAME_MAX = 32;

// The table of a selector; a selector other than 0 is an assertion failure.
const char* dbat_table_name(std::int32_t table);

// Inserts an attribute of owner with the serialised text and the typed
// value, keeps the accelerated key in step; ATREF_NULL on failure.
ATREF dbat_create(CVID owner, std::string_view name, CVID attype, AtKind kind,
                  std::string_view text, std::string_view str, std::int32_t intval,
                  double floatval);
bool dbat_delete(ATREF at);
bool dbat_put_val_int(ATREF at, std::string_view text, std::int32_t mtime, std::int32_t value);
bool dbat_put_val_float(ATREF at, std::string_view text, std::int32_t mtime, double value);
bool dbat_put_val_gen(ATREF at, std::string_view text, std::int32_t mtime);
// Also keeps the accelerated key of the attribute in step.
bool dbat_put_val_str(ATREF at, std::string_view text, std::int32_t mtime, std::string_view value);
// The blob is a 4-byte big-endian length N and N bytes; only those N + 4
// bytes are stored. A shorter blob is refused.
bool dbat_set_binval(ATREF at, std::string_view blob);
// The stored blob, "" when none; nullopt on an SQL error or a damaged value
// (14700).
std::optional<std::string> dbat_binval(ATREF at);
bool dbat_has_binval(ATREF at);
// Renames; an accelerated old or new name moves the version's key.
bool dbat_set_name(ATREF at, std::string_view name);
bool dbat_set_modtime(ATREF at, std::int32_t time);

// The serialised value; nullopt (14701 for an unknown id) on failure.
std::optional<std::string> dbat_textval(ATREF at);
std::int32_t dbat_mod_time(ATREF at);
CVID dbat_owner(ATREF at);
CVID dbat_type(ATREF at);
// The owner's own attribute of that name: ATREF_NULL when none, ATREF_BAD on
// an SQL error.
ATREF dbat_get_atid(CVID owner, std::string_view name);
// The names of the owner's attributes (of type attype unless 0) in row order;
// nullopt on failure.
std::optional<std::vector<std::string>> dbat_get_attrs(CVID owner, CVID attype);
// Loads the named attributes of one version into the cache with one query;
// a leading "!" is ignored and built-in names are skipped.
bool dbat_cache_attrvals(CVID owner, const std::vector<std::string>& names);
// 1 to 32 characters: letters, digits, bytes above 127 and "!&=^~@#_.+-:".
bool dbat_valid_name(std::string_view name);

// ---- The attribute cache -------------------------------------------------------------

// Slots of a permanent zone (filled in permanent-cache mode, never evicted)
// and a ring of ordinary entries, indexed by id and by (owner, name). A value
// under 64 characters is kept inline; one of 64 to 1024 characters in the
// single overflow buffer; a longer one is read from the database each time.
bool dbat_cache_init();
bool dbat_cache_resize();
// Drops one entry; ATREF_NULL empties the ring (permanent entries stay).
void dbat_cache_clear(ATREF at);
void dbat_cache_dump();
// The permanent entries as hand-over texts, three per entry.
std::vector<std::string> dbat_get_perm_cache();
// Imports hand-over texts; false for a malformed entry.
bool dbat_set_perm_cache(const std::vector<std::string>& texts);
void dbat_free_atids_qid();
// For tests: the slot count, the permanent count and whether an entry is
// cached (and holds its value).
int dbat_cache_capacity();
int dbat_cache_perm_count();
bool dbat_cache_holds(ATREF at, bool with_value);
