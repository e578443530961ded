// The module manager: the object set, lazy loading and constant relocation.
#include "tqc/exec/modmgr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "emi/emi.h"
#include "platform/assert.h"
#include "tqc/exec/xop.h"
#include "tqc/image/olib.h"
#include "tqc/image/symbols.h"
#include "tqc/image/verify.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dval.h"

namespace {

// The checks every call of a running program passes (entering and leaving
// a module, locking its code) are made in line.
#define OMGR_INLINE inline __attribute__((always_inline))

OMGR_INLINE void check(const OSET* oset) {
    KIV_ASSERT(oset != nullptr && oset->signature == OSET_SIGNATURE);
}

// For ids the caller already knows to be good: a bad one stops the program instead of giving a
// message. A module whose removal is pending is still returned, because running code goes on using
// it.
OMGR_INLINE OMOD* module(const OSET* oset, int id) {
    check(oset);
    KIV_ASSERT(id >= 0 && id < oset->nextent);
    OMOD* mod = oset->entries[static_cast<std::size_t>(id)];
    KIV_ASSERT(mod != nullptr);
    return mod;
}

// Clears the one-entry memory of omgr_find_module. It has to follow every change of the name map,
// or a lookup could answer with the id of a module that is gone.
void forget_found(OSET* oset) {
    oset->last_found.clear();
    oset->last_found_id = -1;
}

// The terminator is copied too. The copy lives as long as the context; null means there was no
// memory.
char* copy_text(MTXID mtx, const char* text) {
    std::size_t n = std::strlen(text) + 1;
    return static_cast<char*>(mtx_copy(mtx, text, n));
}

// Makes the stored references of a freshly loaded DVAL segment usable in
// memory: strings get their text, uninitialised containers the address of
// their template, module pointers their module; heap cells belong to the
// module's context.
bool relocate_dvals(OMOD* mod, int id, OSEG* dvals, const OSEG* names) {
    DVAL* cells = oseg_data<DVAL>(dvals);
    for (int i = 0; i < dvals->numused; ++i) {
        DVAL* c = cells + i;
        int bt = dval_get_gnrcbt(c);
        // Done for each such cell, before the skip below, because cells without a stored reference
        // need their owner as well.
        if (dval_is_heap_type(c) || bt == BT_COMP) c->utlval = mod->context;
        if (!is_sinx(c)) continue;
        switch (bt) {
            case BT_STRING: {
                // The cell holds a position among the names; a name that cannot be found becomes
                // an empty text rather than an error.
                const char* text = names_get(names, c->ptrval.ival);
                DSTR* d = dstr_create(mod->context, text != nullptr ? text : "");
                if (d == nullptr) {
                    EMI_PUSH(EMI_WARNING, MSG_EXEC_NO_SWAP);
                    return false;
                }
                c->ptrval = dw_ptr(d);
                // From here on the cell is an ordinary initialised string that holds a memory
                // address.
                dval_set_flags(c, F_INIT | F_ABSP);
                break;
            }
            case BT_ARRAY:
            case BT_TABLE:
                // The template is another cell of this same segment, so the address stays good
                // only while the segment's data is not moved.
                c->ptrval = dw_ptr(cells + oseg_inx2elmt(c->ptrval.ival));
                // F_INIT is carried over as it was: an uninitialised container must stay so and
                // merely learns where its template is.
                dval_set_flags(c, (dval_get_flags(c) & F_INIT) | F_ABSP);
                break;
            case BT_POINTER:
                // The index is left as stored and the module id put beside it, so the pair can be
                // resolved later.
                c->utlval = id;
                break;
            default:
                KIV_ASSERT(false);  // verified at load: no other SINX cell
        }
    }
    return true;
}

// Reads one segment of a module from its library.
bool load_segment(OSET* oset, int id, OMOD* mod, int segid) {
    SINF& slot = mod->segs[static_cast<std::size_t>(segid)];
    if (slot.loaded) return true;
    // A segment found damaged stays so: reading and checking it again (as
    // every abort line of a deep unwinding would) only costs time and memory.
    if (slot.damaged) {
        EMI_PUSH(EMI_WARNING, MSG_OIMG_BAD_FORMAT);
        return false;
    }
    // Without a library path there is nowhere to read from; modules added from an in-memory image
    // are in this state.
    if (mod->libpath == nullptr) {
        EMI_PUSH(EMI_WARNING, MSG_OIMG_NOT_IN_MEMORY);
        return false;
    }
    MFIL* stream = mfil_open(mod->libpath, "rb");
    if (stream == nullptr) {
        EMI_PUSH(EMI_WARNING, MSG_MODULE_CANNOT_OPEN, mod->libpath);
        return false;
    }
    bool ok = true;
    // The header is read for the first segment and kept, so later segments reuse it. If the
    // library's identity is already known, it is handed to the reader along with the stream.
    if (mod->image == nullptr) {
        ok = mfil_seek(stream, mod->liboffset, 0);
        if (!ok) EMI_PUSH(EMI_WARNING, MSG_OIMG_READ);
        if (ok) {
            mod->image = Oimg_read(mod->context, stream, false,
                                   mod->has_identity ? &mod->identity : nullptr);
            ok = mod->image != nullptr;
        }
        // A module added without an identity takes over the one found in its image at the first
        // read.
        if (ok && !mod->has_identity && mod->image->has_identity) {
            mod->has_identity = true;
            mod->identity = mod->image->identity;
        }
    }
    OSEG* seg = ok ? Oimg_readseg(mod->context, mod->image, stream, segid) : nullptr;
    mfil_close(stream);
    if (seg == nullptr) {
        // Only a format error marks the slot for good. Failing to open or read the file may pass,
        // so those cases are tried again at the next fetch. The newest message tells which it was.
        slot.damaged = emi_top(0) == MSG_OIMG_BAD_FORMAT;
        return false;
    }
    // The slot is filled before relocation. Fetching the names below may enter this function
    // again, but for another segment, so the recursion ends there.
    slot.segment = seg;
    slot.loaded = true;
    slot.lock = 0;
    if (segid == OSID_DVAL) {
        OSEG* names = omgr_get_segment(oset, id, OSID_NAMES);
        if (names == nullptr || !relocate_dvals(mod, id, seg, names)) {
            slot.loaded = false;  // the segment stays unusable; its memory goes with the module
            slot.segment = nullptr;
            return false;
        }
    }
    return true;
}

int take_id(OSET* oset) {
    // The lowest free id is reused first. With ids 0, 1 and 3 taken, the next module gets 2, which
    // is why links to a removed module must not survive it.
    for (int i = 0; i < oset->nextent; ++i)
        if (oset->entries[static_cast<std::size_t>(i)] == nullptr) return i;
    // Grows by half when full: 64 slots become 96. The new slots are null, which means free
    // throughout this file.
    if (static_cast<std::size_t>(oset->nextent) == oset->entries.size())
        oset->entries.resize(oset->entries.size() + oset->entries.size() / 2, nullptr);
    return oset->nextent++;
}

// The module record itself lies in its context, so closing the context ends the record too and mod
// must not be used afterwards.
void free_entry(OSET* oset, int id) {
    OMOD* mod = oset->entries[static_cast<std::size_t>(id)];
    oset->entries[static_cast<std::size_t>(id)] = nullptr;
    mtx_close(mod->context);
    // Drops free slots at the end, so scans stay short. If ids 0 to 4 were in use, 3 is already
    // free and 4 goes now, nextent falls from 5 to 3.
    while (oset->nextent > 0 &&
           oset->entries[static_cast<std::size_t>(oset->nextent - 1)] == nullptr)
        --oset->nextent;
}

// Links of other modules that reach a removed module must be resolved again:
// its id may be reused by another module.
void unlink_module(OSET* oset, int id) {
    for (int m = 0; m < oset->nextent; ++m) {
        OMOD* mod = oset->entries[static_cast<std::size_t>(m)];
        if (mod == nullptr || m == id) continue;
        SINF& slot = mod->segs[OSID_LINK];
        // A link segment that has not been loaded has not been resolved either, so it is not
        // fetched just to be cleaned.
        if (!slot.loaded) continue;
        LINK* links = oseg_data<LINK>(slot.segment);
        for (int i = 0; i < slot.segment->numused; ++i) {
            LINK& l = links[i];
            // Both function and data links are put back to the unresolved state, with module and
            // index cleared as well, so no stale target remains.
            if ((l.linktype == LT_FUNC || l.linktype == LT_DATA) && l.linked && l.modid == id) {
                l.linked = 0;
                l.modid = -1;
                l.inx = OSEGINX_BAD;
            }
        }
    }
}

// Creates the record in a context of its own, fills it, enters it in the set, and then relocates
// or loads as asked. Until it is entered, closing the context undoes everything; after that the
// name and the id must be withdrawn too, which the end of the function does.
bool add_module(OSET* oset, OIMG* image, const char* libpath, const char* name, long offset,
                bool loadnow, const MfilIdentity* identity) {
    check(oset);
    if (name == nullptr && image != nullptr) name = oimg_get_name(image);
    KIV_ASSERT(name != nullptr);
    // A name already present counts as success and changes nothing: the first module stays, and
    // the image or path given here is not used.
    if (oset->names.count(name) != 0) return true;
    if (image != nullptr && !oimg_verify(image)) return false;

    MTXID ctx = MTX_OPEN();
    if (ctx == MTXID_BAD) {
        EMI_PUSH(EMI_WARNING, MSG_EXEC_NO_SWAP);
        return false;
    }
    auto* mod = static_cast<OMOD*>(mtx_alloc(ctx, sizeof(OMOD)));
    // As a child of the set's context, the module's context belongs to the set.
    if (mod == nullptr || !mtx_set_parent(oset->context, ctx)) {
        mtx_close(ctx);
        EMI_PUSH(EMI_WARNING, MSG_EXEC_NO_SWAP);
        return false;
    }
    // The memory comes from the context, so the record is constructed in place and is not to be
    // deleted.
    new (mod) OMOD{};
    mod->context = ctx;
    mod->name = copy_text(ctx, name);
    mod->loadtime = std::time(nullptr);
    mod->image = image;
    // The path is kept only when there is no image. Its absence is how load_segment recognises a
    // module it cannot read from disk.
    mod->libpath = image == nullptr && libpath != nullptr ? copy_text(ctx, libpath) : nullptr;
    mod->liboffset = offset;
    if (identity != nullptr) {
        mod->has_identity = true;
        mod->identity = *identity;
    }
    // Checks both copies at once; a missing path is an error only for a module that needs one.
    if (mod->name == nullptr || (image == nullptr && mod->libpath == nullptr)) {
        mtx_close(ctx);
        EMI_PUSH(EMI_WARNING, MSG_EXEC_NO_SWAP);
        return false;
    }
    for (int s = OSID_MIN; s <= OSID_MAX; ++s) {
        SINF& slot = mod->segs[static_cast<std::size_t>(s)];
        slot.context = ctx;
        if (image != nullptr) {
            slot.segment = oimg_get_segment(image, s);
            if (slot.segment == nullptr) {
                mtx_close(ctx);
                EMI_PUSH(EMI_WARNING, MSG_OIMG_NOT_IN_MEMORY);
                return false;
            }
            slot.loaded = true;
            slot.lock = 1;  // segments of an in-memory image stay pinned
        }
    }

    int id = take_id(oset);
    // Entered before relocation and loading, because load_segment fetches the names segment
    // through the set by id.
    oset->entries[static_cast<std::size_t>(id)] = mod;
    oset->names.emplace(mod->name, id);
    forget_found(oset);
    bool ok = true;
    if (image != nullptr) {
        ok = relocate_dvals(mod, id, mod->segs[OSID_DVAL].segment, mod->segs[OSID_NAMES].segment);
    } else if (loadnow) {
        // Without loadnow nothing is read here, and each segment is read at its first fetch.
        for (int s = OSID_MIN; ok && s <= OSID_MAX; ++s) ok = load_segment(oset, id, mod, s);
    }
    if (!ok) {
        // The name goes first, because its text lies in the context that free_entry closes.
        oset->names.erase(mod->name);
        forget_found(oset);
        free_entry(oset, id);
    }
    return ok;
}

}  // namespace

