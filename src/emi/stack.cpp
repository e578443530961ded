// The error-message stack, its tags and the output handlers.
//
// Entries live bottom first in one vector. Each entry has a serial number that
// is never reused; a tag records the serial of the entry that was on top when
// it was made (0 for an empty stack), so "above the tag" is every entry newer
// in stack order than that one. Popping an entry deletes the tags that
// recorded it, which then count every entry as above them.
#include <array>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "emi/emi.h"
#include "emi/format.h"
#include "platform/assert.h"

namespace {

struct Message {
    std::uint64_t serial;
    int sev;
    std::string file;
    int line;
    int code;
    int msgno;
    std::vector<std::string> args;
};

struct Tag {
    int number;
    std::uint64_t recorded;  // 0: made on an empty stack
};

struct Handler {
    EMI_FUNCP output;
    EmiInitFn init;
    EmiCleanupFn cleanup;
    bool initialised;
};

constexpr int kSeverities = EMI_SEVLAST + 1;
constexpr std::size_t kTopMax = 512;
constexpr std::size_t kTopCut = 507;

struct State {
    std::vector<Message> stack;  // bottom first
    std::vector<Tag> tags;       // oldest first
    std::uint64_t last_serial = 0;
    int last_tag = 0;
    std::array<Handler, kSeverities> defaults{{
        {emi_default_sev0, nullptr, nullptr, false},
        {emi_default_sev1, nullptr, nullptr, false},
        {emi_default_sev2, nullptr, nullptr, false},
        {emi_default_sev3, nullptr, nullptr, false},
        {emi_default_sev4, nullptr, nullptr, false},
    }};
    std::array<std::vector<Handler>, kSeverities> pushed;  // over the defaults
};

// Never destroyed, so that messages reported while the process exits still work.
State& state() {
    static State* s = new State;
    return *s;
}

// ---- tags and positions

// The serial a tag recorded; 0 for tag 0, an unknown tag or an empty stack.
std::uint64_t recorded(int tag) {
    if (tag == 0) return 0;
    for (auto it = state().tags.rbegin(); it != state().tags.rend(); ++it) {
        if (it->number == tag) return it->recorded;
    }
    return 0;
}

std::uint64_t top_serial() {
    const auto& stack = state().stack;
    return stack.empty() ? 0 : stack.back().serial;
}

// Index of the entry with the serial, or -1.
long index_of(std::uint64_t serial) {
    const auto& stack = state().stack;
    for (long i = static_cast<long>(stack.size()) - 1; i >= 0; --i) {
        if (stack[i].serial == serial) return i;
    }
    return -1;
}

// The top entry when it is above the tag.
Message* top_above(int tag) {
    auto& stack = state().stack;
    if (stack.empty()) return nullptr;
    if (tag != 0 && recorded(tag) == top_serial()) return nullptr;
    return &stack.back();
}

// Removes an entry and every tag that recorded it; returns its number.
int remove_entry(std::uint64_t serial) {
    auto& s = state();
    long i = index_of(serial);
    if (i < 0) return 0;
    int msgno = s.stack[i].msgno;
    s.stack.erase(s.stack.begin() + i);
    std::erase_if(s.tags, [serial](const Tag& t) { return t.recorded == serial; });
    return msgno;
}

Message make_message(int sev, const char* file, int line, int code, int msgno, EmiArgs args) {
    Message m{++state().last_serial, sev, file != nullptr ? file : "", line, code, msgno, {}};
    try {
        m.args.reserve(args.size());
        for (std::string_view a : args) m.args.emplace_back(a);
    } catch (const std::bad_alloc&) {
        m.args.clear();
        emi_internal_error("Ran out of memory");
    }
    return m;
}

// ---- handlers

Handler& current(int sev) {
    auto& s = state();
    return s.pushed[sev].empty() ? s.defaults[sev] : s.pushed[sev].back();
}

void mark_initialised(EMI_FUNCP output) {
    for (int s = 0; s < kSeverities; ++s) {
        if (current(s).output == output) current(s).initialised = true;
    }
}

// A handler is initialised once per output function, across severities.
bool hndl_init(int sev) {
    // Copies: the initialisation may push handlers of its own.
    EMI_FUNCP output = current(sev).output;
    EmiInitFn init = current(sev).init;
    for (int s = 0; s < kSeverities; ++s) {
        if (current(s).output == output && current(s).initialised) {
            mark_initialised(output);
            return true;
        }
    }
    if (init == nullptr) return true;
    if (init() == -1) {
        emi_internal_error("can't initialize handler, sev = " + std::to_string(sev));
        return false;
    }
    mark_initialised(output);
    return true;
}

// The initialised output function of a severity, or nullptr.
EMI_FUNCP hndl_chk(int sev) {
    KIV_ASSERT(sev >= EMI_SEVFIRST && sev <= EMI_SEVLAST);
    EMI_FUNCP output = current(sev).output;
    KIV_ASSERT(output != nullptr);
    if (!hndl_init(sev)) {
        emi_internal_error("can't initialize handler, sev = " + std::to_string(sev));
        return nullptr;
    }
    return output;
}

// The formatted text of an entry, with the print context set to its position;
// nullopt (reported) when it cannot be made.
std::optional<std::string> format_entry(const Message& m) {
    emi_set_context(m.file, m.line);
    std::optional<std::string> text = emi_find_msg(m.msgno);
    if (!text) {
        emi_internal_error("Couldn't find message #" + std::to_string(m.msgno) + " in DB");
        return std::nullopt;
    }
    try {
        return emi_subst_args(*text, m.args);
    } catch (const std::bad_alloc&) {
        emi_internal_error("scan error, sev = " + std::to_string(m.sev) +
                           ", mesg_id = " + std::to_string(m.msgno));
        return std::nullopt;
    }
}

int default_output(const char* text) {
    bool ok = std::fputs(text, stderr) >= 0 && std::fputc('\n', stderr) != EOF;
    return std::fflush(stderr) == 0 && ok ? 0 : -1;
}

}  // namespace

