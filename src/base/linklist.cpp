#include "base/linklist.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr int kMagic = 12345;
constexpr std::size_t kMaxName = 32;

}  // namespace

struct Linklist_Node {
    void* data;
    bool owns_copy;
    std::size_t length;  // size of the owned copy; 0 for a borrowed pointer
    Linklist_Node* next;
    Linklist_Node* prev;
};

struct Linklist_t {
    int magic;
    std::string name;
    Linklist_Node* current;
    Linklist_Node* first;
    Linklist_Node* last;
};

namespace {

bool fail(int err) {
    errno = err;
    return false;
}

// Validates a handle, setting errno for a bad one.
bool usable(const Linklist_t* list) {
    if (Linklist_IsValid(list)) return true;
    errno = EEXIST;
    return false;
}

// A new unlinked node; nullptr (errno ENOMEM) when memory runs out. A copy is
// zero-filled first so that a missing source gives a block of zeros.
Linklist_Node* new_node(void* data, bool copy, const void* source, std::size_t length) {
    auto* node = new (std::nothrow) Linklist_Node{data, copy, copy ? length : 0, nullptr, nullptr};
    if (!node) {
        errno = ENOMEM;
        return nullptr;
    }
    if (copy) {
        node->data = std::calloc(length ? length : 1, 1);
        if (!node->data) {
            delete node;
            errno = ENOMEM;
            return nullptr;
        }
        if (source && length) std::memcpy(node->data, source, length);
    }
    return node;
}

void free_node(Linklist_Node* node) {
    if (node->owns_copy) std::free(node->data);
    delete node;
}

void link_last(Linklist_t* list, Linklist_Node* node) {
    node->prev = list->last;
    node->next = nullptr;
    if (list->last)
        list->last->next = node;
    else
        list->first = list->current = node;
    list->last = node;
}

void link_before(Linklist_t* list, Linklist_Node* at, Linklist_Node* node) {
    node->next = at;
    node->prev = at->prev;
    if (at->prev)
        at->prev->next = node;
    else
        list->first = node;
    at->prev = node;
}

// Unlinks and frees a node; the current position moves on to the next node.
void unlink_node(Linklist_t* list, Linklist_Node* node) {
    if (node->prev)
        node->prev->next = node->next;
    else
        list->first = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        list->last = node->prev;
    if (list->current == node) list->current = node->next;
    free_node(node);
}

bool add(Linklist_t* list, bool before, void* data, bool copy, const void* source,
         std::size_t length) {
    if (!usable(list)) return false;
    Linklist_Node* node = new_node(data, copy, source, length);
    if (!node) return false;
    if (before && list->current)
        link_before(list, list->current, node);
    else
        link_last(list, node);
    return true;
}

// Copies an element into a buffer, never reading past an owned block.
void copy_out(const Linklist_Node* node, void* buffer, std::size_t length) {
    std::size_t n = node->owns_copy && node->length < length ? node->length : length;
    if (n) std::memcpy(buffer, node->data, n);
    if (n < length) std::memset(static_cast<char*>(buffer) + n, 0, length - n);
}

bool append_like(Linklist_t* other, const Linklist_Node* node) {
    return add(other, false, node->data, node->owns_copy, node->data, node->length);
}

bool go(Linklist_t* list, Linklist_Node* target) {
    if (!target) return fail(ENOENT);
    list->current = target;
    return true;
}

bool get(Linklist_t* list, bool moved, void** data) {
    if (!moved) return false;
    return Linklist_GetCurrent(list, data);
}

int match_string(const void* element, const void* key) {
    if (!element) return 1;
    return std::strcmp(static_cast<const char*>(element), static_cast<const char*>(key));
}

// Walks from the current node, leaving the match (or else the last node) current.
bool find_from(Linklist_t* list, const std::function<bool(const void*)>& matches) {
    if (!usable(list)) return false;
    if (!list->current) return fail(ENOENT);
    for (Linklist_Node* node = list->current; node; node = node->next) {
        list->current = node;
        if (matches(node->data)) return true;
    }
    return fail(ENOENT);
}

}  // namespace

bool Linklist_IsValid(const Linklist_t* list) {
    return list && list->magic == kMagic;
}

bool Linklist_Create(Linklist_t** handle, std::string_view name) {
    if (!handle) return fail(EINVAL);
    if (Linklist_IsValid(*handle)) return fail(EEXIST);
    auto* list = new (std::nothrow) Linklist_t{kMagic, {}, nullptr, nullptr, nullptr};
    if (!list) return fail(ENOMEM);
    try {
        list->name.assign(name.substr(0, kMaxName));
    } catch (const std::bad_alloc&) {
        delete list;
        return fail(ENOMEM);
    }
    *handle = list;
    return true;
}

