// The load-time check of a module's segments; verify.h lists what it
// guarantees. One checker per segment kind, each stopping at the first fault.
#include "tqc/image/verify.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "emi/console.h"
#include "emi/emi.h"
#include "tqc/image/decl.h"
#include "tqc/image/inst.h"
#include "tqc/image/methods.h"
#include "tqc/image/symbols.h"
#include "tqc/value/dval.h"

namespace {

// Collects the first fault of a segment: the element and what is wrong.
class Check {
public:
    // counts is kept by reference and must outlive the Check.
    Check(const OsegCounts& counts, int segid) : counts_(counts), segid_(segid) {}

    // Sets the element number that the next fault reports; it has to be called before the tests on
    // that element.
    void at(int element) { element_ = element; }
    bool ok() const { return fault_.empty(); }
    const std::string& fault() const { return fault_; }

    // Later faults are dropped, so the tests on one record may simply follow each other and the
    // first to fail decides the text. A test that reads memory on the strength of an earlier one
    // must still ask ok() itself.
    void fail(const char* what) {
        if (!ok()) return;
        char text[128];
        std::snprintf(text, sizeof text, "%s element %d: %s", oseg_kind(segid_).name, element_,
                      what);
        fault_ = text;
    }
    void require(bool cond, const char* what) {
        if (!cond) fail(what);
    }

