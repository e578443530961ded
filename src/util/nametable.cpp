// Everything of a table lives in its own contexts, never in the plain heap,
// so that closing the creator's context frees the table without a call.
#include "util/nametable.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "platform/assert.h"

namespace {

constexpr int kInitialCapacity = 10;

struct Entry {
    int id;
    std::size_t len;
    char* name;  // in the name context, NUL-terminated
    void* data;
};

}  // namespace

struct ntbl_table {
    MTXID mtx;    // the table context: this record, the entries, iterators
    MTXID names;  // a child of mtx holding the name copies
    int capacity;
    int count;
    int next_id;  // never reset, so ids are not reused
    Entry* entries;
    std::uint32_t signature;
};

struct ntbl_iter {
    ntbl_table* table;
    int pos;
    std::uint32_t signature;
};

namespace {

void check(const ntbl_table* t) {
    KIV_NOT_NIL(t);
    KIV_ASSERT(t->signature == NTBL_SIGNATURE);
}

MTXID open_child(MTXID parent) {
    MTXID id = MTX_OPEN();
    // A parent of MTXID_BAD asks for a root, so the new context is returned as it is. If linking
    // to a real parent fails, the context is closed here, since no owner would ever free it.
    if (id == MTXID_BAD || parent == MTXID_BAD || mtx_set_parent(parent, id)) return id;
    mtx_close(id);
    return MTXID_BAD;
}

// The stored length takes part in the comparison, so a NUL inside a name does not cut it short.
// The "absent" result, count, is also the slot where ntbl_add appends.
int find(const ntbl_table* t, std::string_view name) {
    for (int i = 0; i < t->count; ++i) {
        const Entry& e = t->entries[i];
        if (std::string_view(e.name, e.len) == name) return i;
    }
    return t->count;
}

NtblEntry view(const Entry& e) {
    return {e.id, std::string_view(e.name, e.len), e.data};
}

// Grows the entry array by half; a table that cannot grow is destroyed.
bool grow(ntbl_table* t) {
    // Capacities run 10, 15, 22, 33. The start must be at least 2, because half of 1 rounds to 0
    // and the array would not grow.
    int capacity = t->capacity + t->capacity / 2;
    void* entries =
        mtx_realloc(t->mtx, t->entries, sizeof(Entry) * static_cast<std::size_t>(capacity));
    if (entries == nullptr) {
        // The caller's t dangles after this, so ntbl_add returns at once without touching it.
        ntbl_destroy(t);
        return false;
    }
    t->entries = static_cast<Entry*>(entries);
    t->capacity = capacity;
    return true;
}

}  // namespace

NTBLID ntbl_create(MTXID parent) {
    MtxScope mtx(open_child(parent));
    if (mtx.id() == MTXID_BAD) return nullptr;
    MTXID names = open_child(mtx.id());
    void* record = mtx_alloc(mtx.id(), sizeof(ntbl_table));
    void* entries = mtx_alloc(mtx.id(), sizeof(Entry) * kInitialCapacity);
    if (names == MTXID_BAD || record == nullptr || entries == nullptr) return nullptr;
    // release() comes after the last check, so an early return above leaves the context with the
    // scope object.
    return new (record) ntbl_table{
        mtx.release(), names, kInitialCapacity, 0, 1, static_cast<Entry*>(entries), NTBL_SIGNATURE};
}

int ntbl_add(NTBLID t, std::string_view name, void* data) {
    check(t);
    int i = find(t, name);
    if (i == t->count) {
        // Only new names need an id, so existing ones can still get new data when the ids run out.
        if (t->next_id == INT_MAX) {
            errno = ERANGE;
            return 0;
        }
        if (t->count == t->capacity && !grow(t)) return 0;
        // The copy is made before the entry, count and next_id change, so a failure here leaves
        // the table as it was.
        auto* copy = static_cast<char*>(mtx_alloc(t->names, name.size() + 1));
        if (copy == nullptr) return 0;
        std::memcpy(copy, name.data(), name.size());
        copy[name.size()] = '\0';
        t->entries[i] = {t->next_id++, name.size(), copy, nullptr};
        ++t->count;
    }
    t->entries[i].data = data;
    return t->entries[i].id;
}

bool ntbl_remove(NTBLID t, std::string_view name) {
    check(t);
    int i = find(t, name);
    if (i == t->count) return false;
    mtx_free(t->names, t->entries[i].name);
    // Order is not kept: removing the first of A, B, C leaves C, B. Only the entry moves, not its
    // name copy, so views of C's name stay valid.
    t->entries[i] = t->entries[--t->count];
    return true;
}

void* ntbl_lookup(NTBLID t, std::string_view name) {
    check(t);
    int i = find(t, name);
    return i < t->count ? t->entries[i].data : nullptr;
}

std::optional<NtblEntry> ntbl_get_by_id(NTBLID t, int id) {
    check(t);
    // Without removals, id n sits at position n - 1.
    if (id > 0 && id <= t->count && t->entries[id - 1].id == id) return view(t->entries[id - 1]);
    // With ids 1, 2, 3, removing id 1 leaves 3, 2. Id 3 then exceeds the count of 2 and is found
    // here at position 0.
    for (int i = 0; i < t->count; ++i)
        if (t->entries[i].id == id) return view(t->entries[i]);
    return std::nullopt;
}

bool ntbl_clear(NTBLID t) {
    check(t);
    // Frees all name copies at once, while the entry array keeps its grown capacity.
    mtx_close(t->names);
    t->count = 0;
    t->names = open_child(t->mtx);
    if (t->names != MTXID_BAD) return true;
    ntbl_destroy(t);
    return false;
}

bool ntbl_destroy(NTBLID t) {
    check(t);
    // Must precede the close, because the record itself lies in that context.
    t->signature = 0;
    mtx_close(t->mtx);
    return true;
}

int ntbl_find_index(NTBLID t, std::string_view name) {
    check(t);
    return find(t, name);
}

ntbl_iter* ntbl_iter_create(NTBLID t) {
    check(t);
    void* block = mtx_alloc(t->mtx, sizeof(ntbl_iter));
    if (block == nullptr) return nullptr;
    return new (block) ntbl_iter{t, 0, NTBL_SIGNATURE};
}

std::optional<NtblEntry> ntbl_iter_next(ntbl_iter* it) {
    KIV_NOT_NIL(it);
    KIV_ASSERT(it->signature == NTBL_SIGNATURE);
    ntbl_table* t = it->table;
    check(t);
    // A position survives a move of the array by grow(), where a pointer would not. The count is
    // read on each call, so entries appended meanwhile are returned too.
    if (it->pos < t->count) return view(t->entries[it->pos++]);
    it->signature = 0;
    mtx_free(t->mtx, it);
    return std::nullopt;
}