// A parent of MTXID_BAD leaves the set's context without one. The set itself is allocated with
// new, outside that context. The signature is what check() looks for in every later call.
OSET* omgr_create(MTXID parent) {
    MTXID ctx = MTX_OPEN();
    if (ctx == MTXID_BAD) return OBJSET_BAD;
    if (parent != MTXID_BAD && !mtx_set_parent(parent, ctx)) {
        mtx_close(ctx);
        return OBJSET_BAD;
    }
    auto* oset = new (std::nothrow) OSET{};
    if (oset == nullptr) {
        mtx_close(ctx);
        return OBJSET_BAD;
    }
    oset->context = ctx;
    oset->entries.assign(OMGR_INITIAL_CAPACITY, nullptr);
    oset->signature = OSET_SIGNATURE;
    return oset;
}

void omgr_freeset(OSET*) {
    std::fputs("omgr_freeset is not implemented yet!\n", stderr);
    std::exit(1);
}

bool omgr_load_library(OSET* oset, const char* path) {
    check(oset);
    OLIB* olib = olib_open(oset->context, path);
    if (olib == nullptr) return false;
    // All members come from the same file and share its identity, which load_segment passes on
    // when it reads a member later.
    MfilIdentity identity = olib_identity(olib);
    OlibMember member{};
    std::vector<int> added;
    // A damaged member makes the library unusable as a whole: what it added
    // goes again.
    auto fail = [&] {
        // Removes only what this call added. Modules present beforehand stay, even those with the
        // same name as a member.
        for (int id : added) omgr_remove_module(oset, id);
        return false;
    };
    for (;;) {
        switch (olib_next(olib, &member)) {
            case OlibNext::End:
                return true;
            case OlibNext::Failed:
                return fail();
            case OlibNext::Member:
                break;
        }
        // Must be asked before add_module, which reports success for a known name too; afterwards
        // a new member and an old one look the same.
        bool present = omgr_have_module(oset, member.name);
        if (!add_module(oset, nullptr, path, member.name, member.offset, false, &identity)) {
            std::fprintf(stderr, "Failed to add module: %s.\n", member.name);
            olib_close(olib);
            return fail();
        }
        if (!present) added.push_back(omgr_find_module(oset, member.name));
    }
}