bool Linklist_Destroy(Linklist_t** handle) {
    if (!handle || !usable(*handle)) return fail(EEXIST);
    Linklist_Clear(*handle);
    (*handle)->magic = 0;
    delete *handle;
    *handle = nullptr;
    return true;
}

bool Linklist_GoFirst(Linklist_t* list) {
    if (!usable(list)) return false;
    list->current = list->first;
    return true;
}

bool Linklist_GoLast(Linklist_t* list) {
    if (!usable(list)) return false;
    list->current = list->last;
    return true;
}

bool Linklist_GoNext(Linklist_t* list) {
    if (!usable(list)) return false;
    return go(list, list->current ? list->current->next : nullptr);
}

bool Linklist_GoPrev(Linklist_t* list) {
    if (!usable(list)) return false;
    return go(list, list->current ? list->current->prev : nullptr);
}

bool Linklist_GoNth(Linklist_t* list, int n) {
    if (!usable(list)) return false;
    Linklist_Node* node = n < 0 ? nullptr : list->first;
    for (int i = 0; node && i < n; ++i) node = node->next;
    return go(list, node);
}

bool Linklist_GetCurrent(Linklist_t* list, void** data) {
    if (!usable(list)) return false;
    if (!list->current) return fail(ENOENT);
    if (data) *data = list->current->data;
    return true;
}

bool Linklist_GetFirst(Linklist_t* list, void** data) {
    return get(list, Linklist_GoFirst(list), data);
}

bool Linklist_GetLast(Linklist_t* list, void** data) {
    return get(list, Linklist_GoLast(list), data);
}

bool Linklist_GetNext(Linklist_t* list, void** data) {
    return get(list, Linklist_GoNext(list), data);
}

bool Linklist_GetPrev(Linklist_t* list, void** data) {
    return get(list, Linklist_GoPrev(list), data);
}

bool Linklist_GetNth(Linklist_t* list, int n, void** data) {
    return get(list, Linklist_GoNth(list, n), data);
}

bool Linklist_CopyCurrent(Linklist_t* list, void* buffer, std::size_t length) {
    if (!usable(list)) return false;
    if (!list->current) return fail(ENOENT);
    if (!buffer && length) return fail(EINVAL);
    copy_out(list->current, buffer, length);
    return true;
}

bool Linklist_GetCurrentSize(Linklist_t* list, std::size_t* length) {
    if (length) *length = 0;
    if (!usable(list)) return false;
    if (!list->current) return fail(ENOENT);
    if (!list->current->owns_copy) return false;
    if (length) *length = list->current->length;
    return true;
}

bool Linklist_Append(Linklist_t* list, void* data) {
    return add(list, false, data, false, nullptr, 0);
}

bool Linklist_Push(Linklist_t* list, void* data) {
    return Linklist_Append(list, data);
}

bool Linklist_AppendCopy(Linklist_t* list, const void* source, std::size_t length) {
    return add(list, false, nullptr, true, source, length);
}

bool Linklist_PushCopy(Linklist_t* list, const void* source, std::size_t length) {
    return Linklist_AppendCopy(list, source, length);
}

bool Linklist_InsertBefore(Linklist_t* list, void* data) {
    return add(list, true, data, false, nullptr, 0);
}

bool Linklist_InsertBeforeCopy(Linklist_t* list, const void* source, std::size_t length) {
    return add(list, true, nullptr, true, source, length);
}

bool Linklist_DeleteCurrent(Linklist_t* list) {
    if (!usable(list)) return false;
    if (!list->current) return fail(ENOENT);
    unlink_node(list, list->current);
    return true;
}

bool Linklist_Clear(Linklist_t* list) {
    if (!usable(list)) return false;
    for (Linklist_Node* node = list->first; node;) {
        Linklist_Node* next = node->next;
        free_node(node);
        node = next;
    }
    list->first = list->last = list->current = nullptr;
    return true;
}

bool Linklist_PopLast(Linklist_t* list, void** data) {
    if (!usable(list)) return false;
    if (!list->last) return fail(ENOENT);
    if (list->last->owns_copy) return fail(EINVAL);
    if (data) *data = list->last->data;
    unlink_node(list, list->last);
    return true;
}

bool Linklist_PopLastCopy(Linklist_t* list, void* buffer, std::size_t length) {
    if (!usable(list)) return false;
    if (!list->last) return fail(ENOENT);
    if (!buffer && length) return fail(EINVAL);
    copy_out(list->last, buffer, length);
    unlink_node(list, list->last);
    return true;
}

