// The version cache: a permanent zone and a first-in first-out ring of
// cvinfo records, found through a hash of their ids.
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <unordered_map>
#include <unordered_set>

#include "dbi/dbcv.h"
#include "dbi/dbs.h"
#include "emi/emi.h"
#include "platform/assert.h"

namespace {

constexpr int kInitialCapacity = 512;
// A ring with this many free slots or fewer is grown by dbcv_cache_resize, to exactly this many
// beyond the permanent zone.
constexpr int kMinFree = 256;

// Slots from perm_end up to capacity form the ring, and cursor is the slot the next add
// overwrites. index maps an id to its slot and must change together with in_use. A permanent add
// relies on cursor being equal to perm_end, as it is after dbcv_cache_init or dbcv_cache_clear(0),
// so that the zone grows without a gap.
struct VersionCache {
    bool created = false;
    int capacity = 0;
    int perm_end = 0;  // slots [0, perm_end) form the permanent zone
    int cursor = 0;
    // A deque keeps every record at its address when the cache grows.
    std::deque<cvinfo> slots;
    std::unordered_map<CVID, int> index;
    // Unlike perm_end, this falls when a permanent record is dropped, so the two differ once the
    // zone has a hole.
    int perm_live = 0;  // permanent records in use
    // Ids written or read inside the open transaction: a rollback drops them.
    std::unordered_set<CVID> touched;
};

VersionCache& C() {
    static VersionCache cache;
    return cache;
}

// Frees a slot without moving it or clearing its texts; calling it on a free slot does nothing.
// Both perm_end and cursor stay as they are, so a hole in the permanent zone is not refilled by
// the ring.
void drop_slot(int slot) {
    cvinfo& r = C().slots[slot];
    if (!r.in_use) return;
    auto it = C().index.find(r.cvid);
    // The index entry goes only if it still names this slot; otherwise it belongs to another
    // record of the same id.
    if (it != C().index.end() && it->second == slot) C().index.erase(it);
    if (r.permanent) --C().perm_live;
    r.in_use = false;
}

void note_touched(CVID cvid) {
    // Outside a transaction there is nothing a rollback could undo, so the id is not kept.
    if (dbt_intransac()) C().touched.insert(cvid);
}

cvinfo* lookup(CVID cvid) {
    auto it = C().index.find(cvid);
    return it == C().index.end() ? nullptr : &C().slots[it->second];
}

void rollback_touched() {
    // dbcv_cache_clear leaves the touched set alone, which keeps this iteration valid. The next
    // fetching lookup of a dropped id reads the row again.
    for (CVID id : C().touched) dbcv_cache_clear(id);
    C().touched.clear();
}

// Back to the cache of a fresh process, with its first capacity.
void reset_all() {
    VersionCache& c = C();
    // Destroys the records, so every cvinfo pointer handed out before is dangling; drop_all avoids
    // that by only freeing slots. created stays true, which keeps the callbacks from being
    // registered a second time.
    c.slots.clear();
    c.index.clear();
    c.touched.clear();
    c.perm_live = 0;
    c.capacity = kInitialCapacity;
    c.slots.resize(c.capacity + 1);
    c.perm_end = 0;
    c.cursor = 0;
    dbcv_release_cache_reset();
}

// Another connection committed: no record, permanent or not, can be
// trusted. The slots stay where they are, since a caller may hold one.
void drop_all() {
    VersionCache& c = C();
    for (int i = 0; i < static_cast<int>(c.slots.size()); ++i) drop_slot(i);
    c.touched.clear();
    // The zone keeps its size although its records are gone: with perm_end 100, the next add goes
    // to slot 100.
    c.cursor = c.perm_end;
    dbcv_release_cache_reset();
}

// The permanent-cache state changes whenever a permanent record does.
void mark_changed(const cvinfo& r) {
    if (r.permanent) dbs_set_perm_cache_state(2);
}

}  // namespace