bool omgr_add_module(OSET* oset, OIMG* image, const char* libpath, const char* name, long offset,
                     bool loadnow) {
    // No identity is given, so a module read from a library takes its own at the first read.
    return add_module(oset, image, libpath, name, offset, loadnow, nullptr);
}

void omgr_remove_module(OSET* oset, int id) {
    OMOD* mod = module(oset, id);
    // A pending module has already given up its name, and another module may have taken it since;
    // erasing it again would hide that one.
    if (!mod->remove_pending) oset->names.erase(mod->name);
    forget_found(oset);
    // Links are reset at once, even when the record must wait, so other modules resolve their next
    // calls afresh.
    unlink_module(oset, id);
    // Code of the module is still running. The record and its id stay until the last
    // omgr_leave_module, so the id cannot be handed out meanwhile.
    if (mod->active > 0) {
        mod->remove_pending = true;
        return;
    }
    free_entry(oset, id);
}

int omgr_find_module(const OSET* oset, const char* name) {
    return omgr_find_module(oset, std::string_view(name));
}

int omgr_find_module(const OSET* oset, std::string_view name) {
    check(oset);
    // Repeated lookups of one name end here without building a string for the map. Misses are not
    // remembered, so a module added later is found.
    if (oset->last_found_id >= 0 && oset->last_found == name) return oset->last_found_id;
    auto it = oset->names.find(std::string(name));
    if (it == oset->names.end()) return -1;
    oset->last_found.assign(it->first);
    oset->last_found_id = it->second;
    return it->second;
}

