// Hash tables grown by linear hashing.
//
// Buckets live in segments of 32 heads reached through a directory; bucket b
// is head b % 32 of segment b / 32. The table has `buckets` buckets: the
// first `split` of the current level have been split into b and b + level.
// An insertion that brings the load past the table's maximum splits the
// bucket at the split pointer, so growth never copies the table.
//
// The header, the directory, the segments and the traversals live in the
// table's context; the entries in a child context of it, so that a clear
// closes one context instead of freeing the entries one by one.
#include "util/htbl.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/assert.h"

namespace {

// Its address marks live tables and traversals: no other data can carry it.
const char kSignatureObject = 0;
const void* const kSignature = &kSignatureObject;

constexpr std::size_t kSegmentSize = 32;
constexpr std::size_t kFirstBuckets = 32;
constexpr std::size_t kFirstDirectory = 32;
constexpr std::size_t kCappedBuckets = 1024;
// Entries per bucket past which an insertion splits. Capped tables keep the
// load that their order depends on; unbounded ones split sooner for shorter
// chains, the directory costing one pointer per bucket.
constexpr std::size_t kCappedLoad = 5;
constexpr std::size_t kUnboundedLoad = 1;
constexpr std::uint32_t kCappedModulus = 1048583;

}  // namespace

// One block of the entry context: the key's bytes follow the fields.
struct HtblEntry {
    HtblEntry* next;  // the next entry of the same bucket
    HtblWord value;
    std::size_t hash;
    char* key() { return reinterpret_cast<char*>(this + 1); }
};

using HtblSegment = HtblEntry* [kSegmentSize];

struct Htbl {
    MTXID table_context;
    MTXID entry_context;
    HtblGrowth growth;
    std::size_t max_load;  // entries per bucket
    std::size_t split;     // the next bucket to split, below level
    std::size_t level;     // buckets at the start of the current round of splits
    std::size_t count;
    std::size_t buckets;
    std::size_t segments;
    std::size_t directory_size;
    HtblSegment** directory;
    const void* signature;
};

struct HtblTraversal {
    std::size_t bucket;  // the next bucket to enter once `next` runs out
    HtblEntry* next;     // the next entry to return in the current chain
    Htbl* table;
    const void* signature;
};

namespace {

struct KeyHash {
    std::size_t hash;
    std::size_t length;
};

// The fixed hash of capped tables, on which their traversal order depends:
// h = h * 37 ^ (c - 32) over the unsigned bytes, modulo 1048583.
KeyHash capped_hash(const char* key) {
    std::uint32_t h = 0;
    const auto* p = reinterpret_cast<const unsigned char*>(key);
    for (; *p != 0; ++p) h = (h * 37u) ^ (static_cast<std::uint32_t>(*p) - 32u);
    return {h % kCappedModulus,
            static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(key))};
}

// Unbounded tables take bucket numbers from the low bits of the hash, however
// many there are: FNV-1a with a final avalanche so that every byte reaches them.
KeyHash wide_hash(const char* key) {
    std::uint64_t h = 0xcbf29ce484222325u;
    const auto* p = reinterpret_cast<const unsigned char*>(key);
    for (; *p != 0; ++p) h = (h ^ *p) * 0x100000001b3u;
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdu;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53u;
    h ^= h >> 33;
    return {static_cast<std::size_t>(h),
            static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(key))};
}

KeyHash hash_key(const Htbl* t, const char* key) {
    KIV_NOT_NIL(key);
    return t->growth == HtblGrowth::Capped ? capped_hash(key) : wide_hash(key);
}

std::size_t bucket_of(const Htbl* t, std::size_t hash) {
    std::size_t b = hash & (t->level - 1);
    return b < t->split ? hash & (2 * t->level - 1) : b;
}

HtblEntry*& head(Htbl* t, std::size_t bucket) {
    HtblSegment* segment = t->directory[bucket / kSegmentSize];
    KIV_ASSERT(segment != nullptr);
    return (*segment)[bucket % kSegmentSize];
}