bool dbcv_cache_init() {
    VersionCache& c = C();
    if (!c.created) {
        c.created = true;
        c.capacity = kInitialCapacity;
        c.slots.resize(c.capacity + 1);
        DbsCacheOps ops;
        ops.name = "compver";
        ops.init = dbcv_cache_init;
        // Id 0 empties the ring only, so permanent records survive this callback.
        ops.uncache = [] { dbcv_cache_clear(0); };
        ops.reserve = dbcv_cache_resize;
        ops.rollback = rollback_touched;
        // After a commit the touched records match the stored rows, so only the list of ids is
        // forgotten.
        ops.commit = [] { C().touched.clear(); };
        ops.reset = reset_all;
        ops.stale = drop_all;
        dbs_register_cache(ops);
    }
    // Runs on every call, not just the first. Existing records are not dropped here: they stay in
    // the index until an add overwrites their slot.
    c.perm_end = 0;
    c.cursor = 0;
    return true;
}

bool dbcv_cache_resize() {
    VersionCache& c = C();
    if (!c.created) dbcv_cache_init();
    if (c.capacity - c.perm_end > kMinFree) return true;
    // Never shrinks the cache, because this is reached only with 256 or fewer slots past the zone.
    // With perm_end 300 and capacity 512 there are 212, so capacity becomes 556.
    c.capacity = c.perm_end + kMinFree;
    c.slots.resize(c.capacity + 1);
    return true;
}

cvinfo* dbcv_cache_add(const cvinfo& fields) {
    VersionCache& c = C();
    if (!c.created) dbcv_cache_init();
    // One record per id: a fresh read replaces the older one.
    if (auto it = c.index.find(fields.cvid); it != c.index.end()) drop_slot(it->second);
    const int slot = c.cursor;
    drop_slot(slot);
    cvinfo& r = c.slots[slot];
    r = fields;
    r.in_use = true;
    // The current mode decides, not the flag in the passed record. Reading a permanent record
    // again with the mode off therefore moves it into the ring and leaves a hole in the zone.
    r.permanent = dbs_perm_cache_mode();
    // The hint is not taken over from the caller; it starts empty and is looked up from the
    // release id when needed.
    r.release_entry = nullptr;
    if (r.permanent) ++c.perm_live;
    c.index[r.cvid] = slot;
    note_touched(r.cvid);
    // The zone grows with each permanent add, and the capacity must grow before the cursor is
    // checked below, or no ring slot would be left. At capacity 512 the 512th permanent record
    // raises it to 768, and the cursor moves on to 512.
    if (r.permanent && ++c.perm_end >= c.capacity) {
        if (dbs_cache_verbose()) EMI_PUSH(EMI_WARNING, MSG_DBCV_CACHE_ADJUSTED);
        c.capacity += c.capacity / 2;
        c.slots.resize(c.capacity + 1);
    }
    // Wraps to the start of the ring, never into the permanent zone: with perm_end 100 and
    // capacity 512, slot 511 is followed by slot 100.
    if (++c.cursor >= c.capacity) c.cursor = c.perm_end;
    return &r;
}

const cvinfo* dbcv_cache_find(CVID cvid, bool fetch) {
    if (const cvinfo* r = lookup(cvid)) return r;
    // CVID_NULL and CVID_BAD are no row ids, so they give nullptr without a database query.
    return fetch && cvid > 0 ? dbcv_fetch_cvinfo(cvid) : nullptr;
}

void dbcv_cache_clear(CVID cvid) {
    VersionCache& c = C();
    if (!c.created) return;
    if (cvid != 0) {
        auto it = c.index.find(cvid);
        if (it != c.index.end()) drop_slot(it->second);
        return;
    }
    c.cursor = c.perm_end;
    for (int i = c.perm_end; i < c.capacity; ++i) drop_slot(i);
}