bool omgr_have_module(const OSET* oset, const char* name) {
    return omgr_find_module(oset, name) >= 0;
}

bool omgr_have_library(const OSET* oset, const char* path) {
    check(oset);
    for (int i = 0; i < oset->nextent; ++i) {
        const OMOD* mod = oset->entries[static_cast<std::size_t>(i)];
        // Paths are compared as text, so two spellings of one file count as different libraries.
        // Modules waiting for removal do not count.
        if (mod != nullptr && !mod->remove_pending && mod->libpath != nullptr &&
            std::strcmp(mod->libpath, path) == 0)
            return true;
    }
    return false;
}

namespace {

std::vector<std::string> list(const OSET* oset, bool paths) {
    check(oset);
    std::vector<std::string> out;
    for (int i = 0; i < oset->nextent; ++i) {
        const OMOD* mod = oset->entries[static_cast<std::size_t>(i)];
        if (mod == nullptr || mod->remove_pending) continue;
        const char* text = paths ? mod->libpath : mod->name;
        // Only neighbours are compared: modules with paths a, a, b, a list as a, b, a. Modules of
        // one library usually have adjacent ids, which keeps the list short. In-memory modules
        // have no path and are skipped in the library list.
        if (text == nullptr || (!out.empty() && out.back() == text)) continue;
        out.emplace_back(text);
    }
    return out;
}

}  // namespace