Htbl* live(HTBLID table) {
    KIV_ASSERT(table != nullptr && table->signature == kSignature);
    return table;
}

HtblTraversal* live(HtblTraversal* tv) {
    KIV_NOT_NIL(tv);
    KIV_ASSERT(tv->signature == kSignature);
    KIV_ASSERT(tv->table->signature == kSignature);
    return tv;
}

// The link holding key's entry, or the null link that ends its chain.
HtblEntry** find_link(Htbl* t, const char* key, KeyHash kh) {
    HtblEntry** link = &head(t, bucket_of(t, kh.hash));
    while (*link != nullptr &&
           ((*link)->hash != kh.hash || std::strcmp((*link)->key(), key) != 0)) {
        link = &(*link)->next;
    }
    return link;
}

HtblSegment* new_segment(MTXID context) {
    auto* segment = static_cast<HtblSegment*>(mtx_alloc(context, sizeof(HtblSegment)));
    if (segment != nullptr) std::memset(segment, 0, sizeof(HtblSegment));
    return segment;
}

// Adds the segment that bucket `buckets` opens, growing the directory of an
// unbounded table when it is full.
bool add_segment(Htbl* t) {
    if (t->segments == t->directory_size) {
        std::size_t size = 2 * t->directory_size;
        void* directory = mtx_realloc(t->table_context, t->directory, size * sizeof(HtblSegment*));
        if (directory == nullptr) return false;
        t->directory = static_cast<HtblSegment**>(directory);
        std::memset(t->directory + t->directory_size, 0,
                    (size - t->directory_size) * sizeof(HtblSegment*));
        t->directory_size = size;
    }
    HtblSegment* segment = new_segment(t->table_context);
    if (segment == nullptr) return false;
    t->directory[t->segments++] = segment;
    return true;
}

// Splits the bucket at the split pointer into itself and a new last bucket.
// The moved entries keep their order, and so do those that stay. A split that
// cannot get its segment is left for a later insertion.
void split(Htbl* t) {
    if (t->growth == HtblGrowth::Capped && t->buckets == kCappedBuckets) return;
    std::size_t fresh = t->buckets;
    if (fresh % kSegmentSize == 0 && !add_segment(t)) return;
    std::size_t old = t->split;
    if (++t->split == t->level) {
        t->split = 0;
        t->level *= 2;
    }
    ++t->buckets;
    HtblEntry** from = &head(t, old);
    HtblEntry** to = &head(t, fresh);
    while (*from != nullptr) {
        HtblEntry* e = *from;
        if (bucket_of(t, e->hash) == fresh) {
            *from = e->next;
            e->next = nullptr;
            *to = e;
            to = &e->next;
        } else {
            from = &e->next;
        }
    }
}

MTXID open_entry_context(MTXID table_context) {
    MTXID id = MTX_OPEN();
    if (id != MTXID_BAD) mtx_set_parent(table_context, id);
    return id;
}

}  // namespace

HTBLID htbl_create(MTXID parent, HtblGrowth growth) {
    MTXID context = MTX_OPEN();
    if (context == MTXID_BAD) return nullptr;
    MtxScope guard(context);
    if (parent != MTXID_BAD) mtx_set_parent(parent, context);
    auto* t = static_cast<Htbl*>(mtx_alloc(context, sizeof(Htbl)));
    auto* directory =
        static_cast<HtblSegment**>(mtx_alloc(context, kFirstDirectory * sizeof(HtblSegment*)));
    HtblSegment* first = new_segment(context);
    if (t == nullptr || directory == nullptr || first == nullptr) return nullptr;
    std::memset(directory, 0, kFirstDirectory * sizeof(HtblSegment*));
    directory[0] = first;
    MTXID entries = open_entry_context(context);
    if (entries == MTXID_BAD) return nullptr;
    *t = Htbl{.table_context = context,
              .entry_context = entries,
              .growth = growth,
              .max_load = growth == HtblGrowth::Capped ? kCappedLoad : kUnboundedLoad,
              .split = 0,
              .level = kFirstBuckets,
              .count = 0,
              .buckets = kFirstBuckets,
              .segments = 1,
              .directory_size = kFirstDirectory,
              .directory = directory,
              .signature = kSignature};
    guard.release();
    return t;
}

