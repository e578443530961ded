// The attribute cache: a permanent zone and a ring of entries in one slot
// array, found through hash indexes by id and by (owner, name), and the
// bookkeeping that undoes a rolled-back transaction's entries.
#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "dbi/attr.h"
#include "dbi/attr_internal.h"
#include "dbi/dbs.h"
#include "emi/emi.h"

namespace {

// Keeps attribute rows in memory so that lookups by id or by owner and name need no database read.
// Both indexes map to slot numbers in one array: slots below the boundary are permanent, the rest
// are reused in turn at the cursor. Rows enter through at_cache_add, and one shared buffer holds a
// single value too long for its slot. Changes are noted through at_touch, and the callbacks given
// to dbs_register_cache use those notes to drop or read again what a rollback made wrong.
constexpr std::size_t kInitialSlots = 1024;
// dbat_cache_resize grows the array when the ring has fewer slots than this left beside the
// permanent zone.
constexpr std::size_t kMinFreeSlots = 512;
// A value of 63 bytes stays in its slot, one of 64 to 1024 goes to the shared buffer, and one of
// 1025 is not kept at all.
constexpr std::size_t kInlineMax = 63;
constexpr std::size_t kOverflowMax = 1024;

struct NameKey {
    CVID owner;
    std::string name;
    bool operator==(const NameKey&) const = default;
};
struct NameKeyHash {
    std::size_t operator()(const NameKey& k) const {
        return std::hash<std::string>()(k.name) * 31 + static_cast<std::size_t>(k.owner);
    }
};

// Each slot in use is found through both indexes, and the cursor stays at or above the boundary.
// The indexes hold slot numbers, not pointers, so they outlive a move of the array when it grows.
struct Cache {
    std::vector<AtInfo> slots;
    std::size_t boundary = 0;  // slots below it are the permanent zone
    std::size_t cursor = 0;    // the ring's next slot
    std::unordered_map<std::int32_t, std::size_t> by_id;
    std::unordered_map<NameKey, std::size_t, NameKeyHash> by_name;
    std::int32_t overflow_owner = 0;  // the atid whose value the buffer holds
    std::string overflow;
    // Entries written by the open transaction: atid -> was permanent.
    std::unordered_map<std::int32_t, bool> touched;
    // Permanent entries that a rollback dropped and could not read again.
    std::unordered_set<std::int32_t> unrestored;
};
Cache g_cache;

// Frees a slot without moving the boundary, so a freed permanent slot stays as a hole in its zone.
void unindex(std::size_t slot) {
    AtInfo& e = g_cache.slots[slot];
    // A free slot still carries its old id and name. Unindexing it twice could erase the index
    // entry of the same attribute now living in another slot.
    if (!e.in_use) return;
    g_cache.by_id.erase(e.atid);
    g_cache.by_name.erase(NameKey{e.owner, e.name});
    if (g_cache.overflow_owner == e.atid) {
        g_cache.overflow_owner = 0;
        g_cache.overflow.clear();
    }
    e.in_use = false;
}

// Places a value by its length. A long value takes the buffer from whichever entry had it, and
// at_cache_value then answers nullopt for that entry.
void store_value(AtInfo& e, std::string_view value) {
    if (g_cache.overflow_owner == e.atid) {
        g_cache.overflow_owner = 0;
        g_cache.overflow.clear();
    }
    // Cleared first, so that a value too long for the slot leaves no old text behind to be read as
    // current.
    e.value.clear();
    if (value.size() <= kInlineMax) {
        e.value = value;
    } else if (value.size() <= kOverflowMax) {
        g_cache.overflow = value;
        g_cache.overflow_owner = e.atid;
    }
}

// Evicts the slot's occupant before writing. The id must be set before store_value runs, which
// records it as the buffer's owner.
void write_slot(std::size_t slot, const AtRow& row, bool perm) {
    unindex(slot);
    AtInfo& e = g_cache.slots[slot];
    e.in_use = true;
    e.perm = perm;
    e.atid = row.atid;
    e.table = 0;
    e.name = row.name;
    e.mtime = row.mtime;
    e.owner = row.owner;
    e.attype = row.attype;
    store_value(e, row.value);
    g_cache.by_id[e.atid] = slot;
    g_cache.by_name[NameKey{e.owner, e.name}] = slot;
}

void grow(std::size_t slots) {
    g_cache.slots.resize(slots);
}

// An entry by id, or nullptr.
AtInfo* lookup(std::int32_t atid) {
    auto it = g_cache.by_id.find(atid);
    return it == g_cache.by_id.end() ? nullptr : &g_cache.slots[it->second];
}

void drop(std::int32_t atid) {
    auto it = g_cache.by_id.find(atid);
    if (it != g_cache.by_id.end()) unindex(it->second);
}

// After a rollback a permanent entry must again say what the database
// holds: the permanent zone stands for every attribute of its owners.
// When the row cannot be read (the server is off-line), the entry goes all
// the same, since it may hold what was rolled back, and the zone counts as
// incomplete until a later read succeeds (at_cache_complete).
void restore_permanent(std::int32_t atid) {
    bool failed = false;
    auto row = at_read_row(atid, &failed);
    // Looked up after the read, so that nothing the read does to the index can leave the iterator
    // stale.
    auto it = g_cache.by_id.find(atid);
    if (failed)
        g_cache.unrestored.insert(atid);
    else
        g_cache.unrestored.erase(atid);
    // Covers a failed read as well as a row that no longer exists; the two differ in whether the
    // id stays in unrestored.
    if (!row) {
        if (it != g_cache.by_id.end()) unindex(it->second);
        return;
    }
    // The boundary stands for "no slot yet". With a boundary of 10 and a hole at 4, slot starts at
    // 10, becomes 4, and the search stops there.
    std::size_t slot = it != g_cache.by_id.end() ? it->second : g_cache.boundary;
    for (std::size_t i = 0; slot == g_cache.boundary && i < g_cache.boundary; ++i)
        if (!g_cache.slots[i].in_use) slot = i;
    if (slot < g_cache.boundary) write_slot(slot, *row, true);
}

void on_rollback() {
    // The map is moved out first, so a touch recorded while entries are read again cannot disturb
    // the loop.
    auto touched = std::move(g_cache.touched);
    g_cache.touched.clear();
    for (const auto& [atid, perm] : touched) {
        if (perm)
            restore_permanent(atid);
        else
            drop(atid);
    }
}

void on_commit() {
    g_cache.touched.clear();
    at_cache_complete();
}

void on_uncache() {
    dbat_cache_clear(ATREF_NULL);
}

bool on_reserve() {
    return dbat_cache_resize();
}

// The database is closed: no entry, permanent or not, belongs to the next.
void on_reset() {
    for (std::size_t i = 0; i < g_cache.slots.size(); ++i) unindex(i);
    g_cache.boundary = g_cache.cursor = 0;
    g_cache.touched.clear();
    g_cache.unrestored.clear();
}

// Called by the entry points that may come first; the flag is set before registering, so a nested
// call returns at once.
void register_once() {
    static bool done = false;
    if (done) return;
    done = true;
    DbsCacheOps ops;
    ops.name = "attrib";
    ops.init = dbat_cache_init;
    ops.uncache = on_uncache;
    ops.reserve = on_reserve;
    ops.rollback = on_rollback;
    ops.commit = on_commit;
    ops.reset = on_reset;
    dbs_register_cache(ops);
}

}  // namespace

