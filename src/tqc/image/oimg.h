// Object images: one compiled module, its name and its eleven segments.
//
// File form, at any position of a stream (offsets count from the image's
// first byte; every number big-endian):
//
//   0       4    magic "OIMG"
//   4       4    L, the length of the module name with its NUL
//   8       L    the name and its NUL
//   8+L     4    slot count, 12
//   12+L    192  directory: 12 slots of 4 words (in-memory flag, segment id,
//                segment address, offset of the segment); slot 0 unused
//   204+L   ...  the segments with ids 1 to 11 in id order (oseg.h)
//
// Readers take from a slot only its segment id and offset; the writer stores
// 0 in the other words. A reader checks everything it takes from a file
// before using it: a damaged image fails with 1403 (cut short) or 1405, never
// with a wild access.
#pragma once

#include <array>
#include <cstdint>

#include "tqc/image/mfil.h"
#include "tqc/image/oseg.h"
#include "util/mtx.h"

inline constexpr std::uint32_t OIMG_SIGNATURE = 0x4F494D47;  // "OIMG"
inline constexpr int OIMG_SLOTS = OSID_MAX + 1;              // slot 0 unused
inline constexpr long OIMG_SLOT_SIZE = 16;

struct OimgSlot {
    bool inmem;   // seg holds the segment
    int segid;    // the slot's number once the image is valid
    OSEG* seg;    // nullptr until in memory
    long offset;  // of the segment header from the image start; -1 unknown
    int numused;  // element count, known from the directory read or the segment
};

struct OIMG {
    MTXID context;  // the image's own, a child of the creator's
    char* name;     // owned by the image
    int slotcount;  // OIMG_SLOTS
    std::array<OimgSlot, OIMG_SLOTS> slots;
    long start;         // stream position of the first byte, -1 until read or written
    long length;        // bytes written, -1 until written
    bool has_identity;  // identity is the file the image was read from
    MfilIdentity identity;
    std::uint32_t signature;
};

// A new empty image named name in a context of its own under mtx; nullptr
// without memory.
OIMG* oimg_create(MTXID mtx, const char* name);
// Puts the segment into the slot of its id; message 1401 when that slot is
// taken already.
bool oimg_add_segment(OIMG* oimg, OSEG* oseg);
// The segment of an id when it is in memory, else nullptr.
OSEG* oimg_get_segment(const OIMG* oimg, int segid);
const char* oimg_get_name(const OIMG* oimg);
// Clears the signature and closes the image's context (segments read into
// another context stay there).
void oimg_free(OIMG* oimg);
// When on, the readers print why they refuse an image to standard error.
void oimg_set_verbose(bool on);
bool oimg_verbose();

// Writes the image at the stream's position; every slot must hold a segment.
// The segments are not changed. A failed write pushes 1201 or 1402.
bool oimg_write(OIMG* oimg, MFIL* stream);

// Reads an image's directory at the stream's position: its name, its
// directory and the header of every segment, checked against each other and
// the file's size (1403 when cut short, 1405 when inconsistent). With loadall
// every segment is read into mtx and checked too (verify.h). With expect, the
// file must still be the one of that identity (see Oimg_readseg). nullptr on
// failure.
OIMG* Oimg_read(MTXID mtx, MFIL* stream, bool loadall, const MfilIdentity* expect = nullptr);
// One segment: the one in memory, else read from the stream into mtx (the
// image's own context for MTXID_BAD) and checked against the directory and
// the other segments' counts (verify.h). Without a stream: 1404. When the
// file under the stream is no longer the one the image was read from, the
// library was replaced under the running process: message 1203 (severity 0)
// is pushed, the whole message stack printed and the process ends.
OSEG* Oimg_readseg(MTXID mtx, OIMG* oimg, MFIL* stream, int segid);
