// The pattern operations behind the string methods: index, regindex,
// extract, parse, split and replace with its replacement templates.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "emi/emi.h"
#include "platform/assert.h"
#include "tqc/value/dary.h"
#include "tqc/value/dstr.h"
#include "util/regex.h"

namespace {

struct Match {
    std::size_t start;
    std::size_t end;
};

// Compiled patterns by their text, most recently used first. Each program
// lives in a context of its own, so evicting one frees exactly its memory.
// The index keys are views of the texts held in the list nodes, which never
// move, so a lookup copies nothing.
class PatternCache {
public:
    regexp_program* get(std::string_view text) {
        auto hit = index_.find(text);
        if (hit != index_.end()) {
            entries_.splice(entries_.begin(), entries_, hit->second);
            return hit->second->prog;
        }
        if (entries_.size() == DSTR_REGCACHE_SIZE) evict_last();
        MTXID mtx = MTX_OPEN();
        if (mtx == MTXID_BAD) {
            EMI_PUSH(EMI_WARNING, MSG_EXEC_NO_SWAP);
            return nullptr;
        }
        std::string key(text);
        regexp_program* prog = regexp_compile(mtx, key.c_str());
        ++compiled_;
        if (prog == nullptr) {
            mtx_close(mtx);
            return nullptr;
        }
        entries_.push_front(Entry{std::move(key), mtx, prog});
        index_.emplace(entries_.front().text, entries_.begin());
        return prog;
    }
    std::size_t compiled() const { return compiled_; }
    void clear() {
        while (!entries_.empty()) evict_last();
    }

private:
    struct Entry {
        std::string text;
        MTXID mtx;
        regexp_program* prog;
    };
    void evict_last() {
        Entry& e = entries_.back();
        index_.erase(e.text);
        mtx_close(e.mtx);
        entries_.pop_back();
    }

    std::list<Entry> entries_;
    std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
    std::size_t compiled_ = 0;
};

// Never destroyed: programs may be looked up while other statics go away,
// and their contexts are reclaimed with the process.
PatternCache& pattern_cache() {
    static PatternCache* cache = new PatternCache;
    return *cache;
}

// A cached pattern over one subject text, searched from any position.
class Searcher {
public:
    Searcher(const DVAL* pattern, const char* text, std::size_t length)
        : prog_(dstr_regcache(pattern)), text_(text), length_(length) {}
    bool ok() const { return prog_ != nullptr; }
    // The first match starting at or after from.
    std::optional<Match> find(std::size_t from) {
        if (from > length_ || !regexp_exec(prog_, text_ + from)) return std::nullopt;
        std::string_view m = *regexp_match_range(prog_);
        auto start = static_cast<std::size_t>(m.data() - text_);
        return Match{start, start + m.size()};
    }
    // Group g (1 to 9) of the last match; nullopt when it took no part.
    std::optional<std::string_view> group(int g) const {
        if (g < 1 || g >= NSUBEXP) return std::nullopt;
        return regexp_sub_range(prog_, g - 1);
    }
    std::string_view whole() const { return *regexp_match_range(prog_); }

private:
    regexp_program* prog_;
    const char* text_;
    std::size_t length_;
};

// The number of groups a pattern declares: "(" outside brackets and escapes.
int group_count(std::string_view pattern) {
    int n = 0;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c == '\\') {
            ++i;
        } else if (c == '[') {
            std::size_t j = i + 1;
            if (j < pattern.size() && pattern[j] == '^') ++j;
            if (j < pattern.size() && pattern[j] == ']') ++j;
            while (j < pattern.size() && pattern[j] != ']') ++j;
            i = j;
        } else if (c == '(') {
            ++n;
        }
    }
    return std::min(n, NSUBEXP - 1);
}

// The C text of a subject: the pattern operations stop at the first NUL, as
// the regular expressions do.
std::string_view subject_text(const DVAL* subject) {
    const char* s = dstr_getstr(subject);
    return std::string_view(s);
}

// The next search position after a match: past it, or one further for an
// empty match, so that searches for every match always advance.
std::size_t advance(const Match& m) {
    return m.end == m.start ? m.end + 1 : m.end;
}

bool string_array(MTXID mtx, DVAL* result) {
    DVAL tmpl{};
    dval_set(&tmpl, BT_STRING, 0, MTXID_BAD, 0);
    return dary_make(mtx, result, &tmpl) && dary_instantiate(result);
}

bool push_string(DVAL* array, std::string_view text) {
    DVAL* e = dary_get_elem(array, dary_size(array), true);
    return e != nullptr && dstr_new_value(dary_get_emtx(array), e, text);
}

// Case conversion state of a replacement template.
class Expander {
public:
    explicit Expander(std::string& out) : out_(out) {}
    void put(char c) {
        auto u = static_cast<unsigned char>(c);
        int mode = once_ != 0 ? once_ : mode_;
        once_ = 0;
        if (std::isalpha(u)) {
            if (mode == 'U') c = static_cast<char>(std::toupper(u));
            if (mode == 'L') c = static_cast<char>(std::tolower(u));
        }
        out_ += c;
    }
    void put(std::string_view s) {
        for (char c : s) put(c);
    }
    void one_shot(int m) { once_ = m; }
    void mode(int m) { mode_ = m; }
    void end() { mode_ = once_ = 0; }

private:
    std::string& out_;
    int mode_ = 0;
    int once_ = 0;
};

