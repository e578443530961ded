// Memory contexts.
//
// The context table is one array of records indexed by id. Every block
// carries a small header in front of it that names its context and its slot
// in that context's block array, so finding, freeing, moving and resizing a
// block cost the same whatever the context holds. Children form a doubly
// linked list, newest first, so unlinking one costs the same however many
// siblings it has.
//
// A context that is cleared and filled again, as a served request's is,
// keeps a few of its small blocks as spares for its next allocations, which
// take the smallest that fits: the heap then sees no free and no malloc for
// them. A spare is no block of the context (it is counted nowhere and
// nothing can reach it) until an allocation takes it; closing the context
// frees the spares. They stand in the top slots of the block array, above
// the blocks, each with its heap bytes in its header, so that a record
// stays one cache line.
#include "util/mtx.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__SANITIZE_ADDRESS__)
#define KIV_MTX_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIV_MTX_ASAN 1
#endif
#endif
#if defined(KIV_MTX_ASAN)
#include <sanitizer/asan_interface.h>
#endif

#include "emi/emi.h"
#include "platform/assert.h"

namespace {

constexpr std::size_t kFirstTableSize = 32;
constexpr std::size_t kFirstArraySize = 4;
// A record keeps a block array up to this size when it is closed or cleared,
// so that the many small contexts opened per call allocate nothing for it.
constexpr std::size_t kKeptArraySize = 41;
// A cleared context keeps this many blocks as spares, each of at most
// kSpareRoom bytes of heap (its header included): what one request of a
// server allocates for its arguments, bounded so that a context cleared
// once after a large allocation holds no large memory for long.
constexpr std::size_t kSpareBlocks = 2;
constexpr std::size_t kSpareRoom = 256;
// The heap is handed back to the system once per this many closes and one.
constexpr int kClosesPerTrim = 5000;
// Handing out this id would make the high-water count reach MTXID_BAD.
constexpr MTXID kLastId = MTXID_BAD - 1;

constexpr std::uint32_t kBlockMagic = 0x4D54584Bu;

// In front of every block. Its size keeps the block maximally aligned.
struct alignas(std::max_align_t) BlockHeader {
    std::uint32_t magic;  // kBlockMagic while the block is live
    MTXID owner;
    std::size_t slot;  // index in the owner's block array
};

constexpr std::size_t kMaxBlockSize =
    static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) - sizeof(BlockHeader);

struct Record {
    BlockHeader** blocks;  // allocation order, except where a free moved the last block
    std::size_t capacity;
    std::size_t count;
    MTXID next_free;  // on the free list: the next older freed record
    MTXID parent;
    MTXID first_child;   // the newest child
    MTXID next_sibling;  // the next older sibling
    MTXID prev_sibling;  // the next newer sibling
    const char* file;
    int line;
    bool open;
    // The spares, in blocks[capacity - spare_count, capacity): only while
    // open, after a clear.
    std::uint8_t spare_count;
};
static_assert(sizeof(Record) <= 64, "a record fits a cache line");

struct State {
    Record* table = nullptr;
    std::size_t capacity = 0;
    std::size_t high_water = 0;   // records ever handed out: the next fresh id
    MTXID free_head = MTXID_BAD;  // the most recently freed record
    int closes = 0;
    MtxOomCallback oom_callback = nullptr;
    bool oom_first_call = false;
};

constinit State state;

void report_out_of_memory() {
    EMI_PUSH(EMI_SERIOUS, MSG_MTX_OUT_OF_MEMORY);
    emi_flush(0);
}