    // Works on counts alone, so a reference can be checked against a segment whose records are not
    // in memory.
    bool element_of(int segid, int element) const {
        return element >= 0 && element < counts_.n[static_cast<std::size_t>(segid)];
    }
    // -1, or an oseg index of one of the segments named.
    void index(OSEGINX v, std::initializer_list<int> segids, const char* what) {
        index(v, std::span<const int>(segids.begin(), segids.size()), what);
    }
    void index(OSEGINX v, std::span<const int> segids, const char* what) {
        if (v == OSEGINX_BAD) return;
        // An oseg index has the segment id in its upper and the element number in its lower 16
        // bits: 0x00080005 is element 5 of segment 8. The id is compared with the permitted ones
        // before it is used, so an arbitrary id never indexes the counts.
        int segid = static_cast<int>(static_cast<std::uint32_t>(v) >> 16);
        for (int id : segids)
            if (id == segid && element_of(id, v & 0xFFFF)) return;
        fail(what);
    }
    // An element number in the low 16 bits.
    void low16(std::int32_t v, int segid, const char* what) {
        require(element_of(segid, v & 0xFFFF), what);
    }
    void name(std::int32_t field, const char* what) {
        // 0xFFFF in the low bits stands for no name and passes; any other offset must lie within
        // the names segment. That the text also ends there follows from check_names.
        require((field & 0xFFFF) == 0xFFFF || element_of(OSID_NAMES, field & 0xFFFF), what);
    }
    int count(int segid) const { return counts_.n[static_cast<std::size_t>(segid)]; }

private:
    const OsegCounts& counts_;
    int segid_;
    int element_ = 0;
    std::string fault_;
};

template <class T, class Each>
void each(const OSEG* seg, Check& c, Each check_one) {
    const T* recs = oseg_data<const T>(seg);
    // The ok() test ends the loop after the record that failed, which leaves the element number at
    // that record.
    for (int i = 0; i < seg->numused && c.ok(); i++) {
        c.at(i);
        check_one(recs[i]);
    }
}

void check_names(const OSEG* seg, Check& c) {
    // An empty segment has no last byte to look at.
    if (seg->numused == 0) return;
    c.at(seg->numused - 1);
    // One NUL at the very end is enough: a text that starts at any offset in the segment meets it
    // at the latest.
    c.require(oseg_data<const char>(seg)[seg->numused - 1] == '\0', "names do not end with NUL");
}

void check_msym(const OSEG* seg, Check& c) {
    each<MSYM>(seg, c, [&](const MSYM& r) {
        c.name(r.name, "name outside the names");
        // Only the start of each list is checked here; the entries are covered by check_ilst.
        for (OSEGINX list : {r.tlst, r.dlst, r.flst, r.mlst})
            c.index(list, {OSID_ILST}, "list outside the ILST segment");
    });
}

void check_dsym(const OSEG* seg, Check& c) {
    each<DSYM>(seg, c, [&](const DSYM& r) {
        c.name(r.name, "name outside the names");
        c.index(r.tspec, {OSID_TSPC}, "tspec is no TSPC element");
        if (decl_scope(r.flavor) == SC_GLOB) {
            // index lets -1 pass, so the missing cell has to be refused separately. For data of
            // another scope loc is not looked at, since only module data has a DVAL cell.
            c.require(r.loc != OSEGINX_BAD, "module data without a cell");
            c.index(r.loc, {OSID_DVAL}, "loc is no DVAL element");
        }
    });
}

void check_fsym(const OSEG* seg, Check& c) {
    each<FSYM>(seg, c, [&](const FSYM& r) {
        c.name(r.name, "name outside the names");
        c.index(r.tspec, {OSID_TSPC}, "tspec is no TSPC element");
        // -1 passes, as an import has no entry instruction in this module.
        c.index(r.inst, {OSID_INST}, "entry is no INST element");
        c.index(r.flst, {OSID_ILST}, "flst outside the ILST segment");
        c.index(r.llst, {OSID_ILST}, "llst outside the ILST segment");
    });
}

void check_tsym(const OSEG* seg, Check& c) {
    each<TSYM>(seg, c, [&](const TSYM& r) {
        c.name(r.name, "name outside the names");
        c.index(r.tspec, {OSID_TSPC}, "tspec is no TSPC element");
    });
}

void check_tspc(const OSEG* seg, Check& c) {
    each<TSPC>(seg, c, [&](const TSPC& r) {
        c.name(r.name, "name outside the names");
        c.index(r.alst, {OSID_ILST}, "alst outside the ILST segment");
        c.index(r.dvalinx, {OSID_DVAL}, "dvalinx is no DVAL element");
    });
}

void check_ilst(const OSEG* seg, Check& c) {
    each<ILST>(seg, c, [&](const ILST& r) {
        // Lists of several kinds share this segment and an entry does not tell which it belongs
        // to, so an element of any of the eleven segments is accepted. The -1 end marks pass
        // through index as well.
        c.index(r, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, "entry outside the module");
    });
    if (c.ok() && seg->numused > 0) {
        c.at(seg->numused - 1);
        // With -1 as the final entry, a walk from any start in the segment meets an end mark. An
        // empty segment holds no lists and passes.
        c.require(oseg_data<const ILST>(seg)[seg->numused - 1] == OSEGINX_BAD,
                  "the last list does not end");
    }
}

void check_link(const OSEG* seg, Check& c) {
    each<LINK>(seg, c, [&](const LINK& r) {
        c.require(r.linktype >= LT_DATA && r.linktype <= LT_LAST, "unknown link type");
        c.low16(r.msym, OSID_MSYM, "msym is no MSYM element");
        // The three function link types share FSYM. An unknown type lands there too, but its fault
        // is already recorded and a second one is ignored.
        int target = r.linktype == LT_DATA   ? OSID_DSYM
                     : r.linktype == LT_TYPE ? OSID_TSYM
                                             : OSID_FSYM;
        c.low16(r.lsym, target, "lsym is no element of the target's symbols");
    });
}

void check_sref(const OSEG* seg, Check& c) {
    each<SREF>(seg, c, [&](const SREF& r) { c.name(r.file, "file outside the names"); });
}

// Whether the chain of container templates that starts at cell i (an
// array's element template, a table's key and value templates, the members
// of a composite template, and theirs) comes back to a cell on its way: a
// type that contains itself, which no walk over the type could finish.
bool template_cycle(const DVAL* cells, int n, int i) {
    // seen marks the cells on the current path and done those fully explored. Meeting a seen cell
    // is a cycle; meeting a done one is merely a shared template. If a table's key and value
    // templates are both arrays of cell 9, the second visit to 9 finds it done and reports
    // nothing.
    std::vector<char> seen(static_cast<std::size_t>(n), 0);
    std::vector<char> done(static_cast<std::size_t>(n), 0);
    // Depth-first, with the cells on the current path marked "seen".
    std::function<bool(int)> visit = [&](int at) {
        if (done[static_cast<std::size_t>(at)]) return false;
        if (seen[static_cast<std::size_t>(at)]) return true;
        seen[static_cast<std::size_t>(at)] = 1;
        const DVAL& d = cells[at];
        int bt = dval_get_gnrcbt(&d);
        if (is_sinx(&d) && (bt == BT_ARRAY || bt == BT_TABLE)) {
            // For arrays and tables the value is a plain cell number in this segment, without a
            // segment id. A table uses two neighbouring cells, p for the key and p + 1 for the
            // value.
            std::int32_t p = d.ptrval.ival;
            int last = p + (bt == BT_TABLE ? 1 : 0);
            if (p < 0 || last >= n) return false;  // reported by the cell's own check
            for (int t = p; t <= last; t++)
                if (visit(t)) return true;
        } else if (bt == BT_COMP && is_relp(&d)) {
            // Its body: a count cell of k, then the members up to k cells on.
            std::int64_t body = std::int64_t{at} + d.ptrval.ival;
            if (body <= at || body >= n) return false;
            // The count includes its own cell: with the body at 5 and a count of 3, end is 8 and
            // the members are cells 6 and 7.
            std::int64_t end = body + cells[body].ptrval.ival;
            for (std::int64_t m = body + 1; m < end && m < n; m++)
                if (visit(static_cast<int>(m))) return true;
        }
        // Leaving the path: the cell stops counting as seen, and done spares later visits the walk
        // below it.
        seen[static_cast<std::size_t>(at)] = 0;
        done[static_cast<std::size_t>(at)] = 1;
        return false;
    };
    return visit(i);
}

void check_dval(const OSEG* seg, Check& c) {
    const DVAL* cells = oseg_data<const DVAL>(seg);
    int n = seg->numused;
    each<DVAL>(seg, c, [&](const DVAL& d) {
        // The cell number is recovered from the address, which works because each passes a
        // reference into the segment's array and not a copy.
        int i = static_cast<int>(&d - cells);
        int bt = dval_get_gnrcbt(&d);
        std::int32_t p = d.ptrval.ival;
        bool empty = !is_init(&d) && p == 0;  // an unassigned cell that refers to nothing
        c.require(bt <= BT_LAST, "unknown base type");
        // An address has meaning only in the process that made it, so a cell of this form may hold
        // nothing but null.
        c.require(!is_absp(&d) || d.ptrval.ptr == nullptr, "address in a file");
        c.require(!is_relp(&d) || bt == BT_COMP, "relative pointer on a non-composite");
        // A generic value holds its composite by address: only a plain
        // composite cell has its body beside it.
        c.require(!is_relp(&d) || !dval_is_generic(&d), "relative pointer in a generic value");
        // What p means depends on the base type: an offset into the names for a string, a cell
        // number for an array or table, a full oseg index for a pointer.
        if (is_sinx(&d)) {
            switch (bt) {
                case BT_STRING:
                    c.require(c.element_of(OSID_NAMES, p), "string outside the names");
                    break;
                case BT_ARRAY:
                case BT_TABLE:
                    // The cell describes the type of a container that does not exist yet; marked
                    // as initialised, it would pass for a real value.
                    c.require(!is_init(&d), "initialised container template");
                    c.require(p >= 0 && p + (bt == BT_TABLE ? 1 : 0) < n,
                              "template outside the segment");
                    // Elements of a composite type are built from the body
                    // their template carries beside it.
                    for (int t = p; c.ok() && t <= p + (bt == BT_TABLE ? 1 : 0); t++)
                        c.require(dval_is_generic(&cells[t]) ||
                                      dval_get_gnrcbt(&cells[t]) != BT_COMP || is_relp(&cells[t]),
                                  "composite template without a body");
                    // Runs only when the range checks above have passed for this cell. Other cells
                    // on the chain may still be unchecked, so template_cycle tests their ranges
                    // itself.
                    if (c.ok()) c.require(!template_cycle(cells, n, i), "template of itself");
                    break;
                case BT_POINTER:
                    // index accepts -1, which a pointer in segment index form may not hold.
                    c.require(p != OSEGINX_BAD, "pointer to nothing");
                    c.index(p, {OSID_DVAL, OSID_LINK}, "pointer outside the module");
                    break;
                default:
                    c.fail("segment index on a type that takes none");
            }
            // The rules below are for cells that hold no segment index.
            return;
        }
        switch (bt) {
            case BT_COMP:
                if (is_relp(&d)) {
                    // The body follows the composite cell: a count cell, then members.
                    std::int64_t body = std::int64_t{i} + p;
                    c.require(p >= 1 && body < n, "composite body outside the segment");
                    // The return is needed: require only records the fault, and the next line
                    // would read a count cell outside the segment.
                    if (!c.ok()) return;
                    const DVAL& count = cells[body];
                    std::int32_t k = count.ptrval.ival;
                    // k counts the count cell as well, so 1 means no members. A composite at cell
                    // 4 with p = 1 has its body at 5; with k = 3 it takes cells 5 to 7 and needs n
                    // to be at least 8.
                    c.require(dval_get_basetype(&count) == BT_INTEGER && k >= 1 &&
                                  k <= COMPOSITE_LIMIT && body + k <= n,
                              "composite count outside the segment");
                } else {
                    c.require(empty, "composite without a body");
                }
                break;
            case BT_STRING:
            case BT_ARRAY:
            case BT_TABLE:
            case BT_BINARY:
            case BT_POINTER:
                // Values of these types live outside the cell. Without a segment index the only
                // acceptable content is the unassigned cell with a zero value.
                c.require(empty, "value that refers outside the file");
                break;
            default:
                break;
        }
    });
}

// The segments an AMT_SEGMENT operand may name, by opcode.
std::span<const int> segment_operands(int opcode) {
    // The arrays are static because the returned span points into them. A function call may name
    // an instruction of this module or a link to another one; C and remote calls go through a link
    // alone.
    static constexpr int kCode[] = {OSID_INST, OSID_LINK};
    static constexpr int kLink[] = {OSID_LINK};
    static constexpr int kData[] = {OSID_DVAL, OSID_LINK};
    switch (opcode) {
        case OP_FCALL:
        case OP_PFCALL:
            return kCode;
        case OP_RFCALL:
        case OP_PRFCALL:
        case OP_CCALL:
        case OP_PCCALL:
            return kLink;
        default:
            // Every other opcode with a segment operand works on data: a cell of this module, or a
            // link.
            return kData;
    }
}

void check_inst(const OSEG* seg, Check& c) {
    const INST* insts = oseg_data<const INST>(seg);
    int n = seg->numused;
    each<INST>(seg, c, [&](const INST& in) {
        int i = static_cast<int>(&in - insts);
        // The mode decides how operand is read, so the rules of the mode are tested first and
        // those of the opcode after them.
        int amt = inst_adm_type(in.admode);
        c.require(in.opcode <= OP_LAST, "unknown opcode");
        c.require(amt <= AMT_SEGMENT, "unknown addressing mode");
        // An immediate is its value word: only a scalar (or no value) fits
        // in it; a string or container there would take the word for an
        // address.
        if (amt == AMT_IMMEDIATE)
            c.require(is_scalar(in.type) || in.type == BT_GENERIC || in.type == BT_VOID,
                      "immediate of a type that is no scalar");
        if (amt == AMT_RELATIVE) {
            // Jumps are relative to the instruction itself: at instruction 10 an operand of -3
            // leads to 7. The 64-bit sum cannot overflow, whatever the operand.
            std::int64_t target = std::int64_t{i} + in.operand;
            c.require(target >= 0 && target < n, "jump target outside the code");
        }
        if (amt == AMT_SEGMENT) {
            // A call to a function the compiler could not find fails when it runs.
            bool call = in.opcode == OP_FCALL || in.opcode == OP_PFCALL;
            // Only the two plain calls may carry -1. The test is separate because index treats -1
            // as valid.
            c.require(call || in.operand != OSEGINX_BAD, "operand names nothing");
            c.index(in.operand, segment_operands(in.opcode), "operand outside the module");
        }
        switch (in.opcode) {
            case OP_JUMP:
                // A jump keeps its condition in count. Its target needs no test here, as the rule
                // for relative operands has covered it.
                c.require(amt == AMT_RELATIVE && in.count <= JUMP_COND_LAST, "malformed jump");
                break;
            case OP_FCALL:
            case OP_PFCALL:
                // A relative call has had its target checked like a jump's, a segment call its
                // operand.
                c.require(amt == AMT_RELATIVE || amt == AMT_SEGMENT, "malformed call");
                break;
            case OP_RFCALL:
            case OP_PRFCALL:
            case OP_CCALL:
            case OP_PCCALL:
                c.require(amt == AMT_SEGMENT, "call without a link");
                break;
            case OP_FPUSH:
            case OP_LPUSH:
                // The cells to push start at the operand, and count says how many follow the
                // first. With operand 0x00080005 and count 2 the last cell is 7, so the segment
                // needs at least 8. For a link the cells belong to another module, whose size is
                // not known here.
                c.require(amt == AMT_SEGMENT, "push of module cells without a segment operand");
                if (c.ok() && in.opcode == OP_FPUSH && (in.operand >> 16) == OSID_DVAL)
                    c.require((in.operand & 0xFFFF) + in.count < c.count(OSID_DVAL),
                              "pushed cells outside the DVAL segment");
                break;
            case OP_MKCOMP:
                // The bound is strict, whereas check_dval lets a count cell equal COMPOSITE_LIMIT;
                // that count includes its own cell.
                c.require(in.operand >= 0 && in.operand < COMPOSITE_LIMIT, "composite too large");
                break;
            case OP_SPUSH:
                // The operand is signed, so a negative number of locals has to be refused as well.
                c.require(in.operand >= 0 && in.operand < OSEG_LIMIT, "too many locals");
                break;
            case OP_APPEND:
                // A source: an immediate integer, a stack, frame or module cell.
                c.require(amt == AMT_IMMEDIATE || amt == AMT_STACK || amt == AMT_FRAME ||
                              amt == AMT_SEGMENT,
                          "append without a source");
                break;
            case OP_CAST:
            case OP_TCAST:
                // Narrower than segment_operands, which would also permit a link: a cast must find
                // its template among this module's own cells.
                c.require(amt == AMT_SEGMENT && (in.operand >> 16) == OSID_DVAL,
                          "cast without a template cell");
                break;
            case OP_STRING:
            case OP_PSTRING:
            case OP_ARRAY:
            case OP_PARRAY:
            case OP_TABLE:
            case OP_PTABLE:
            case OP_BINARY:
            case OP_PBINARY:
            case OP_FLOAT:
            case OP_INIT:
            case OP_2ASC:
            case OP_GENERIC:
            case OP_CV:
            case OP_BSITE:
                // The families the executor runs. The others (products,
                // collectors, ...) have no handler: they load, and fail
                // when they run.
                c.require(meth_family_has(in.opcode, in.count), "no method of that index");
                break;
            default:
                break;
        }
    });
    // Execution moves on to the next instruction unless told otherwise, so the last one must be a
    // return or a jump with count 0. A jump with any other condition could fall through past the
    // end. A module without code passes.
    if (c.ok() && n > 0) {
        const INST& last = insts[n - 1];
        c.at(n - 1);
        c.require(last.opcode == OP_FRET || (last.opcode == OP_JUMP && last.count == 0),
                  "code runs past its end");
    }
}

using Checker = void (*)(const OSEG*, Check&);
// Indexed by segment id, so the order must match the ids, as in the kind table; a new segment kind
// needs an entry in both.
constexpr Checker kCheckers[OSID_MAX + 1] = {
    nullptr,     check_msym, check_dsym, check_fsym, check_tsym, check_tspc,
    check_names, check_ilst, check_dval, check_inst, check_link, check_sref,
};

}  // namespace