std::vector<std::string> omgr_list_libraries(const OSET* oset) {
    return list(oset, true);
}
std::vector<std::string> omgr_list_modules(const OSET* oset) {
    return list(oset, false);
}

const char* omgr_module_name(const OSET* oset, int id) {
    return module(oset, id)->name;
}
// Null for a module that was added from an in-memory image.
const char* omgr_module_libpath(const OSET* oset, int id) {
    return module(oset, id)->libpath;
}
std::time_t omgr_module_loadtime(const OSET* oset, int id) {
    return module(oset, id)->loadtime;
}
bool omgr_get_initdone(const OSET* oset, int id) {
    return module(oset, id)->initdone;
}
void omgr_set_initdone(OSET* oset, int id, bool flag) {
    module(oset, id)->initdone = flag;
}

// The check for ids that may be out of date: it answers false where module() would stop the
// program. A module pending removal is not valid here, though module() still returns it.
bool omgr_valid_module(const OSET* oset, int id) {
    check(oset);
    if (id < 0 || id >= oset->nextent) return false;
    const OMOD* mod = oset->entries[static_cast<std::size_t>(id)];
    return mod != nullptr && !mod->remove_pending;
}

namespace {

OMGR_INLINE SINF* seginfo(OSET* oset, int id, int segid) {
    OMOD* mod = module(oset, id);
    KIV_ASSERT(oseg_valid_id(segid));
    SINF* slot = &mod->segs[static_cast<std::size_t>(segid)];
    // Nearly every fetch finds its segment loaded: the reader is called
    // only when it has something to do.
    if (!slot->loaded && !load_segment(oset, id, mod, segid)) return nullptr;
    // Each successful fetch is counted and stamped with a rising clock, so a larger last_use means
    // a more recent use.
    ++slot->use_count;
    slot->last_use = oset->use_clock++;
    return slot;
}

}  // namespace

SINF* omgr_get_seginfo(OSET* oset, int id, int segid) {
    return seginfo(oset, id, segid);
}

OSEG* omgr_get_segment(OSET* oset, int id, int segid) {
    SINF* slot = omgr_get_seginfo(oset, id, segid);
    return slot == nullptr ? nullptr : slot->segment;
}