// Stores the text as given, so name and version must arrive already folded. An id that is not
// cached is ignored, since a later fetch reads the row anyway. Passing a field that holds a number
// is an assertion.
void dbcv_cache_update(CvField field, CVID cvid, std::string_view text) {
    cvinfo* r = lookup(cvid);
    if (!r) return;
    switch (field) {
        case CvField::Status:
            r->status = text;
            break;
        case CvField::Owner:
            r->owner = text;
            break;
        case CvField::Subsystem:
            r->subsystem = text;
            break;
        case CvField::Cvtype:
            r->cvtype = text;
            break;
        case CvField::Name:
            r->name = text;
            break;
        case CvField::Version:
            r->version = text;
            break;
        default:
            KIV_ASSERT(false);
    }
    // A rollback restores the row but not this copy, so the id is noted for dropping.
    note_touched(cvid);
    mark_changed(*r);
}

void dbcv_cache_update(CvField field, CVID cvid, std::int32_t value) {
    cvinfo* r = lookup(cvid);
    if (!r) return;
    switch (field) {
        case CvField::CreateTime:
            r->create_time = value;
            break;
        case CvField::ModifyTime:
            r->modify_time = value;
            break;
        case CvField::IsAsm:
            r->is_asm = value;
            break;
        case CvField::IsProduct:
            r->is_product = value;
            break;
        case CvField::HasCvtype:
            r->has_cvtype = value;
            break;
        case CvField::HasSuperType:
            r->has_super_type = value;
            break;
        case CvField::Release:
            r->release = value;
            // The old hint names the previous release, so it is cleared along with the id change.
            r->release_entry = nullptr;
            break;
        default:
            KIV_ASSERT(false);
    }
    note_touched(cvid);
    mark_changed(*r);
}

void dbcv_cache_touch(CVID cvid) {
    cvinfo* r = lookup(cvid);
    if (!r) return;
    note_touched(cvid);
    mark_changed(*r);
}

bool dbcv_is_perm_cached(CVID cvid) {
    const cvinfo* r = lookup(cvid);
    return r && r->permanent;
}

bool dbcv_perm_cache_loaded() {
    // Counts live records instead of testing perm_end, which stays above 0 even when every
    // permanent record has been dropped.
    return C().perm_live > 0;
}

int dbcv_cache_capacity() {
    return C().capacity;
}
int dbcv_cache_perm_count() {
    // The size of the zone in slots, including those whose record was dropped.
    return C().perm_end;
}

// ---- Hand-over of the permanent zone ---------------------------------------------------

std::vector<std::string> dbcv_get_perm_cache() {
    std::vector<std::string> out;
    VersionCache& c = C();
    for (int i = 0; i < c.perm_end; ++i) {
        const cvinfo& r = c.slots[i];
        if (!r.in_use) continue;
        // Ten 32-bit numbers take at most 11 characters each; with nine separators and the
        // terminator that is 120, so nothing is cut off.
        char nums[160];
        std::snprintf(nums, sizeof nums, "%d;%d;%d;%d;%d;%d;%d;%d;%d;%d", r.cvid, r.create_time,
                      r.modify_time, r.is_asm, r.is_model, r.is_product, r.has_cvtype, r.has_model,
                      r.has_super_type, r.release);
        // The order of the numbers and of the six texts must match import_entry, which reads them
        // by position. The release travels as its id only, without the cache hint.
        out.insert(out.end(), {nums, r.status, r.owner, r.subsystem, r.cvtype, r.name, r.version});
    }
    return out;
}

