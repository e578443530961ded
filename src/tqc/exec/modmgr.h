// The module manager: the object set of every Taqen module the process can
// run, each known by name and by a small module id.
//
// A module enters the set from a library without reading code: its name,
// library path and image offset are recorded. Its image directory is read on
// the first access and each segment the first time anything in it is
// touched; every segment is checked as it is read (verify.h), so the
// executor trusts what it finds. Constants are relocated once, at load.
//
// A module stays alive while code of it runs: removing it then only marks
// it, and the last activation leaving it completes the removal.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tqc/image/mfil.h"
#include "tqc/image/oimg.h"
#include "tqc/image/oseg.h"
#include "util/mtx.h"

struct XOP;

inline constexpr std::uint32_t OSET_SIGNATURE = 0x4F534554;  // "OSET"
inline constexpr int OMGR_INITIAL_CAPACITY = 32;

struct SINF {  // one segment slot of a module
    bool loaded;
    bool damaged;   // its check failed once (1405): not read again
    int lock;       // outstanding omgr_lock_segment calls
    MTXID context;  // the module's context
    OSEG* segment;  // once loaded
    unsigned last_use;
    unsigned use_count;
    const XOP* xop;  // INST: its fast form, made on first use (nullptr until then)
};

struct OMOD {       // one module entry
    MTXID context;  // all of the module's storage; a child of the set's
    char* name;
    std::time_t loadtime;
    OIMG* image;    // once the directory is read, or the image it was added from
    char* libpath;  // nullptr for a module added from an image
    long liboffset;
    bool has_identity;  // identity of the library when the module was added
    MfilIdentity identity;
    bool initdone;
    int active;                           // activations running its code
    bool remove_pending;                  // removed while active: goes when active drops to 0
    std::array<SINF, OSID_MAX + 1> segs;  // slot 0 unused
};

struct OSET {
    MTXID context;
    std::unordered_map<std::string, int> names;  // module name -> id
    // The name found last and its id (-1: none): a serving process looks
    // the same few modules up over and over. Forgotten when names changes.
    mutable std::string last_found;
    mutable int last_found_id = -1;
    unsigned use_clock;
    std::vector<OMOD*> entries;  // by module id; nullptr for a free id
    int nextent;                 // highest id in use + 1
    std::uint32_t signature;
};
inline constexpr OSET* OBJSET_BAD = nullptr;

// A new set in a new context (a child of parent unless MTXID_BAD);
// OBJSET_BAD when memory runs out.
OSET* omgr_create(MTXID parent);
// Not provided: the set lives until the process ends. Prints
// "omgr_freeset is not implemented yet!\n" and ends the process.
[[noreturn]] void omgr_freeset(OSET* oset);

// Adds every member of the library as a lazily read module; true at the
// library's end. False when it cannot be opened, when a member is damaged
// (its message stays on the stack) or when a member cannot be added
// ("Failed to add module: NAME.\n" on standard error); the modules the call
// added are then removed again.
bool omgr_load_library(OSET* oset, const char* path);
// Adds one module: from image (already in memory; its segments are taken
// and pinned, name defaults to the image's) or from libpath at offset. A
// module of that name already present makes this a successful no-op. With
// loadnow every segment is read at once. False after a message.
bool omgr_add_module(OSET* oset, OIMG* image, const char* libpath, const char* name, long offset,
                     bool loadnow);
// Removes a module: its context closes and its id is free for reuse. While
// code of the module runs the removal waits for the last activation to leave.
void omgr_remove_module(OSET* oset, int id);

// The module id of a name; -1 when absent.
int omgr_find_module(const OSET* oset, const char* name);
// The same for a name whose length the caller has: it is not measured again.
int omgr_find_module(const OSET* oset, std::string_view name);
bool omgr_have_module(const OSET* oset, const char* name);
// True when any module came from exactly this path.
bool omgr_have_library(const OSET* oset, const char* path);
// Library paths / module names in module-id order, a text equal to the one
// before it skipped.
std::vector<std::string> omgr_list_libraries(const OSET* oset);
std::vector<std::string> omgr_list_modules(const OSET* oset);

// Module data; the id must be one in use (fatal assertion otherwise).
const char* omgr_module_name(const OSET* oset, int id);
const char* omgr_module_libpath(const OSET* oset, int id);  // nullptr: none
std::time_t omgr_module_loadtime(const OSET* oset, int id);
bool omgr_get_initdone(const OSET* oset, int id);
void omgr_set_initdone(OSET* oset, int id, bool flag);
// True for an id whose module is present (and not waiting for removal).
bool omgr_valid_module(const OSET* oset, int id);

// The slot of a segment, loaded when needed, with the access recorded;
// nullptr after a message when loading fails.
SINF* omgr_get_seginfo(OSET* oset, int id, int segid);
// The segment, loaded when needed; nullptr after a message.
OSEG* omgr_get_segment(OSET* oset, int id, int segid);
// The element of an oseg index of the module (its segment loaded when
// needed); nullptr after a message, also for an element past the end.
void* omgr_get_elmt(OSET* oset, int id, OSEGINX index);
// omgr_get_elmt of an index read from the module that must name an element
// of segment segid (a symbol list may name any segment's elements): nullptr
// with 1405 when it names another segment's.
void* omgr_get_elmt_in(OSET* oset, int id, OSEGINX index, int segid);
// omgr_get_elmt for a segment already loaded, in line: the element's
// address, or nullptr when the id, the segment or the element is not there
// yet (then omgr_get_elmt loads it or reports why not).
inline void* omgr_loaded_elmt(const OSET* oset, int id, OSEGINX index) {
    if (id < 0 || id >= oset->nextent || index < 0) return nullptr;
    const OMOD* mod = oset->entries[static_cast<std::size_t>(id)];
    const unsigned segid = static_cast<unsigned>(index) >> 16;
    if (mod == nullptr || segid < OSID_MIN || segid > OSID_MAX) return nullptr;
    const SINF& slot = mod->segs[segid];
    const int n = index & 0xFFFF;
    if (!slot.loaded || slot.segment == nullptr || n >= slot.segment->numused) return nullptr;
    return static_cast<char*>(slot.segment->data) +
           static_cast<std::size_t>(n) * static_cast<std::size_t>(slot.segment->elmtsize);
}
// The slot's context; MTXID_BAD when the segment cannot be loaded.
MTXID omgr_segment_mtx(OSET* oset, int id, int segid);
// Loads the segment and counts a lock; nullptr after a message.
OSEG* omgr_lock_segment(OSET* oset, int id, int segid);
// omgr_lock_segment of the INST segment, with its fast form (xop.h) in
// *xop: made on the first call, nullptr when it cannot be had (the code
// then runs on the handlers alone).
OSEG* omgr_lock_code(OSET* oset, int id, const XOP** xop);
// Drops a lock (fatal assertion "sinf->lock > 0" without one).
void omgr_unlock_segment(OSET* oset, int id, int segid);

// Activations of a module's code: the executor counts them so that a
// removal waits until none is left.
void omgr_enter_module(OSET* oset, int id);
void omgr_leave_module(OSET* oset, int id);

// A module's name through its own symbols: the names-segment text of a name
// field; nullptr when the segment cannot be had or the field names nothing.
const char* omgr_name_at(OSET* oset, int id, std::int32_t name_field);