OsegCounts oimg_counts(const OIMG* oimg) {
    OsegCounts counts;
    // A loaded segment gives its real element count, one not loaded the count in its slot. A
    // negative slot count becomes 0, so no reference into that segment is accepted.
    for (int id = OSID_MIN; id <= OSID_MAX; id++) {
        const OimgSlot& slot = oimg->slots[static_cast<std::size_t>(id)];
        counts.n[static_cast<std::size_t>(id)] =
            slot.inmem ? slot.seg->numused : std::max(slot.numused, 0);
    }
    return counts;
}

bool oseg_verify(const OSEG* oseg, const OsegCounts& counts) {
    // The order matters: oseg_kind asserts a valid id and counts is indexed by it, so the id is
    // tested first. The element size must equal that of the struct the checker casts to, and
    // numused must agree with the counts that references from other segments are measured against.
    if (!oseg_valid_id(oseg->segid) || oseg->elmtsize != oseg_kind(oseg->segid).mem_size ||
        counts.n[static_cast<std::size_t>(oseg->segid)] != oseg->numused) {
        if (oimg_verbose())
            message_print(MSG_PLAIN, "segment %d does not match its directory\n", oseg->segid);
        EMI_PUSH(EMI_WARNING, MSG_OIMG_BAD_FORMAT);
        return false;
    }
    Check c(counts, oseg->segid);
    // The checker reports through c alone; the outcome is read from it afterwards.
    kCheckers[oseg->segid](oseg, c);
    if (c.ok()) return true;
    // The exact fault is printed only in verbose mode; the caller otherwise gets false and the
    // general bad format warning.
    if (oimg_verbose()) message_print(MSG_PLAIN, "%s\n", c.fault().c_str());
    EMI_PUSH(EMI_WARNING, MSG_OIMG_BAD_FORMAT);
    return false;
}

bool oimg_verify(const OIMG* oimg) {
    // The counts are taken once and shared by all the checks, so a segment may refer to one that
    // comes later in the order.
    OsegCounts counts = oimg_counts(oimg);
    for (int id = OSID_MIN; id <= OSID_MAX; id++) {
        const OimgSlot& slot = oimg->slots[static_cast<std::size_t>(id)];
        // Segments not in memory are skipped, though their counts still take part. Checking stops
        // at the first segment that fails.
        if (slot.inmem && !oseg_verify(slot.seg, counts)) return false;
    }
    return true;
}