namespace {

// Ten decimal numbers separated by ";"; false for anything else.
bool parse_numbers(const std::string& text, std::int32_t (&v)[10]) {
    const char* p = text.c_str();
    for (int i = 0; i < 10; ++i) {
        char* end = nullptr;
        long n = std::strtol(p, &end, 10);
        // An empty field converts nothing and leaves end at p, so "12;;3" fails at its second
        // number.
        if (end == p || n < INT32_MIN || n > INT32_MAX) return false;
        v[i] = static_cast<std::int32_t>(n);
        p = end;
        if (i < 9) {
            if (*p != ';') return false;
            ++p;
        }
    }
    // Text after the tenth number makes the whole entry invalid.
    return *p == '\0';
}

// Expects seven consecutive strings at t. Every check comes before the add, so a rejected entry
// leaves the cache untouched.
bool import_entry(const std::string* t) {
    std::int32_t v[10];
    if (!parse_numbers(t[0], v)) return false;
    // Texts longer than their columns cannot come from a sound export.
    static constexpr std::size_t kMax[] = {CV_STATUS_MAX, CV_OWNER_MAX, CV_SUBSYSTEM_MAX,
                                           CV_CVTYPE_MAX, CV_NAME_MAX,  CV_VERSION_MAX};
    for (int i = 0; i < 6; ++i)
        if (t[i + 1].size() > kMax[i]) return false;
    if (v[0] <= 0) return false;
    cvinfo r;
    r.cvid = v[0];
    r.create_time = v[1];
    r.modify_time = v[2];
    r.is_asm = v[3];
    r.is_model = v[4];
    r.is_product = v[5];
    r.has_cvtype = v[6];
    r.has_model = v[7];
    r.has_super_type = v[8];
    r.release = v[9];
    r.status = t[1];
    r.owner = t[2];
    r.subsystem = t[3];
    r.cvtype = t[4];
    r.name = t[5];
    r.version = t[6];
    // Becomes permanent only because dbcv_set_perm_cache has switched the mode on.
    dbcv_cache_add(r);
    return true;
}

}  // namespace

bool dbcv_set_perm_cache(const std::vector<std::string>& texts) {
    // The mode must be on before the first add, and the init below puts cursor and perm_end both
    // at 0, so the imported records fill the zone from its first slot.
    dbs_set_perm_cache_mode(true);
    dbcv_cache_init();
    // 14 texts are two entries; 15 are refused before anything is imported. An empty list succeeds
    // and adds nothing.
    bool ok = texts.size() % 7 == 0;
    for (std::size_t i = 0; ok && i < texts.size(); i += 7) ok = import_entry(&texts[i]);
    if (!ok) {
        // A half-imported zone is not the other process's cache: drop it.
        for (int i = 0; i < C().perm_end; ++i) drop_slot(i);
        dbcv_cache_init();
    }
    dbs_set_perm_cache_mode(false);
    return ok;
}

void dbcv_cache_dump() {
    VersionCache& c = C();
    std::fputs("\n\n****************\nCV Cache:\n****************\n\n", stderr);
    int count = 0;
    auto flag = [](int v) { return v ? "TRUE" : "FALSE"; };
    // Walks from slot 0 and ends at the first free slot, so the total printed below covers that
    // unbroken run of records.
    for (int i = 0; i < c.capacity && c.slots[i].in_use; ++i, ++count) {
        const cvinfo& r = c.slots[i];
        // An is_product of -1 (NULL) prints as FALSE, the same as 0.
        std::fprintf(stderr,
                     "ID:           %d\nSubsystem:    %s\nCvtype:       %s\nName:         %s\n"
                     "Version:      %s\nRelease:      %d\nOwner:        %s\nStatus:       %s\n"
                     "Created:      %d\nModified:     %d\nIs_asm?:      %s\nIs_model?:    %s\n"
                     "Is_product?: %s\nModel CV:     %d\nType CV:      %d\nSuper Type :  %d\n"
                     "Permanent?:   %s\n%s\n",
                     r.cvid, r.subsystem.c_str(), r.cvtype.c_str(), r.name.c_str(),
                     r.version.c_str(), r.release, r.owner.c_str(), r.status.c_str(), r.create_time,
                     r.modify_time, flag(r.is_asm), flag(r.is_model), flag(r.is_product > 0),
                     r.has_model, r.has_cvtype, r.has_super_type, flag(r.permanent),
                     std::string(67, '-').c_str());
    }
    std::fprintf(stderr, "\n\nTotal CV Count: %d\n", count);
}