void expand(std::string_view tmpl, const Searcher& s, std::string& out) {
    Expander e(out);
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        char c = tmpl[i];
        if (c != '\\' || i + 1 == tmpl.size()) {
            e.put(c);
            continue;
        }
        char x = tmpl[++i];
        if (x == '&' || x == '0') {
            e.put(s.whole());
        } else if (x >= '1' && x <= '9') {
            if (auto g = s.group(x - '0')) e.put(*g);
        } else if (x == 'u' || x == 'l') {
            e.one_shot(x == 'u' ? 'U' : 'L');
        } else if (x == 'U' || x == 'L') {
            e.mode(x);
        } else if (x == 'E' || x == 'e') {
            e.end();
        } else if (x == '\\') {
            e.put('\\');
        } else {
            e.put('\\');
            e.put(x);
        }
    }
}

}  // namespace

regexp_program* dstr_regcache(const DVAL* pattern) {
    return pattern_cache().get(dstr_getstr(pattern));
}

std::size_t dstr_regcache_compiled() {
    return pattern_cache().compiled();
}

void dstr_regcache_clear() {
    pattern_cache().clear();
}

bool dstr_index(MTXID, const DVAL* subject, std::string_view text, DVAL* result, bool last) {
    std::string_view s = dstr_view(dstr_block(subject));
    std::size_t p = text.empty() ? std::string_view::npos : last ? s.rfind(text) : s.find(text);
    dval_set(result, BT_INTEGER, F_INIT, MTXID_BAD,
             p == std::string_view::npos ? -1 : static_cast<int>(p));
    return true;
}

bool dstr_regindex(MTXID, const DVAL* subject, const DVAL* pattern, DVAL* result, bool last) {
    std::string_view s = subject_text(subject);
    Searcher srch(pattern, s.data(), s.size());
    if (!srch.ok()) return false;
    long found = -1;
    std::size_t from = 0;
    while (auto m = srch.find(from)) {
        found = static_cast<long>(m->start);
        if (!last) break;
        from = m->start + 1;
    }
    dval_set(result, BT_INTEGER, F_INIT, MTXID_BAD, static_cast<std::int32_t>(found));
    return true;
}

bool dstr_extract(MTXID mtx, DVAL* subject, const DVAL* pattern, bool remove, DVAL* result) {
    std::string_view s = subject_text(subject);
    Searcher srch(pattern, s.data(), s.size());
    if (!srch.ok()) return false;
    std::string_view got;
    if (srch.find(0)) {
        int g = group_count(dstr_getstr(pattern));
        got = g == 0 ? srch.whole() : srch.group(g).value_or(std::string_view());
    }
    std::string text(got);
    if (remove && !text.empty()) {
        DSTR* d = dstr_block(subject);
        auto off = static_cast<std::size_t>(got.data() - dstr_text(d));
        std::size_t len = static_cast<std::size_t>(dstr_length(d));
        std::memmove(dstr_text(d) + off, dstr_text(d) + off + got.size(),
                     len - off - got.size() + 1);
        d->length1 -= static_cast<std::uint32_t>(got.size());
    }
    return dstr_new_value(mtx, result, text);
}

bool dstr_parse(MTXID mtx, const DVAL* subject, const DVAL* pattern, bool all, DVAL* result) {
    std::string_view s = subject_text(subject);
    Searcher srch(pattern, s.data(), s.size());
    if (!srch.ok() || !string_array(mtx, result)) return false;
    int groups = group_count(dstr_getstr(pattern));
    std::size_t from = 0;
    while (auto m = srch.find(from)) {
        if (groups == 0 && !push_string(result, srch.whole())) return false;
        for (int g = 1; g <= groups; ++g) {
            if (!push_string(result, srch.group(g).value_or(std::string_view()))) return false;
        }
        if (!all) break;
        from = advance(*m);
    }
    return true;
}

bool dstr_split(MTXID mtx, const DVAL* subject, const DVAL* pattern, DVAL* result) {
    std::string_view s = subject_text(subject);
    Searcher srch(pattern, s.data(), s.size());
    if (!srch.ok() || !string_array(mtx, result)) return false;
    std::size_t pos = 0;
    while (auto m = srch.find(pos)) {
        // A match that ends where the piece starts would never advance.
        if (m->end == pos) break;
        if (!push_string(result, s.substr(pos, m->start - pos))) return false;
        pos = m->end;
    }
    return push_string(result, s.substr(pos));
}

bool dstr_replace(MTXID mtx, const DVAL* subject, const DVAL* pattern, std::string_view replacement,
                  bool all, DVAL* result) {
    std::string_view s = subject_text(subject);
    Searcher srch(pattern, s.data(), s.size());
    if (!srch.ok()) return false;
    std::string out;
    std::size_t pos = 0;
    while (pos <= s.size()) {
        auto m = srch.find(pos);
        if (!m) break;
        out.append(s.substr(pos, m->start - pos));
        expand(replacement, srch, out);
        if (!all) {
            pos = m->end;
            break;
        }
        if (m->end == m->start && m->end < s.size()) out += s[m->end];
        pos = advance(*m);
    }
    if (pos < s.size()) out.append(s.substr(pos));
    return dstr_new_value(mtx, result, out);
}