// The most memory the process can ever hold: its address-space and data
// limits, and the machine's memory and swap. Asked only after a failure or
// for a large request.
std::size_t memory_ceiling() {
    std::uint64_t ceiling = std::numeric_limits<std::uint64_t>::max();
    for (int which : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit lim {};
        if (getrlimit(which, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < ceiling)
            ceiling = lim.rlim_cur;
    }
    struct sysinfo info {};
    if (sysinfo(&info) == 0) {
        std::uint64_t machine = (std::uint64_t{info.totalram} + info.totalswap) *
                                std::max<std::uint32_t>(info.mem_unit, 1);
        if (machine > 0 && machine < ceiling) ceiling = machine;
    }
    return ceiling > std::numeric_limits<std::size_t>::max()
               ? std::numeric_limits<std::size_t>::max()
               : static_cast<std::size_t>(ceiling);
}

// From this size on a request is held against the ceiling before it is
// tried: an allocator may hand out address space that it cannot back (and
// the process then dies touching it), or end the process instead of
// returning null. Smaller requests are not worth the look-up.
constexpr std::size_t kLargeRequest = std::size_t{256} << 20;

// Runs attempt until it yields memory or the out-of-memory callback gives up.
// With no callback (left) the failure is printed and reported. A request of
// size bytes that alone exceeds what the process may ever hold fails at once:
// waiting for memory to come free cannot help it. The callback may run mtx
// code, so callers look their records up again afterwards.
template <class Attempt>
void* with_retry(std::size_t size, Attempt attempt) {
    bool beyond = size > kMaxBlockSize || (size >= kLargeRequest && size > memory_ceiling());
    if (!beyond)
        if (void* p = attempt()) return p;
    state.oom_first_call = true;
    if (beyond || size > memory_ceiling()) {
        std::fputs("Out of memory\n", stderr);
        report_out_of_memory();
        return nullptr;
    }
    while (state.oom_callback != nullptr) {
        if (state.oom_callback() == 0) return nullptr;
        state.oom_first_call = false;
        if (void* p = attempt()) return p;
    }
    std::fputs("Out of memory\n", stderr);
    report_out_of_memory();
    return nullptr;
}

BlockHeader* heap_block(BlockHeader* old, std::size_t size) {
    if (size > kMaxBlockSize) return nullptr;
    std::size_t bytes = sizeof(BlockHeader) + (size == 0 ? 1 : size);
    return static_cast<BlockHeader*>(old ? std::realloc(old, bytes) : std::malloc(bytes));
}

Record& record(MTXID id) {
    return state.table[id];
}

// The record of an open context; anything else is a caller bug.
inline __attribute__((always_inline)) Record& open_record(MTXID id) {
    KIV_ASSERT(id >= 0 && static_cast<std::size_t>(id) < state.high_water);
    Record& r = record(id);
    KIV_ASSERT(r.open);
    return r;
}

// The header of a block that the context owns; any other block is a caller bug.
BlockHeader* owned_header(MTXID id, void* block) {
    KIV_ASSERT(block != nullptr);
    auto* h = static_cast<BlockHeader*>(block) - 1;
    const Record& r = record(id);
    KIV_ASSERT(h->magic == kBlockMagic && h->owner == id && h->slot < r.count &&
               r.blocks[h->slot] == h);
    return h;
}

bool grow_table() {
    std::size_t capacity =
        state.capacity == 0 ? kFirstTableSize : state.capacity + state.capacity / 2;
    if (capacity > static_cast<std::size_t>(MTXID_BAD)) capacity = MTXID_BAD;
    void* table = with_retry(capacity * sizeof(Record),
                             [&] { return std::realloc(state.table, capacity * sizeof(Record)); });
    if (table == nullptr) return false;
    state.table = static_cast<Record*>(table);
    state.capacity = capacity;
    return true;
}

// Written for two spares: each of them moves by hand, without a loop. Any
// block array has room for them.
static_assert(kSpareBlocks == 2 && kFirstArraySize >= kSpareBlocks);

// The slot of the k-th spare from the top of the array.
BlockHeader*& spare_slot(Record& r, std::size_t k) {
    return r.blocks[r.capacity - 1 - k];
}

// The heap bytes of a spare (its header included), kept in its slot field.
std::size_t spare_room(const BlockHeader* h) {
    return h->slot;
}

// Adds a spare of room bytes; the smallest stands at the top. A spare is
// out of reach until an allocation takes it: a stray use of the freed block
// is still caught where memory is checked.
void keep_spare(Record& r, BlockHeader* h, std::size_t room) {
    h->slot = room;
#if defined(KIV_MTX_ASAN)
    ASAN_POISON_MEMORY_REGION(h + 1, room - sizeof(BlockHeader));
#endif
    if (r.spare_count == 1 && spare_room(spare_slot(r, 0)) > room) {
        spare_slot(r, 1) = spare_slot(r, 0);
        spare_slot(r, 0) = h;
    } else {
        spare_slot(r, r.spare_count) = h;
    }
    ++r.spare_count;
}

// The smallest spare with room for bytes (header included), taken out of
// the array; nullptr when none has room. The smallest, so that a small
// allocation leaves a larger spare to the larger one that may follow.
BlockHeader* take_spare(Record& r, std::size_t bytes) {
    std::size_t k = 0;
    while (k < r.spare_count && spare_room(spare_slot(r, k)) < bytes) ++k;
    if (k == r.spare_count) return nullptr;
    BlockHeader* h = spare_slot(r, k);
#if defined(KIV_MTX_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(h + 1, spare_room(h) - sizeof(BlockHeader));
#endif
    if (--r.spare_count != k) spare_slot(r, 0) = spare_slot(r, 1);  // the larger moves up
    return h;
}

void free_spares(Record& r) {
    for (std::size_t k = 0; k < r.spare_count; ++k) {
        BlockHeader* h = spare_slot(r, k);
#if defined(KIV_MTX_ASAN)
        ASAN_UNPOISON_MEMORY_REGION(h + 1, spare_room(h) - sizeof(BlockHeader));
#endif
        std::free(h);
    }
    r.spare_count = 0;
}

// Makes room for one more block in the context's array. A failure is reported
// once more after the retry path, since the caller's block is lost with it.
bool reserve_slot(MTXID id) {
    {
        Record& r = record(id);
        if (r.count + r.spare_count < r.capacity) return true;
        // The spares give their slots up before the array grows for them.
        free_spares(r);
        if (r.count < r.capacity) return true;
    }
    std::size_t old = record(id).capacity;
    std::size_t capacity = old == 0 ? kFirstArraySize : old + old / 2;
    void* blocks = with_retry(capacity * sizeof(BlockHeader*), [&] {
        return std::realloc(record(id).blocks, capacity * sizeof(BlockHeader*));
    });
    if (blocks == nullptr) {
        report_out_of_memory();
        return false;
    }
    record(id).blocks = static_cast<BlockHeader**>(blocks);
    record(id).capacity = capacity;
    return true;
}

void append_block(MTXID id, BlockHeader* h) {
    Record& r = record(id);
    h->owner = id;
    h->slot = r.count;
    r.blocks[r.count++] = h;
}

// Takes a block out of its owner's array; the last block fills the gap.
void remove_block(BlockHeader* h) {
    Record& r = record(h->owner);
    BlockHeader* last = r.blocks[--r.count];
    r.blocks[h->slot] = last;
    last->slot = h->slot;
}

// Frees the blocks of a context; keep: it stays open, and keeps its last
// small blocks as spares in place of those the last fill left unused, so
// that the spares follow what the context is filled with. The blocks are
// taken from the last one down: a spare's slot then holds a block that was
// taken already, or none.
void free_blocks(Record& r, bool keep) {
    free_spares(r);
    keep = keep && r.capacity <= kKeptArraySize;  // the array, which holds them, stays
    for (std::size_t i = r.count; i-- > 0;) {
        BlockHeader* h = r.blocks[i];
        h->magic = 0;
        if (keep && r.spare_count < kSpareBlocks) {
            const std::size_t room = malloc_usable_size(h);
            if (room <= kSpareRoom) {
                keep_spare(r, h, room);
                continue;
            }
        }
        std::free(h);
    }
    r.count = 0;
    if (r.capacity > kKeptArraySize) {
        std::free(r.blocks);
        r.blocks = nullptr;
        r.capacity = 0;
    }
}

void link_child(MTXID parent, MTXID child) {
    Record& p = record(parent);
    Record& c = record(child);
    c.parent = parent;
    c.prev_sibling = MTXID_BAD;
    c.next_sibling = p.first_child;
    if (p.first_child != MTXID_BAD) record(p.first_child).prev_sibling = child;
    p.first_child = child;
}

void unlink_child(MTXID child) {
    Record& c = record(child);
    if (c.parent == MTXID_BAD) return;
    if (c.prev_sibling == MTXID_BAD) {
        KIV_ASSERT(record(c.parent).first_child == child);
        record(c.parent).first_child = c.next_sibling;
    } else {
        KIV_ASSERT(record(c.prev_sibling).next_sibling == child);
        record(c.prev_sibling).next_sibling = c.next_sibling;
    }
    if (c.next_sibling != MTXID_BAD) {
        KIV_ASSERT(record(c.next_sibling).prev_sibling == child);
        record(c.next_sibling).prev_sibling = c.prev_sibling;
    }
    c.parent = c.next_sibling = c.prev_sibling = MTXID_BAD;
}

// Frees the blocks of every context in root's subtree in pre-order (a context,
// then each child newest first with its own subtree) and puts each record, but
// a kept root, on the free list in that order. Freeing a record leaves its tree
// links alone, so the walk can follow them after it; they are reset on reuse.
void release_subtree(MTXID root, bool keep_root) {
    MTXID id = root;
    for (;;) {
        Record& r = record(id);
        const bool kept = id == root && keep_root;
        free_blocks(r, kept);
        if (!kept) {
            r.open = false;
            r.next_free = state.free_head;
            state.free_head = id;
        }
        if (r.first_child != MTXID_BAD) {
            id = r.first_child;
            continue;
        }
        while (id != root && record(id).next_sibling == MTXID_BAD) id = record(id).parent;
        if (id == root) return;
        id = record(id).next_sibling;
    }
}

}  // namespace

