// Source input stack. The push-back characters of all levels share one
// buffer used as a stack: a level owns the entries from its bottom mark to
// the end while it is current, and the levels below own everything under
// that mark. Popping a level cuts the buffer back to its bottom mark, so the
// characters pushed back into lower levels survive it.
#include "util/srcin.h"

#include <array>
#include <cstdio>
#include <vector>

#include "emi/emi.h"
#include "platform/assert.h"
#include "util/nametable.h"

namespace {

constexpr std::uint32_t SRC_SIGNATURE = 0x53524320;  // "SRC "
constexpr std::size_t LINE_BUFFER = 256;

struct SrcLevel {
    int nameid = 0;
    SrcType type = SRC_BUF;
    std::FILE* file = nullptr;
    const char* buffer = nullptr;
    std::size_t pos = 0;
    std::size_t pushback_bottom = 0;  // first push-back entry of this level
    int line = 0;
    int column = 0;
    int column_before_newline = 0;
    int column_before_tab = 0;
    std::string prev_line;
    std::string cur_line;
};

}  // namespace

struct src_stack {
    MTXID mtx = MTXID_BAD;
    NTBLID names = nullptr;
    std::vector<char> pushback;
    int stp = -1;  // index of the current level, -1 when empty
    int default_nameid = 0;
    std::array<SrcLevel, SRC_MAXLEVELS> levels;
    std::uint32_t signature = SRC_SIGNATURE;
};

namespace {

void check(SRCID src) {
    KIV_NOT_NIL(src);
    KIV_ASSERT(src->signature == SRC_SIGNATURE);
}

SrcLevel& current(SRCID src) {
    KIV_ASSERT(src->stp >= 0);
    return src->levels[static_cast<std::size_t>(src->stp)];
}

void free_stack(SRCID src) {
    while (src->stp >= 0) srcinp_pop(src);
    src->signature = 0;
    if (src->names) ntbl_destroy(src->names);
    if (src->mtx != MTXID_BAD) mtx_close(src->mtx);
    delete src;
}

// The next byte of the level's input itself; 0 at its end.
int read_input(SrcLevel& lv) {
    if (lv.type == SRC_FILE) {
        for (;;) {
            int c = std::fgetc(lv.file);
            if (c == EOF) return 0;
            if (c != 0) return c;  // zero bytes of a file are skipped
        }
    }
    unsigned char c = static_cast<unsigned char>(lv.buffer[lv.pos]);
    if (c != 0) ++lv.pos;
    return c;
}

void track(SrcLevel& lv, int c) {
    if (c == '\t') {
        lv.column_before_tab = lv.column;
        lv.column = (lv.column / 8 + 1) * 8;
        lv.cur_line.resize(static_cast<std::size_t>(lv.column), ' ');
    } else if (c == '\n') {
        ++lv.line;
        lv.column_before_newline = lv.column;
        lv.prev_line = lv.cur_line;
        lv.cur_line.clear();
        lv.column = 0;
    } else {
        lv.cur_line.resize(static_cast<std::size_t>(lv.column));
        lv.cur_line.push_back(static_cast<char>(c));
        ++lv.column;
    }
}

void untrack(SrcLevel& lv, int c) {
    if (c == '\t') {
        lv.column = lv.column_before_tab;
    } else if (c == '\n') {
        --lv.line;
        lv.column = lv.column_before_newline;
        lv.cur_line = lv.prev_line;
    } else if (lv.column > 0) {
        --lv.column;
    }
    if (lv.column >= 0 && static_cast<std::size_t>(lv.column) < lv.cur_line.size())
        lv.cur_line.resize(static_cast<std::size_t>(lv.column));
}

}  // namespace

SRCID srcinp_open(SrcType type, const char* source, std::string_view name, int line, int column,
                  MTXID parent) {
    auto* src = new src_stack;
    src->mtx = MTX_OPEN();
    if (src->mtx == MTXID_BAD || (parent != MTXID_BAD && !mtx_set_parent(parent, src->mtx)) ||
        (src->names = ntbl_create(src->mtx)) == nullptr) {
        free_stack(src);
        return SRCID_BAD;
    }
    for (SrcLevel& lv : src->levels) {
        lv.prev_line.reserve(LINE_BUFFER);
        lv.cur_line.reserve(LINE_BUFFER);
    }
    if (!srcinp_push(src, type, source, name, line, column)) {
        if (src->signature == SRC_SIGNATURE) free_stack(src);
        return SRCID_BAD;
    }
    src->default_nameid = src->levels[0].nameid;
    return src;
}

