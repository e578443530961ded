#include "util/scanner.h"

#include <cerrno>
#include <variant>

#include "platform/assert.h"
#include "util/bytesearch.h"
#include "util/mtx.h"
#include "util/regex.h"

namespace {

constexpr std::string_view kIgnore = "ignore";
constexpr std::string_view kSkipTo = "skipto:";

struct Rule {
    regexp_program* prog;  // in the rule set's context
    std::string action;
};

struct tqlex_rules {
    MTXID mtx;  // a root context holding the compiled programs
    std::vector<Rule> rules;
};

struct tqlex_scan {
    int rules;         // the id of the rule set, valid while the scan exists
    std::string text;  // the copy being scanned
    std::size_t pos = 0;
    std::size_t token_start = 0;  // the last token returned
    std::size_t token_len = 0;
};

// The id table: id n names entry n - 1. Freed entries are reused, lowest first.
using Entry = std::variant<std::monostate, tqlex_rules, tqlex_scan>;
std::vector<Entry>& table() {
    static std::vector<Entry> entries;
    return entries;
}

template <typename T>
T* find(int id) {
    std::vector<Entry>& entries = table();
    if (id <= 0 || static_cast<std::size_t>(id) > entries.size()) {
        errno = EINVAL;
        return nullptr;
    }
    T* found = std::get_if<T>(&entries[static_cast<std::size_t>(id) - 1]);
    if (found == nullptr) errno = EINVAL;
    return found;
}

template <typename T>
int add(T&& value) {
    std::vector<Entry>& entries = table();
    std::size_t i = 0;
    while (i < entries.size() && !std::holds_alternative<std::monostate>(entries[i])) ++i;
    if (i == entries.size()) entries.emplace_back();
    entries[i] = std::forward<T>(value);
    return static_cast<int>(i + 1);
}

void release(int id) {
    table()[static_cast<std::size_t>(id) - 1] = std::monostate{};
}

// The index of the rule with the longest match at `at` (the first on a tie)
// and the match length; length 0 when no rule matches a character.
std::pair<std::size_t, std::size_t> longest_match(const tqlex_rules& set, const char* at) {
    std::size_t best = 0;
    std::size_t best_len = 0;
    for (std::size_t i = 0; i < set.rules.size(); ++i) {
        regexp_program* prog = set.rules[i].prog;
        if (!regexp_exec_anchored(prog, at)) continue;
        std::optional<std::string_view> match = regexp_match_range(prog);
        KIV_ASSERT(match && match->data() == at);
        if (match->size() > best_len) {
            best = i;
            best_len = match->size();
        }
    }
    return {best, best_len};
}

}  // namespace

int tqlex_compile_rules(const std::vector<std::string>& texts) {
    if (texts.size() % 2 != 0) {
        errno = EINVAL;
        return 0;
    }
    MtxScope mtx(MTX_OPEN());
    if (mtx.id() == MTXID_BAD) {
        errno = ENOMEM;
        return 0;
    }
    tqlex_rules set{mtx.id(), {}};
    for (std::size_t i = 0; i < texts.size(); i += 2) {
        // Only matches at the scan position count: the search is anchored
        // there, whatever alternatives the expression has.
        regexp_program* prog = regexp_compile(mtx.id(), texts[i].c_str());
        if (prog == nullptr) return 0;
        set.rules.push_back({prog, texts[i + 1]});
    }
    mtx.release();
    return add(std::move(set));
}

bool tqlex_free_rules(int rules) {
    tqlex_rules* set = find<tqlex_rules>(rules);
    if (set == nullptr) return false;
    for (Entry& entry : table()) {
        const tqlex_scan* scan = std::get_if<tqlex_scan>(&entry);
        if (scan != nullptr && scan->rules == rules) entry = std::monostate{};
    }
    mtx_close(set->mtx);
    release(rules);
    return true;
}

int tqlex_start_scan(int rules, std::string_view text) {
    if (find<tqlex_rules>(rules) == nullptr) return 0;
    tqlex_scan scan{rules, std::string(text.substr(0, text.find('\0')))};
    return add(std::move(scan));
}

std::optional<std::string> tqlex_next_token(int id) {
    tqlex_scan* scan = find<tqlex_scan>(id);
    if (scan == nullptr) return std::nullopt;
    const tqlex_rules& set = *find<tqlex_rules>(scan->rules);
    const std::string& text = scan->text;
    while (scan->pos < text.size()) {
        auto [rule, len] = longest_match(set, text.c_str() + scan->pos);
        if (len == 0) {
            ++scan->pos;
            continue;
        }
        const std::string& action = set.rules[rule].action;
        std::size_t start = scan->pos;
        scan->pos += len;
        if (action == kIgnore) continue;
        if (action.starts_with(kSkipTo)) {
            std::string_view rest = std::string_view(text).substr(scan->pos);
            std::ptrdiff_t at = srch_find(rest, std::string_view(action).substr(kSkipTo.size()));
            scan->pos = at < 0 ? text.size() : scan->pos + static_cast<std::size_t>(at);
            continue;
        }
        scan->token_start = start;
        scan->token_len = len;
        return action;
    }
    return std::nullopt;
}

std::string tqlex_token_text(int id) {
    const tqlex_scan* scan = find<tqlex_scan>(id);
    if (scan == nullptr) return {};
    return scan->text.substr(scan->token_start, scan->token_len);
}

bool tqlex_end_scan(int id) {
    if (find<tqlex_scan>(id) == nullptr) return false;
    release(id);
    return true;
}