AtInfo* at_cache_find(std::int32_t atid) {
    register_once();
    return lookup(atid);
}

AtInfo* at_cache_find_name(CVID owner, std::string_view name) {
    register_once();
    auto it = g_cache.by_name.find(NameKey{owner, std::string(name)});
    return it == g_cache.by_name.end() ? nullptr : &g_cache.slots[it->second];
}

AtInfo* at_cache_add(const AtRow& row) {
    register_once();
    if (g_cache.slots.empty()) dbat_cache_init();
    // The old copy goes first, so an id has one slot even when it changes zone.
    drop(row.atid);
    bool perm = dbs_perm_cache_mode();
    // A row read inside a transaction may be one the transaction wrote.
    if (dbt_intransac()) at_touch(row.atid, perm);
    // A permanent row takes the first ring slot, evicting what was there, and the boundary then
    // moves past it.
    std::size_t slot = perm ? g_cache.boundary : g_cache.cursor;
    write_slot(slot, row, perm);
    // A full array grows by half, for example from 1024 to 1536 slots, so the ring has room again.
    if (perm && ++g_cache.boundary >= g_cache.slots.size()) {
        if (dbs_cache_verbose()) EMI_PUSH(EMI_WARNING, MSG_DBAT_CACHE_ADJUSTED);
        grow(g_cache.slots.size() * 3 / 2);
    }
    // The cursor wraps to the boundary, not to 0: with 1024 slots and a boundary of 100, slot 1023
    // is followed by slot 100.
    if (++g_cache.cursor >= g_cache.slots.size()) g_cache.cursor = g_cache.boundary;
    if (g_cache.cursor < g_cache.boundary) g_cache.cursor = g_cache.boundary;
    // The address is taken last, since growing may have moved the array.
    return &g_cache.slots[slot];
}