bool srcinp_push(SRCID src, SrcType type, const char* source, std::string_view name, int line,
                 int column) {
    check(src);
    if (src->stp + 1 >= SRC_MAXLEVELS) {
        free_stack(src);
        EMI_PUSH(EMI_WARNING, MSG_SRCIN_TOO_DEEP);
        return false;
    }
    int nameid = src->default_nameid;
    if (!name.empty()) {
        nameid = ntbl_add(src->names, name, nullptr);
        if (nameid == 0) {
            src->names = nullptr;  // a table that cannot grow destroys itself
            free_stack(src);
            return false;
        }
    }
    SrcLevel& lv = src->levels[static_cast<std::size_t>(src->stp + 1)];
    lv = SrcLevel{};
    lv.nameid = nameid;
    lv.type = type;
    lv.pushback_bottom = src->pushback.size();
    lv.line = line;
    lv.column = column;
    lv.cur_line.assign(static_cast<std::size_t>(column > 0 ? column : 0), ' ');
    if (type == SRC_FILE) {
        lv.file = std::fopen(source, "re");
        if (lv.file == nullptr) {
            EMI_PUSH(EMI_WARNING, MSG_SRCIN_CANNOT_OPEN, source);
            return false;
        }
    } else {
        KIV_NOT_NIL(source);
        lv.buffer = source;
    }
    ++src->stp;
    return true;
}

bool srcinp_pop(SRCID src) {
    check(src);
    if (src->stp < 0) return true;
    SrcLevel& lv = current(src);
    if (lv.file) std::fclose(lv.file);
    lv.file = nullptr;
    src->pushback.resize(lv.pushback_bottom);
    --src->stp;
    return true;
}

bool srcinp_close(SRCID src) {
    check(src);
    free_stack(src);
    return true;
}

int srcinp_getc(SRCID src) {
    check(src);
    while (src->stp >= 0) {
        SrcLevel& lv = current(src);
        int c;
        if (src->pushback.size() > lv.pushback_bottom) {
            c = static_cast<unsigned char>(src->pushback.back());
            src->pushback.pop_back();
        } else if ((c = read_input(lv)) == 0) {
            srcinp_pop(src);
            continue;
        }
        track(lv, c);
        return c;
    }
    return 0;
}

bool srcinp_ungetc(SRCID src, int chr) {
    check(src);
    if (src->stp < 0) return false;
    KIV_ASSERT(chr != '\0');
    SrcLevel& lv = current(src);
    src->pushback.push_back(static_cast<char>(chr));
    untrack(lv, chr);
    return true;
}

std::string srcinp_gets(SRCID src, int n) {
    std::string out;
    while (static_cast<int>(out.size()) < n) {
        int c = srcinp_getc(src);
        if (c == 0) break;
        out.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    return out;
}

int srcinp_get_line(SRCID src) {
    check(src);
    return src->levels[static_cast<std::size_t>(src->stp < 0 ? 0 : src->stp)].line;
}

int srcinp_get_column(SRCID src) {
    check(src);
    return src->levels[static_cast<std::size_t>(src->stp < 0 ? 0 : src->stp)].column;
}

void srcinp_set_line(SRCID src, int line) {
    check(src);
    current(src).line = line;
}

void srcinp_set_column(SRCID src, int column) {
    check(src);
    current(src).column = column;
}

int srcinp_get_nameid(SRCID src) {
    check(src);
    return src->levels[static_cast<std::size_t>(src->stp < 0 ? 0 : src->stp)].nameid;
}

std::optional<std::string> srcinp_name_of(SRCID src, int id) {
    check(src);
    auto e = ntbl_get_by_id(src->names, id);
    if (!e) return std::nullopt;
    return std::string(e->name);
}

std::optional<std::string> srcinp_get_name(SRCID src) {
    return srcinp_name_of(src, srcinp_get_nameid(src));
}

bool srcinp_set_name(SRCID src, std::string_view name) {
    check(src);
    SrcLevel& lv = current(src);
    if (name.empty()) {
        lv.nameid = src->default_nameid;
        return true;
    }
    int id = ntbl_add(src->names, name, nullptr);
    if (id == 0) return false;
    lv.nameid = id;
    return true;
}

std::string srcinp_get_linetext(SRCID src) {
    check(src);
    return src->levels[static_cast<std::size_t>(src->stp < 0 ? 0 : src->stp)].cur_line;
}

std::string srcinp_get_prevline(SRCID src) {
    check(src);
    return src->levels[static_cast<std::size_t>(src->stp < 0 ? 0 : src->stp)].prev_line;
}

int srcinp_depth(SRCID src) {
    check(src);
    return src->stp + 1;
}
