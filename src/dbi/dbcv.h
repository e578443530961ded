// Component versions: the compver table, the release table and the version
// cache.
//
// A version is one compver row, named by subsystem, cvtype, name and
// version and identified by its serial row id, the CVID. In the lower case
// mode of the database, name and version are folded to lower case before
// they are stored, compared or searched; subsystem and cvtype never are.
// Every write needs an open engine transaction (an assertion).
//
// Error values: an operation that returns a CVID gives 0 for "not found"
// and CVID_BAD after an SQL error (reported on the error stack); texts give
// nullopt for both.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbi/dbad.h"

using CVID = std::int32_t;
inline constexpr CVID CVID_NULL = 0;
inline constexpr CVID CVID_BAD = -1;

// Lengths of the fields, in characters.
inline constexpr int CV_STATUS_MAX = 35;
inline constexpr int CV_OWNER_MAX = 35;
inline constexpr int CV_SUBSYSTEM_MAX = 48;
inline constexpr int CV_CVTYPE_MAX = 16;
inline constexpr int CV_NAME_MAX = 180;
inline constexpr int CV_VERSION_MAX = 96;
inline constexpr int CV_RELEASE_MAX = 188;
// The widths of the status and owner columns (the records hold more).
inline constexpr int CV_STATUS_COLUMN = 16;
inline constexpr int CV_OWNER_COLUMN = 32;

// One entry of the release-name cache.
struct DbReleaseEntry {
    int id = -1;  // -1: free
    std::string name;
};

// One cached compver row.
struct cvinfo {
    bool in_use = false;
    bool permanent = false;  // added while the permanent-cache mode was on
    CVID cvid = 0;
    std::string status;
    std::int32_t create_time = 0;
    std::int32_t modify_time = 0;
    std::string owner;
    int is_asm = 0;
    int is_model = 0;
    std::string subsystem;
    std::string cvtype;
    std::string name;
    std::string version;
    int release = 0;                                // 0: none
    const DbReleaseEntry* release_entry = nullptr;  // a hint, checked on use
    int is_product = -1;                            // -1: NULL in the database
    CVID has_cvtype = 0;
    CVID has_model = 0;
    CVID has_super_type = 0;  // 0: none
};

// ---- The compver table --------------------------------------------------------

// The id of the version with the four parts; 0 when none, CVID_BAD after an
// SQL error. A name over 180 or a version over 96 characters pushes 14611 /
// 14612 and gives 0 without asking the database.
CVID dbcv_identify(std::string_view subsystem, std::string_view cvtype, std::string_view name,
                   std::string_view version);

struct DbcvNew {
    std::string subsystem, cvtype, name, version, owner, status;
    std::int32_t create_time = 0;  // also the modify time
    int is_asm = 0;
    int is_model = 0;
    int is_product = -1;  // -1 is stored as NULL
    CVID has_cvtype = 0;
    CVID has_model = 0;
    std::optional<std::string> release;  // nullopt: none (NULL)
};
// Inserts a version (not cached); the new CVID, 0 after a message.
CVID dbcv_create(const DbcvNew& cv);
// True when nothing references the version any more; else false with the
// first refusal (14601..14608) or an SQL error pushed.
bool dbcv_delete_chk(CVID cvid);
// Deletes the row and drops it from the cache; false after reporting.
bool dbcv_delete(CVID cvid);

// Field setters: update the row, then the cached record; false after
// reporting.
bool dbcv_set_create_time(CVID cvid, std::int32_t time);
bool dbcv_set_modify_time(CVID cvid, std::int32_t time);
bool dbcv_set_status(CVID cvid, std::string_view status);
// Gives every version whose status is from the status to (a model that
// changes the code of one of its statuses); the version cache forgets its
// records. Needs an open transaction; false after reporting.
bool dbcv_recode_status(std::string_view from, std::string_view to);
bool dbcv_set_owner(CVID cvid, std::string_view owner);
bool dbcv_set_subsystem(CVID cvid, std::string_view subsystem);
bool dbcv_set_cvtype(CVID cvid, std::string_view cvtype);
bool dbcv_set_name(CVID cvid, std::string_view name);        // folded
bool dbcv_set_version(CVID cvid, std::string_view version);  // folded
bool dbcv_set_is_asm(CVID cvid, int is_asm);
bool dbcv_set_is_product(CVID cvid, int is_product);  // -1: NULL
bool dbcv_set_type(CVID cvid, CVID has_cvtype);
bool dbcv_set_supertype(CVID cvid, CVID has_super_type);  // 0: NULL
// A release name (created when new), nullopt for none.
bool dbcv_set_release(CVID cvid, const std::optional<std::string>& release);
bool dbcv_set_ui_info(CVID cvid, std::string_view text);

// "subsystem/cvtype/name/version"; nullopt when the version has no row.
std::optional<std::string> dbcv_fullname(CVID cvid);
// "name,version:cvtype:subsystem"; nullopt when the version has no row.
std::optional<std::string> dbcv_objectname(CVID cvid);