bool at_cache_complete() {
    if (g_cache.unrestored.empty()) return true;
    // Inside a transaction the row read would hold the transaction's own
    // work, which a rollback could not tell from what was there before.
    if (dbt_intransac()) return false;
    // A copy, because restore_permanent changes the set while the loop runs.
    std::vector<std::int32_t> pending(g_cache.unrestored.begin(), g_cache.unrestored.end());
    for (std::int32_t atid : pending) restore_permanent(atid);
    return g_cache.unrestored.empty();
}

void at_cache_set_value(AtInfo& e, std::string_view value) {
    store_value(e, value);
}

// The old key is built from e.name, so it must be erased before the name changes. Like
// at_cache_set_value, this does not call at_touch.
void at_cache_rename(AtInfo& e, std::string_view name) {
    auto it = g_cache.by_id.find(e.atid);
    if (it == g_cache.by_id.end()) return;
    g_cache.by_name.erase(NameKey{e.owner, e.name});
    e.name = name;
    g_cache.by_name[NameKey{e.owner, e.name}] = it->second;
}

// An empty value also gives nullopt, since an empty slot text cannot be told from a value that was
// not kept.
std::optional<std::string> at_cache_value(const AtInfo& e) {
    if (g_cache.overflow_owner == e.atid) return g_cache.overflow;
    if (!e.value.empty()) return e.value;
    return std::nullopt;
}

void at_touch(std::int32_t atid, bool perm) {
    register_once();
    auto [it, fresh] = g_cache.touched.emplace(atid, perm);
    // Once permanent, a mark stays so: true followed by false remains true, and a rollback reads
    // the row again.
    if (!fresh) it->second = it->second || perm;
}

// Empties both zones but keeps the array's size if it has one.
bool dbat_cache_init() {
    register_once();
    if (g_cache.slots.empty()) grow(kInitialSlots);
    g_cache.boundary = 0;
    g_cache.cursor = 0;
    g_cache.unrestored.clear();
    for (std::size_t i = 0; i < g_cache.slots.size(); ++i) unindex(i);
    return true;
}

bool dbat_cache_resize() {
    // With 1024 slots and a boundary of 600, 424 are free, so the array grows to 1112.
    if (g_cache.slots.size() - g_cache.boundary < kMinFreeSlots + 1) {
        grow(g_cache.boundary + kMinFreeSlots);
        if (g_cache.cursor >= g_cache.slots.size()) g_cache.cursor = g_cache.boundary;
    }
    return true;
}