MTXID mtx_open(const char* file, int line) {
    MTXID id;
    if (state.free_head != MTXID_BAD) {
        id = state.free_head;
        state.free_head = record(id).next_free;
    } else {
        if (state.high_water == state.capacity && !grow_table()) return MTXID_BAD;
        id = static_cast<MTXID>(state.high_water);
        if (id == kLastId) {
            EMI_PUSH(EMI_FATAL, MSG_MTX_OUT_OF_IDS);
            emi_flush(0);
            kiv_assert_fail(__FILE__, __LINE__);
        }
        ++state.high_water;
        record(id).blocks = nullptr;
        record(id).capacity = 0;
        record(id).spare_count = 0;
    }
    Record& r = record(id);
    r.count = 0;
    r.next_free = MTXID_BAD;
    r.parent = r.first_child = r.next_sibling = r.prev_sibling = MTXID_BAD;
    r.file = file;
    r.line = line;
    r.open = true;
    return id;
}

bool mtx_close(MTXID id) {
    open_record(id);
    unlink_child(id);
    release_subtree(id, false);
    if (++state.closes > kClosesPerTrim) {
        state.closes = 0;
        malloc_trim(0);
    }
    return true;
}

bool mtx_clear(MTXID id) {
    Record& r = open_record(id);
    // Mostly a context of blocks alone: nothing to walk.
    if (r.first_child == MTXID_BAD) {
        free_blocks(r, true);
        return true;
    }
    release_subtree(id, true);
    record(id).first_child = MTXID_BAD;
    return true;
}