void* omgr_get_elmt_in(OSET* oset, int id, OSEGINX index, int segid) {
    // An element of another segment would have another type, and the caller casts the pointer, so
    // the segment is checked first.
    if (!oseg_inx_in(index, segid)) {
        EMI_PUSH(EMI_WARNING, MSG_OIMG_BAD_FORMAT);
        return nullptr;
    }
    return omgr_get_elmt(oset, id, index);
}

// The upper half of the index is the segment and the lower 16 bits the element: 0x00020005 is
// element 5 of segment 2. Bad ids and indexes give a message and null instead of an assertion. The
// fetch may read the segment from its library.
void* omgr_get_elmt(OSET* oset, int id, OSEGINX index) {
    check(oset);
    if (id < 0 || id >= oset->nextent || oset->entries[static_cast<std::size_t>(id)] == nullptr ||
        index < 0 || !oseg_valid_id(index >> 16)) {
        EMI_PUSH(EMI_WARNING, MSG_OIMG_NOT_IN_MEMORY);
        return nullptr;
    }
    OSEG* seg = omgr_get_segment(oset, id, index >> 16);
    if (seg == nullptr) return nullptr;
    int n = index & 0xFFFF;
    // numused, not the allocated size, is the limit: with 5 elements in use, 4 is the last valid
    // number.
    if (n >= seg->numused) {
        EMI_PUSH(EMI_WARNING, MSG_OIMG_BAD_FORMAT);
        return nullptr;
    }
    return static_cast<char*>(seg->data) + static_cast<std::size_t>(n) * seg->elmtsize;
}

// Fetches the segment like any other access, so it may load it; MTXID_BAD means that this failed.
MTXID omgr_segment_mtx(OSET* oset, int id, int segid) {
    SINF* slot = omgr_get_seginfo(oset, id, segid);
    return slot == nullptr ? MTXID_BAD : slot->context;
}

OSEG* omgr_lock_segment(OSET* oset, int id, int segid) {
    SINF* slot = omgr_get_seginfo(oset, id, segid);
    if (slot == nullptr) return nullptr;
    // Each successful lock must be matched by one omgr_unlock_segment; locks on one segment add
    // up.
    ++slot->lock;
    return slot->segment;
}

// Locks the instruction segment and also gives its prepared form. On a null return *xop is not
// written.
OSEG* omgr_lock_code(OSET* oset, int id, const XOP** xop) {
    SINF* slot = seginfo(oset, id, OSID_INST);
    if (slot == nullptr) return nullptr;
    ++slot->lock;
    OSEG* seg = slot->segment;
    if (seg == nullptr) return nullptr;
    // Built at the first lock and kept in the slot, in the segment's context, so later calls into
    // the module reuse it.
    if (slot->xop == nullptr) slot->xop = xop_build(slot->context, seg);
    *xop = slot->xop;
    return seg;
}

void omgr_unlock_segment(OSET* oset, int id, int segid) {
    // Reaches the slot directly: unlocking must neither load a segment nor count as a use.
    SINF* slot = &module(oset, id)->segs[static_cast<std::size_t>(segid)];
    KIV_ASSERT(slot->lock > 0);
    --slot->lock;
}

// Must be paired with omgr_leave_module. The count covers nested and recursive entries, and while
// it is above 0 a removal is postponed.
void omgr_enter_module(OSET* oset, int id) {
    ++module(oset, id)->active;
}

void omgr_leave_module(OSET* oset, int id) {
    OMOD* mod = module(oset, id);
    KIV_ASSERT(mod->active > 0);
    // The last one out carries out a postponed removal. After that the id is free, so the caller
    // must not use it again.
    if (--mod->active == 0 && mod->remove_pending) free_entry(oset, id);
}

const char* omgr_name_at(OSET* oset, int id, std::int32_t name_field) {
    // Null either when the names cannot be loaded or when names_get finds nothing for the field.
    OSEG* names = omgr_get_segment(oset, id, OSID_NAMES);
    return names == nullptr ? nullptr : names_get(names, name_field);
}

#undef OMGR_INLINE
