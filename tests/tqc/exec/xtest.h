// Test fixtures of the executor: a builder of small modules, a shared object
// set, and a runner that calls a function the way the embedding interface
// does.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "emi/emi.h"
#include "tqc/exec/modmgr.h"
#include "tqc/exec/xcon.h"
#include "tqc/exec/xstk.h"
#include "tqc/image/decl.h"
#include "tqc/image/inst.h"
#include "tqc/image/oimg.h"
#include "tqc/image/symbols.h"
#include "tqc/value/dstr.h"
#include "tqc/value/dval.h"

namespace xtest {

// Admode bytes.
inline constexpr int IMM = AMT_IMMEDIATE << 4;
inline constexpr int STK = AMT_STACK << 4;
inline constexpr int FRM = AMT_FRAME << 4;
inline constexpr int REL = AMT_RELATIVE << 4;
inline constexpr int SEG = AMT_SEGMENT << 4;

// A test that starts with an empty message stack and owns a memory context
// (mtx_), closed at its end.
class ContextTest : public ::testing::Test {
protected:
    void SetUp() override { emi_clear(0); }
    void TearDown() override { mtx_close(mtx_); }
    MTXID mtx_ = MTX_OPEN();
};

// Builds one module's segments; build() turns them into an image.
class ModBuilder {
public:
    explicit ModBuilder(std::string name) : name_(std::move(name)) {
        names_.push_back('\0');  // offset 0: the empty text
        file_ = name_field("test.tq");
        self_ = msym(name_.c_str());
    }

    std::int32_t name_field(const char* text) {
        auto at = static_cast<std::int32_t>(names_.size());
        names_.insert(names_.end(), text, text + std::strlen(text) + 1);
        return at;
    }

    OSEGINX msym(const char* module) {
        for (std::size_t i = 0; i < msyms_.size(); ++i)
            if (std::strcmp(&names_[static_cast<std::size_t>(msyms_[i].name)], module) == 0)
                return oseg_mkinx(OSID_MSYM, static_cast<int>(i));
        msyms_.push_back(MSYM{name_field(module), -1, -1, -1, -1});
        return oseg_mkinx(OSID_MSYM, static_cast<int>(msyms_.size() - 1));
    }

    // A constant or a module cell; its oseg index.
    OSEGINX dval(const DVAL& cell) {
        dvals_.push_back(cell);
        return oseg_mkinx(OSID_DVAL, static_cast<int>(dvals_.size() - 1));
    }
    OSEGINX int_const(std::int32_t v) { return dval(dval_scalar(BT_INTEGER, v)); }
    // A string constant: stored as an index of its text, as files hold it.
    OSEGINX str_const(const char* text) {
        DVAL c{};
        dval_set(&c, BT_STRING, F_INIT | F_SINX, MTXID_BAD, name_field(text));
        return dval(c);
    }
    // A public global of the module with an initial cell.
    OSEGINX global(const char* name, const DVAL& cell) {
        OSEGINX at = dval(cell);
        dsyms_.push_back(
            DSYM{decl_flavor(SC_GLOB, DV_PUBLIC, DK_VARIABLE, DP_VALUE), name_field(name), -1, at});
        return at;
    }

    // Starts a function at the next instruction.
    OSEGINX func(const char* name, bool is_public = true) {
        OSEGINX entry = oseg_mkinx(OSID_INST, static_cast<int>(insts_.size()));
        fsyms_.push_back(
            FSYM{decl_flavor(SC_GLOB, is_public ? DV_PUBLIC : DV_PRIVATE, DK_CONSTANT, DP_VALUE),
                 name_field(name), -1, entry, -1, -1});
        return entry;
    }
    // Instruction number of the next instruction.
    int here() const { return static_cast<int>(insts_.size()); }

    // Emits an instruction; line starts a new source line record.
    int emit(int opcode, int count, int admode, int type, std::int32_t operand, int line = 0) {
        if (line > 0) srefs_.push_back(SREF{file_, line, here()});
        insts_.push_back(INST{static_cast<std::uint8_t>(opcode), static_cast<std::uint8_t>(count),
                              static_cast<std::uint8_t>(admode), static_cast<std::uint8_t>(type),
                              operand});
        return here() - 1;
    }
    // Makes a relative operand at instruction at point to target.
    void patch(int at, int target) { insts_[static_cast<std::size_t>(at)].operand = target - at; }