namespace {

// mtx_alloc's path for what its first lines do not handle: a spare, a full
// block array, a large request, or a heap that failed once. Apart, so that
// the usual allocation saves and restores few registers.
__attribute__((noinline)) void* alloc_slow(MTXID id, std::size_t size) {
    if (record(id).spare_count != 0 && size < kLargeRequest) {
        if (BlockHeader* h = take_spare(record(id), sizeof(BlockHeader) + (size == 0 ? 1 : size))) {
            h->magic = kBlockMagic;
            append_block(id, h);  // in the slot the spare left
            return h + 1;
        }
    }
    if (!reserve_slot(id)) return nullptr;
    BlockHeader* h =
        static_cast<BlockHeader*>(with_retry(size, [&] { return heap_block(nullptr, size); }));
    if (h == nullptr) return nullptr;
    h->magic = kBlockMagic;
    append_block(id, h);
    return h + 1;
}

}  // namespace

void* mtx_alloc(MTXID id, std::size_t size) {
    Record& r = open_record(id);
    // The usual allocation: a small block, room for it in the array, no
    // spares, and a heap that gives it at once. Anything else takes the slow
    // path, which takes a spare that fits or tries the heap again before it
    // asks for memory to come free.
    if (r.spare_count == 0 && r.count < r.capacity && size < kLargeRequest) {
        if (auto* h = static_cast<BlockHeader*>(
                std::malloc(sizeof(BlockHeader) + (size == 0 ? 1 : size)))) {
            h->magic = kBlockMagic;
            append_block(id, h);
            return h + 1;
        }
    }
    return alloc_slow(id, size);
}

void* mtx_realloc(MTXID id, void* block, std::size_t size) {
    open_record(id);
    BlockHeader* h = owned_header(id, block);
    BlockHeader* moved =
        static_cast<BlockHeader*>(with_retry(size, [&] { return heap_block(h, size); }));
    if (moved == nullptr) {
        report_out_of_memory();
        return nullptr;
    }
    // The header came along, slot included.
    record(id).blocks[moved->slot] = moved;
    return moved + 1;
}

bool mtx_free(MTXID id, void* block) {
    open_record(id);
    BlockHeader* h = owned_header(id, block);
    remove_block(h);
    h->magic = 0;
    std::free(h);
    return true;
}

bool mtx_move(MTXID dst, MTXID src, void* block) {
    open_record(dst);
    open_record(src);
    BlockHeader* h = owned_header(src, block);
    if (dst == src) return true;
    if (!reserve_slot(dst)) return false;
    remove_block(h);
    append_block(dst, h);
    return true;
}

void* mtx_copy(MTXID id, const void* source, std::size_t size) {
    KIV_ASSERT(size > 0);
    void* block = mtx_alloc(id, size);
    if (block != nullptr) std::memcpy(block, source, size);
    return block;
}

bool mtx_set_parent(MTXID parent, MTXID child) {
    open_record(parent);
    open_record(child);
    if (parent == child) return true;
    unlink_child(child);
    link_child(parent, child);
    return true;
}

MTXID mtx_parent(MTXID id) {
    if (id == MTXID_BAD) return MTXID_BAD;
    return open_record(id).parent;
}

bool mtx_dump(MTXID, int) {
    return true;
}

void mtx_set_oom_callback(MtxOomCallback callback) {
    state.oom_callback = callback;
}

bool mtx_oom_first_call() {
    return state.oom_first_call;
}

std::size_t mtx_block_count(MTXID id) {
    return open_record(id).count;
}

std::size_t mtx_table_capacity() {
    return state.capacity;
}