// Part names: kind is "subsystem", "cvtype", "name" or "version" (limits 48,
// 16, 180, 96; any other kind checks the characters only).
bool dbcv_check_partname(std::string_view kind, std::string_view value, bool quiet);
bool dbcv_valid_partname(std::string_view kind, std::string_view value);
bool dbcv_valid_partname_quiet(std::string_view kind, std::string_view value);

// ---- Releases -----------------------------------------------------------------------

// The id of a release name: 0 for nullopt, -1 when missing and not
// creating, or after a message (14613 for a name over 188 characters).
int dbcv_get_release_id_local(const std::optional<std::string>& name, bool create);
// The same, never creating.
int dbcv_get_release_id(const std::optional<std::string>& name);
// The release name of a version; nullopt when it has none.
std::optional<std::string> dbcv_release(CVID cvid);
// The cache entry of a release id (the hint when it already names it); the
// fixed empty entry for 0; nullptr when the id has no name or on an SQL error.
const DbReleaseEntry* get_latest_release_entry(int id, const DbReleaseEntry* hint);
// Forgets every cached release name.
void dbcv_release_cache_reset();
// Deletes the release rows no version uses, in its own transaction.
bool dbcv_cleanup_releases();

// ---- Field readers (through the cache) -----------------------------------------------

std::optional<std::string> dbcv_status(CVID cvid);
std::optional<std::string> dbcv_owner(CVID cvid);
std::optional<std::string> dbcv_subsystem(CVID cvid);
std::optional<std::string> dbcv_cvtype(CVID cvid);
std::optional<std::string> dbcv_name(CVID cvid);
std::optional<std::string> dbcv_version(CVID cvid);
int dbcv_is_asm(CVID cvid);    // 0 when the version does not exist
int dbcv_is_model(CVID cvid);  // 0 when the version does not exist
std::int32_t dbcv_create_time(CVID cvid);
std::int32_t dbcv_modify_time(CVID cvid);
// 0/1, -1 when unset or no row, 0 after an SQL error.
int dbcv_is_product(CVID cvid);
CVID dbcv_model(CVID cvid);
CVID dbcv_type(CVID cvid);
CVID dbcv_supertype(CVID cvid);
// The stored ui_info text; nullopt when no row or on error.
std::optional<std::string> dbcv_ui_info(CVID cvid);
bool dbcv_exists(CVID cvid);

// ---- The version cache -----------------------------------------------------------------

// A permanent zone filled while the permanent-cache mode is on, never
// evicted, and a ring of ordinary entries overwritten first in, first out.
// Lookups go through a hash of the ids. Records stay at their address until
// their slot is reused or dropped.

// Creates the cache when needed; the permanent zone and the cursor start over.
bool dbcv_cache_init();
// Keeps more than 256 ring slots free.
bool dbcv_cache_resize();
// Adds a record at the cursor (replacing a record of the same id).
cvinfo* dbcv_cache_add(const cvinfo& fields);
// The cached record; with fetch a miss reads the row. nullptr when none.
const cvinfo* dbcv_cache_find(CVID cvid, bool fetch);
// Reads the row and caches it; nullptr when no row or after reporting.
const cvinfo* dbcv_fetch_cvinfo(CVID cvid);
// Runs "select unique compver.<the cached columns> from " + text and caches
// the rows the ring can hold; every id in row order, nullopt on failure.
std::optional<IdList> dbcv_fetch_cvinfo_query(const SqlInputs& in, std::string_view text);
void free_cvinfoq_qid();
// Loads the versions (as many as the ring holds) with one statement; false
// only when out of memory.
bool dbcv_cache_cvs(const IdList& ids);
// Drops one record; 0 empties the ring (the permanent zone stays).
void dbcv_cache_clear(CVID cvid);

enum class CvField : int {
    Status = 0,
    CreateTime = 1,
    ModifyTime = 2,
    Owner = 3,
    IsAsm = 4,
    Subsystem = 5,
    Cvtype = 6,
    Name = 7,
    Version = 8,
    IsProduct = 9,
    HasCvtype = 10,
    HasSuperType = 11,
    Release = 12,
};
// Writes a changed field into a cached record (no fetch); a permanent record
// sets the permanent-cache state to 2.
void dbcv_cache_update(CvField field, CVID cvid, std::string_view text);
void dbcv_cache_update(CvField field, CVID cvid, std::int32_t value);
// Marks the permanent-cache state as changed when the version is cached
// permanently; the record counts as touched by the open transaction.
void dbcv_cache_touch(CVID cvid);
bool dbcv_is_perm_cached(CVID cvid);
// True while the cache holds permanent records.
bool dbcv_perm_cache_loaded();
// The permanent zone as hand-over texts, seven per record.
std::vector<std::string> dbcv_get_perm_cache();
// Imports hand-over texts; false (permanent mode off again) for a malformed
// entry.
bool dbcv_set_perm_cache(const std::vector<std::string>& texts);
// Prints the cache to standard error.
void dbcv_cache_dump();

// For tests and tools: the slot counts.
int dbcv_cache_capacity();
int dbcv_cache_perm_count();