// ---- the stack

void emi_push(int sev, const char* file, int line, int code, int msgno, EmiArgs args) {
    try {
        state().stack.push_back(make_message(sev, file, line, code, msgno, args));
    } catch (const std::bad_alloc&) {
        emi_internal_error("Ran out of memory");
    }
}

void emi_append(int tag, int sev, const char* file, int line, int code, int msgno, EmiArgs args) {
    auto& stack = state().stack;
    // Directly above the recorded entry, or at the bottom when there is none.
    long below = index_of(recorded(tag));
    try {
        stack.insert(stack.begin() + (below + 1), make_message(sev, file, line, code, msgno, args));
    } catch (const std::bad_alloc&) {
        emi_internal_error("Ran out of memory");
    }
}

int emi_pop(int tag) {
    Message* m = top_above(tag);
    return m != nullptr ? remove_entry(m->serial) : 0;
}

int emi_top(int tag) {
    Message* m = top_above(tag);
    return m != nullptr ? m->msgno : 0;
}

int emi_topsev(int tag) {
    Message* m = top_above(tag);
    return m != nullptr ? m->sev : EMI_SEVNONE;
}

bool emi_empty(int tag) {
    return top_above(tag) == nullptr;
}

int emi_clear(int tag) {
    while (Message* m = top_above(tag)) remove_entry(m->serial);
    return 0;
}

int emi_print_top(int tag) {
    if (state().stack.empty()) return 0;
    Message* top = top_above(tag);
    if (top == nullptr) return 4;
    // The handler may push or print messages itself, so work on a copy and
    // remove exactly this entry afterwards.
    Message m = *top;
    int result = -1;
    if (EMI_FUNCP output = hndl_chk(m.sev)) {
        if (std::optional<std::string> text = format_entry(m)) {
            result = output(m.sev, m.code, text->c_str());
            if (result == -1) {
                emi_internal_error("Can't print to severity = " + std::to_string(m.sev) +
                                   ", dumping to error");
                emi_internal_error(*text);
            }
        }
    }
    remove_entry(m.serial);
    return result;
}

int emi_flush(int tag) {
    int result = 0;
    while (!state().stack.empty()) {
        int r = emi_print_top(tag);
        if (r == 4) break;
        if (result != -1) result = r;
    }
    return result;
}

std::string emi_gettop(int tag) {
    Message* top = top_above(tag);
    if (top == nullptr) return {};
    std::optional<std::string> text = format_entry(*top);
    if (!text) return {};
    if (text->size() > kTopMax) {
        text->resize(kTopCut);
        *text += " ...";
    }
    return *text;
}

std::optional<std::string> emi_get(std::size_t size, int msgno, EmiArgs args) {
    std::optional<std::string> text = emi_find_msg(msgno);
    if (!text) {
        emi_internal_error("Couldn't find message #" + std::to_string(msgno) + " in DB");
        return std::nullopt;
    }
    std::vector<std::string> copies(args.begin(), args.end());
    std::string out = emi_subst_args(*text, copies);
    if (size > 0 && out.size() > size) out.resize(size);
    return out;
}

// ---- tags

int etag_new() {
    auto& s = state();
    try {
        s.tags.push_back({++s.last_tag, top_serial()});
    } catch (const std::bad_alloc&) {
        emi_internal_error("Ran out of memory");
        return 0;
    }
    return s.last_tag;
}

void etag_delete(int tag) {
    std::erase_if(state().tags, [tag](const Tag& t) { return t.number == tag; });
}

// ---- handlers

void hndl_push(int sev, const char* /*file*/, int /*line*/, EMI_FUNCP output, EmiInitFn init,
               EmiCleanupFn cleanup) {
    KIV_ASSERT(sev >= EMI_SEVFIRST && sev <= EMI_SEVLAST);
    state().pushed[sev].push_back({output, init, cleanup, false});
}

int hndl_pop(int sev) {
    KIV_ASSERT(sev >= EMI_SEVFIRST && sev <= EMI_SEVLAST);
    auto& records = state().pushed[sev];
    if (records.empty()) return 0;
    // The record stays current while it cleans up.
    std::size_t last = records.size() - 1;
    EmiCleanupFn cleanup = records[last].cleanup;
    int result = cleanup != nullptr ? cleanup() : 0;
    records.erase(records.begin() + static_cast<long>(last));
    return result;
}

int emi_default_sev0(int, int, const char* text) {
    return default_output(text);
}
int emi_default_sev1(int, int, const char* text) {
    return default_output(text);
}
int emi_default_sev2(int, int, const char* text) {
    return default_output(text);
}
int emi_default_sev3(int, int, const char* text) {
    return default_output(text);
}
int emi_default_sev4(int, int, const char* text) {
    return default_output(text);
}