bool htbl_put(HTBLID table, const char* key, HtblWord value) {
    Htbl* t = live(table);
    KeyHash kh = hash_key(t, key);
    HtblEntry** link = find_link(t, key, kh);
    if (*link != nullptr) {
        (*link)->value = value;
        return true;
    }
    auto* e =
        static_cast<HtblEntry*>(mtx_alloc(t->entry_context, sizeof(HtblEntry) + kh.length + 1));
    if (e == nullptr) return false;
    e->next = nullptr;
    e->value = value;
    e->hash = kh.hash;
    std::memcpy(e->key(), key, kh.length + 1);
    *link = e;
    if (++t->count > t->max_load * t->buckets) split(t);
    return true;
}

bool htbl_find(HTBLID table, const char* key, HtblWord* value) {
    Htbl* t = live(table);
    HtblEntry* e = *find_link(t, key, hash_key(t, key));
    if (e == nullptr) return false;
    if (value != nullptr) *value = e->value;
    return true;
}

HtblWord htbl_get(HTBLID table, const char* key) {
    HtblWord value = 0;
    htbl_find(table, key, &value);
    return value;
}

bool htbl_delete(HTBLID table, const char* key) {
    Htbl* t = live(table);
    HtblEntry** link = find_link(t, key, hash_key(t, key));
    HtblEntry* e = *link;
    if (e == nullptr) return false;
    *link = e->next;
    mtx_free(t->entry_context, e);
    --t->count;
    return true;
}

bool htbl_clear(HTBLID table) {
    Htbl* t = live(table);
    mtx_close(t->entry_context);
    for (std::size_t s = 0; s < t->segments; ++s) {
        std::memset(t->directory[s], 0, sizeof(HtblSegment));
    }
    t->count = 0;
    t->entry_context = open_entry_context(t->table_context);
    if (t->entry_context == MTXID_BAD) {
        htbl_destroy(t);
        return false;
    }
    return true;
}

bool htbl_destroy(HTBLID table) {
    Htbl* t = live(table);
    t->signature = nullptr;
    mtx_close(t->table_context);
    return true;
}

int htbl_count(HTBLID table) {
    return static_cast<int>(live(table)->count);
}

int htbl_bucket_count(HTBLID table) {
    return static_cast<int>(live(table)->buckets);
}

HtblTraversal* htbl_tv_create(HTBLID table) {
    Htbl* t = live(table);
    auto* tv = static_cast<HtblTraversal*>(mtx_alloc(t->table_context, sizeof(HtblTraversal)));
    if (tv != nullptr) *tv = HtblTraversal{0, nullptr, t, kSignature};
    return tv;
}

bool htbl_tv_next(HtblTraversal* tv, const char** key, HtblWord* value) {
    live(tv);
    Htbl* t = tv->table;
    while (tv->next == nullptr) {
        if (tv->bucket >= t->buckets) {
            tv->signature = nullptr;
            mtx_free(t->table_context, tv);
            return false;
        }
        tv->next = head(t, tv->bucket++);
    }
    // Step past the entry before handing it out, so that it may be deleted.
    HtblEntry* e = tv->next;
    tv->next = e->next;
    if (key != nullptr) *key = e->key();
    if (value != nullptr) *value = e->value;
    return true;
}

bool htbl_tv_free(HtblTraversal* tv) {
    live(tv);
    tv->signature = nullptr;
    mtx_free(tv->table->table_context, tv);
    return true;
}