bool Linklist_FindFrom(Linklist_t* list, Linklist_CompareFn compare, const void* key) {
    if (!compare) return usable(list) && fail(EINVAL);
    return find_from(list, [&](const void* data) { return compare(data, key) == 0; });
}

bool Linklist_FindStringFrom(Linklist_t* list, const char* text) {
    if (!text) return usable(list) && fail(EINVAL);
    return Linklist_FindFrom(list, match_string, text);
}

bool Linklist_FindPrefixFrom(Linklist_t* list, const char* text, std::size_t n) {
    if (!text) return usable(list) && fail(EINVAL);
    return find_from(list, [&](const void* data) {
        return n > 0 && data && std::strncmp(static_cast<const char*>(data), text, n) == 0;
    });
}

bool Linklist_FindDataFrom(Linklist_t* list, const void* data) {
    return Linklist_FindFrom(list, Linklist_MatchData, data);
}

bool Linklist_Find(Linklist_t* list, Linklist_CompareFn compare, const void* key) {
    return Linklist_GoFirst(list) && Linklist_FindFrom(list, compare, key);
}

bool Linklist_FindString(Linklist_t* list, const char* text) {
    return Linklist_GoFirst(list) && Linklist_FindStringFrom(list, text);
}

bool Linklist_FindPrefix(Linklist_t* list, const char* text, std::size_t n) {
    return Linklist_GoFirst(list) && Linklist_FindPrefixFrom(list, text, n);
}

bool Linklist_FindData(Linklist_t* list, const void* data) {
    return Linklist_GoFirst(list) && Linklist_FindDataFrom(list, data);
}

int Linklist_MatchData(const void* element, const void* key) {
    return element == key ? 0 : 1;
}

bool Linklist_CopyCurrentTo(Linklist_t* list, Linklist_t* other) {
    if (!usable(list)) return false;
    if (!list->current) return fail(ENOENT);
    return append_like(other, list->current);
}

bool Linklist_MoveCurrentTo(Linklist_t* list, Linklist_t* other) {
    return Linklist_CopyCurrentTo(list, other) && Linklist_DeleteCurrent(list);
}

bool Linklist_CopyAll(Linklist_t* list, Linklist_t* other) {
    if (!usable(list) || !usable(other)) return false;
    if (!list->first) return fail(ENOENT);
    // Stop at the old last node, so that copying a list onto itself ends.
    for (Linklist_Node *node = list->first, *end = list->last;; node = node->next) {
        if (!append_like(other, node)) return false;
        if (node == end) return true;
    }
}

bool Linklist_MoveAll(Linklist_t* list, Linklist_t* other) {
    if (!usable(list) || !usable(other)) return false;
    if (!list->first) return fail(ENOENT);
    if (list == other) return true;
    // Relink the nodes: an owned block keeps its address and nothing is allocated.
    list->first->prev = other->last;
    if (other->last)
        other->last->next = list->first;
    else
        other->first = other->current = list->first;
    other->last = list->last;
    list->first = list->last = list->current = nullptr;
    return true;
}

int Linklist_Count(const Linklist_t* list) {
    if (!usable(list)) return -1;
    int count = 0;
    for (const Linklist_Node* node = list->first; node; node = node->next) ++count;
    return count;
}

int Linklist_ForEach(Linklist_t* list, const std::function<int(void* data)>& fn) {
    if (!usable(list)) return -1;
    if (!list->first) {
        errno = ENOENT;
        return -1;
    }
    int zeros = 0;
    for (Linklist_Node* node = list->first; node; node = node->next)
        if (fn(node->data) == 0) ++zeros;
    return zeros;
}

bool Linklist_Dump(const Linklist_t* list, Linklist_PrintFn print) {
    if (!usable(list)) {
        std::fputs("*** Dump failed, bad Linklist_t!\n", stdout);
        return false;
    }
    std::printf("*** Dump for Linklist_t \"%s\"\n", list->name.c_str());
    int index = 0;
    for (const Linklist_Node* node = list->first; node; node = node->next, ++index) {
        bool current = node == list->current;
        if (print) {
            print(index, node->data, node->owns_copy, current);
        } else {
            std::printf("    Node: %03d (Data: %p Copy? %s)%s\n", index, node->data,
                        node->owns_copy ? " TRUE" : "FALSE", current ? " *" : "");
        }
    }
    std::printf("*** Dump for Linklist_t \"%s\" done\n", list->name.c_str());
    std::fflush(stdout);
    return true;
}