// A null reference clears the ring and spares the permanent zone; a given id is dropped from
// either.
void dbat_cache_clear(ATREF at) {
    if (at != ATREF_NULL) {
        drop(at.atid);
        return;
    }
    for (std::size_t i = g_cache.boundary; i < g_cache.slots.size(); ++i) unindex(i);
    g_cache.cursor = g_cache.boundary;
}

void dbat_cache_dump() {
    std::fprintf(stderr, "\n\n****************\nAttribute Cache:\n****************\n\n");
    int count = 0;
    for (const AtInfo& e : g_cache.slots) {
        if (!e.in_use) break;
        ++count;
        std::fprintf(stderr,
                     "ID:          %d\nTable Name:  %s\nName:        %s\nValue:       %s\n"
                     "Modified:    %d\nOwner CV:    %d\nType CV:     %d\nPermanent?:  %s\n%s\n",
                     e.atid, dbat_table_name(e.table), e.name.c_str(), e.value.c_str(), e.mtime,
                     e.owner, e.attype, e.perm ? "TRUE" : "FALSE", std::string(67, '-').c_str());
    }
    std::fprintf(stderr, "\n\nTotal attributes count = %d\n", count);
}

// Gives three texts per entry: five numbers joined by semicolons, the name and the value. A value
// kept outside its slot goes out empty, and after dbat_set_perm_cache counts as not cached.
std::vector<std::string> dbat_get_perm_cache() {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < g_cache.boundary; ++i) {
        const AtInfo& e = g_cache.slots[i];
        if (!e.in_use || !e.perm) continue;
        texts.push_back(std::to_string(e.atid) + ";" + std::to_string(e.table) + ";" +
                        std::to_string(e.mtime) + ";" + std::to_string(e.owner) + ";" +
                        std::to_string(e.attype));
        texts.push_back(e.name);
        texts.push_back(e.value);
    }
    return texts;
}

bool dbat_set_perm_cache(const std::vector<std::string>& texts) {
    // In this mode at_cache_add fills the permanent zone; it is switched off again on success and
    // failure alike.
    dbs_set_perm_cache_mode(true);
    dbat_cache_init();
    bool ok = texts.size() % 3 == 0;
    for (std::size_t i = 0; ok && i < texts.size(); i += 3) {
        std::int32_t f[5];
        std::string_view s = texts[i];
        // "12;0;900;7;3" gives id 12, table 0, time 900, owner 7 and type 3. The first four
        // numbers need a semicolon after them. The table number is parsed but not passed on, as
        // write_slot sets 0.
        for (int k = 0; k < 5 && ok; ++k) {
            auto semi = s.find(';');
            if (k < 4 && semi == std::string_view::npos) ok = false;
            std::string piece(s.substr(0, semi));
            char* end = nullptr;
            f[k] = static_cast<std::int32_t>(std::strtol(piece.c_str(), &end, 10));
            // strtol accepts an empty text without leaving a stray character, so that case needs
            // its own test.
            if (piece.empty() || *end) ok = false;
            if (semi != std::string_view::npos) s.remove_prefix(semi + 1);
        }
        if (ok) at_cache_add(AtRow{f[0], texts[i + 1], f[2], texts[i + 2], f[3], f[4]});
    }
    dbs_set_perm_cache_mode(false);
    return ok;
}

int dbat_cache_capacity() {
    return static_cast<int>(g_cache.slots.size());
}
// Counts the slots of the zone, holes included.
int dbat_cache_perm_count() {
    return static_cast<int>(g_cache.boundary);
}

bool dbat_cache_holds(ATREF at, bool with_value) {
    const AtInfo* e = lookup(at.atid);
    return e && (!with_value || at_cache_value(*e));
}
