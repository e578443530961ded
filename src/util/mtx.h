// Memory contexts: a tree of allocation arenas named by integer ids. Closing a
// context frees its blocks and closes all its descendants in one step.
//
// Every operation costs the same whatever the number of blocks a context owns
// or the number of children its parent has. Ids are reused after a close, the
// most recently freed first. Callers pass only open ids; a block that the
// context does not own is a caller bug and fails an assertion.
#pragma once

#include <cstddef>

using MTXID = int;
inline constexpr MTXID MTXID_BAD = 0x7FFFFFFF;

// Opens a new root context; MTXID_BAD when memory is exhausted. file is kept
// as given (not copied) for diagnosis. Running out of ids is fatal.
MTXID mtx_open(const char* file, int line);
#define MTX_OPEN() mtx_open(__FILE__, __LINE__)

// Frees the blocks of the context and of its whole subtree, unlinks it from
// its parent and returns every id of the subtree to the free list.
bool mtx_close(MTXID id);
// As mtx_close, but the context itself stays open in its place in the tree.
// It keeps up to two of its small blocks (256 bytes of heap at most) for its
// next allocations, which then take no new memory; they go when it closes.
bool mtx_clear(MTXID id);

// A new block of at least size bytes (0 counts as 1); nullptr on failure.
void* mtx_alloc(MTXID id, std::size_t size);
// Resizes a block of the context, which may move it; nullptr on failure, and
// the old block then stays owned and valid.
void* mtx_realloc(MTXID id, void* block, std::size_t size);
// Frees one block of the context.
bool mtx_free(MTXID id, void* block);
// Hands a block from src to dst without copying; false when dst cannot take it
// (the block then stays with src). Equal ids do nothing.
bool mtx_move(MTXID dst, MTXID src, void* block);
// A new block holding a copy of size (> 0) bytes from source.
void* mtx_copy(MTXID id, const void* source, std::size_t size);

// Makes child the newest child of parent, unlinking it from its old parent.
// Equal ids do nothing. A context must not become the child of its own
// descendant (nothing checks it: that would cost the depth of the tree).
bool mtx_set_parent(MTXID parent, MTXID child);
// The parent of a context; MTXID_BAD for a root and for MTXID_BAD.
MTXID mtx_parent(MTXID id);
// Kept for the scripting library's dump call: prints nothing, returns true.
bool mtx_dump(MTXID id, int options);

// The out-of-memory callback: returns nonzero to ask for a retry, 0 to give up.
// Without a callback a failed allocation prints "Out of memory", reports
// message 101 and returns nullptr.
using MtxOomCallback = int (*)();
// Installs the callback; nullptr removes it.
void mtx_set_oom_callback(MtxOomCallback callback);
// True while the callback is called for the first time for one failure.
bool mtx_oom_first_call();

// For diagnosis and tests: the number of blocks the context owns, and the
// number of records the context table has room for (0 before the first open).
std::size_t mtx_block_count(MTXID id);
std::size_t mtx_table_capacity();

// Closes a context when the scope ends.
class MtxScope {
public:
    explicit MtxScope(MTXID id) : id_(id) {}
    MtxScope(const MtxScope&) = delete;
    MtxScope& operator=(const MtxScope&) = delete;
    ~MtxScope() {
        if (id_ != MTXID_BAD) mtx_close(id_);
    }
    MTXID id() const { return id_; }
    // Gives up ownership; the context stays open.
    MTXID release() {
        MTXID id = id_;
        id_ = MTXID_BAD;
        return id;
    }

private:
    MTXID id_;
};