    // A link to another module's function or datum: its LINK index.
    OSEGINX link_func(const char* module, const char* fn) {
        fsyms_.push_back(FSYM{decl_flavor(SC_EXT, DV_PUBLIC, DK_CONSTANT, DP_VALUE), name_field(fn),
                              -1, -1, -1, -1});
        return link(LT_FUNC, msym(module),
                    oseg_mkinx(OSID_FSYM, static_cast<int>(fsyms_.size() - 1)));
    }
    OSEGINX link_remote(const char* module, const char* fn) {
        fsyms_.push_back(FSYM{decl_flavor(SC_EXT, DV_PUBLIC, DK_CONSTANT, DP_VALUE), name_field(fn),
                              -1, -1, -1, -1});
        return link(LT_RFUNC, msym(module),
                    oseg_mkinx(OSID_FSYM, static_cast<int>(fsyms_.size() - 1)));
    }
    OSEGINX link_data(const char* module, const char* datum) {
        dsyms_.push_back(
            DSYM{decl_flavor(SC_EXT, DV_PUBLIC, DK_VARIABLE, DP_VALUE), name_field(datum), -1, -1});
        return link(LT_DATA, msym(module),
                    oseg_mkinx(OSID_DSYM, static_cast<int>(dsyms_.size() - 1)));
    }

    // The image, segments in mtx.
    OIMG* build(MTXID mtx) {
        OIMG* img = oimg_create(mtx, name_.c_str());
        if (srefs_.empty()) srefs_.push_back(SREF{file_, 1, 0});
        add(img, mtx, OSID_MSYM, msyms_);
        add(img, mtx, OSID_DSYM, dsyms_);
        add(img, mtx, OSID_FSYM, fsyms_);
        add(img, mtx, OSID_TSYM, std::vector<TSYM>{});
        add(img, mtx, OSID_TSPC, std::vector<TSPC>{});
        add(img, mtx, OSID_NAMES, names_);
        add(img, mtx, OSID_ILST, std::vector<ILST>{});
        add(img, mtx, OSID_DVAL, dvals_);
        add(img, mtx, OSID_INST, insts_);
        add(img, mtx, OSID_LINK, links_);
        add(img, mtx, OSID_SREF, srefs_);
        return img;
    }

    const std::string& name() const { return name_; }

private:
    OSEGINX link(int type, OSEGINX msym_inx, OSEGINX lsym) {
        links_.push_back(link_make(type, msym_inx, lsym));
        return oseg_mkinx(OSID_LINK, static_cast<int>(links_.size() - 1));
    }

    template <class T>
    static void add(OIMG* img, MTXID mtx, int segid, const std::vector<T>& elems) {
        OSEG* seg = oseg_create(mtx, segid);
        if (!elems.empty()) oseg_append(seg, elems.data(), static_cast<int>(elems.size()));
        oimg_add_segment(img, seg);
    }

    std::string name_;
    std::vector<char> names_;
    std::int32_t file_;
    OSEGINX self_;
    std::vector<MSYM> msyms_;
    std::vector<DSYM> dsyms_;
    std::vector<FSYM> fsyms_;
    std::vector<DVAL> dvals_;
    std::vector<INST> insts_;
    std::vector<LINK> links_;
    std::vector<SREF> srefs_;
};

// The process's object set, made and stored on first use.
OSET* objset();
// Adds the builder's module from memory, replacing a module of the same
// name; its module id (-1 on failure).
int load(ModBuilder& b);

// Calls function fn of module modid with the argument cells (first deepest),
// as an embedding call does. True when the call succeeded; result then holds
// the returned cell (heap parts copied into result_mtx).
bool call(int modid, const char* fn, std::initializer_list<DVAL> args, DVAL* result = nullptr,
          MTXID result_mtx = MTXID_BAD);

// The message numbers on the error stack, top first; the stack is emptied.
std::vector<int> messages();

// A string value in mtx.
DVAL str(MTXID mtx, const char* text);
inline DVAL integer(std::int32_t v) {
    return dval_scalar(BT_INTEGER, v);
}

}  // namespace xtest
