// Named doubly linked lists with a current position. An element is either a
// borrowed pointer or an owned copy: a zero-filled block that the list
// allocated, copied the caller's bytes into and frees with the element.
//
// Lists take their memory from the plain heap, never from memory contexts.
// Every operation checks the handle first. Failures return false (or -1 where
// a count is answered) and leave the reason in errno, pushing nothing:
//   EEXIST (17)  the handle is not a valid list (on creation: it already is one)
//   ENOMEM (12)  memory exhausted; nothing changed
//   ENOENT (2)   no current element, nothing found, index out of range
//   EINVAL (22)  an argument the operation cannot use
//
// The current position moves with the Go operations and the searches. Adding
// to an empty list makes the new element current; inserting before the
// current element keeps it current; deleting the current element makes the
// next one current (none after the last).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

struct Linklist_t;

// A comparator for the searches: 0 when the element matches the key.
using Linklist_CompareFn = int (*)(const void* element, const void* key);
// Prints one element of a dump.
using Linklist_PrintFn = void (*)(int index, const void* data, bool owns_copy, bool is_current);

// True for a list created by Linklist_Create and not yet destroyed.
bool Linklist_IsValid(const Linklist_t* list);
// Stores a new empty list in *handle; the name (cut to 32 characters) is kept
// for dumps. EEXIST when *handle already holds a valid list, which stays.
bool Linklist_Create(Linklist_t** handle, std::string_view name);
// Deletes every element, frees the list and sets *handle to nullptr.
bool Linklist_Destroy(Linklist_t** handle);

// Moves the current position. GoFirst and GoLast succeed on an empty list,
// leaving no current element; the others fail with ENOENT and keep the
// position when there is no such element. n counts from 0.
bool Linklist_GoFirst(Linklist_t* list);
bool Linklist_GoLast(Linklist_t* list);
bool Linklist_GoNext(Linklist_t* list);
bool Linklist_GoPrev(Linklist_t* list);
bool Linklist_GoNth(Linklist_t* list, int n);

// The current element's data (the owned block for a copy); ENOENT when there
// is no current element.
bool Linklist_GetCurrent(Linklist_t* list, void** data);
// The Go operation, then Linklist_GetCurrent.
bool Linklist_GetFirst(Linklist_t* list, void** data);
bool Linklist_GetLast(Linklist_t* list, void** data);
bool Linklist_GetNext(Linklist_t* list, void** data);
bool Linklist_GetPrev(Linklist_t* list, void** data);
bool Linklist_GetNth(Linklist_t* list, int n, void** data);
// Copies length bytes of the current element into buffer. An owned copy gives
// at most its own size; the rest of the buffer is zero-filled.
bool Linklist_CopyCurrent(Linklist_t* list, void* buffer, std::size_t length);
// True, with the copy's size in *length, when the current element is an owned
// copy; false and 0 for a borrowed pointer (or no current element).
bool Linklist_GetCurrentSize(Linklist_t* list, std::size_t* length);

// Adds a borrowed pointer as the new last element.
bool Linklist_Append(Linklist_t* list, void* data);
bool Linklist_Push(Linklist_t* list, void* data);
// Adds an owned copy of length bytes of source (nullptr: all zero) at the end.
bool Linklist_AppendCopy(Linklist_t* list, const void* source, std::size_t length);
bool Linklist_PushCopy(Linklist_t* list, const void* source, std::size_t length);
// Adds an element before the current one. Without a current element the new
// one is appended, exactly as Linklist_Append would.
bool Linklist_InsertBefore(Linklist_t* list, void* data);
bool Linklist_InsertBeforeCopy(Linklist_t* list, const void* source, std::size_t length);

// Deletes the current element (freeing an owned copy); the next one becomes
// current.
bool Linklist_DeleteCurrent(Linklist_t* list);
// Deletes every element.
bool Linklist_Clear(Linklist_t* list);
// Hands out the last element's borrowed pointer and deletes its element.
// EINVAL, and nothing changes, when the last element is an owned copy: its
// block would not outlive the element (use Linklist_PopLastCopy).
bool Linklist_PopLast(Linklist_t* list, void** data);
// Copies the last element as Linklist_CopyCurrent does, then deletes it.
bool Linklist_PopLastCopy(Linklist_t* list, void* buffer, std::size_t length);

// From the current element on, makes the first matching element current;
// ENOENT when none matches, leaving the last element current.
bool Linklist_FindFrom(Linklist_t* list, Linklist_CompareFn compare, const void* key);
// The element is a text equal to text.
bool Linklist_FindStringFrom(Linklist_t* list, const char* text);
// The element's first n characters equal those of text; n = 0 finds nothing.
bool Linklist_FindPrefixFrom(Linklist_t* list, const char* text, std::size_t n);
// The element's data is the pointer itself.
bool Linklist_FindDataFrom(Linklist_t* list, const void* data);
// The same searches from the first element.
bool Linklist_Find(Linklist_t* list, Linklist_CompareFn compare, const void* key);
bool Linklist_FindString(Linklist_t* list, const char* text);
bool Linklist_FindPrefix(Linklist_t* list, const char* text, std::size_t n);
bool Linklist_FindData(Linklist_t* list, const void* data);
// The comparator of Linklist_FindData: 0 when element and key are one pointer.
int Linklist_MatchData(const void* element, const void* key);

// Appends the current element to other: a new owned copy when it owns one,
// else the same borrowed pointer.
bool Linklist_CopyCurrentTo(Linklist_t* list, Linklist_t* other);
// Linklist_CopyCurrentTo, then deletes the element here.
bool Linklist_MoveCurrentTo(Linklist_t* list, Linklist_t* other);
// Appends every element to other in order; ENOENT for an empty list. When an
// append fails, the elements appended before it stay in other.
bool Linklist_CopyAll(Linklist_t* list, Linklist_t* other);
// Moves every element to the end of other, leaving this list empty; ENOENT for
// an empty list. Cannot run out of memory.
bool Linklist_MoveAll(Linklist_t* list, Linklist_t* other);

// The number of elements; -1 for an invalid list.
int Linklist_Count(const Linklist_t* list);
// Calls fn for every element from the first and answers how many calls
// returned 0; -1 for an empty or invalid list. Extra arguments travel in the
// callable's captures.
int Linklist_ForEach(Linklist_t* list, const std::function<int(void* data)>& fn);
// Prints the list on standard output: a header line with its name, one line
// per element (through print when given) and a closing line.
bool Linklist_Dump(const Linklist_t* list, Linklist_PrintFn print = nullptr);
