// Security tables: parsing a table text into rules, the rule index, and the
// evaluation of a table for one check.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "dbi/dbcv.h"
#include "emi/emi.h"
#include "mgrs/acs/acs_rules.h"
#include "mgrs/core/mgrs.h"

namespace {

// Indexed by AcsRuleArg, so the order must follow the enum. Slot 0 stays null because code 0 means
// "no such argument".
constexpr const char* kRuleArgNames[RA_COUNT] = {
    nullptr,   "cv_fullname",  "subsystem",  "cvtype",    "name",
    "version", "status",       "new_status", "owner",     "attribute",
    "role",    "relationship", "to_cvtype",  "to_status", "to_cv_fullname",
};

struct NamedCode {
    const char* name;
    int code;
};
// The silent no has no word here, so a table text cannot name it; it can come only from an eval
// attribute.
constexpr NamedCode kVerdicts[] = {
    {"yes", VERDICT_YES},   {"no", VERDICT_NO},   {"maybe", VERDICT_MAYBE},
    {"eval", VERDICT_EVAL}, {"use", VERDICT_USE},
};
constexpr NamedCode kAuditFlags[] = {
    {"always", AUDIT_ALWAYS}, {"never", AUDIT_NEVER}, {"ifyes", AUDIT_IFYES},
    {"ifno", AUDIT_IFNO},     {"maybe", AUDIT_MAYBE},
};

// 0 can stand for "no such word" because the codes in both tables start at 1.
template <std::size_t N>
int code_of(const NamedCode (&table)[N], std::string_view word) {
    for (const auto& row : table)
        if (word == row.name) return row.code;
    return 0;
}

// A quoted string without its first and last character; a word as it is.
std::string unquote(AcsToken tok, const std::string& text) {
    if (tok != ACS_TOK_STRING) return text;
    // Without this test an empty text would make substr(1, ...) throw.
    if (text.size() < 2) return std::string();
    return text.substr(1, text.size() - 2);
}

// The parser of one table: a rule at a time, with the error recovery that
// drops the rule in hand.
class TableParser {
public:
    TableParser(AcsRuleSet& set, int table, std::string_view text,
                bool (*known_oper)(std::string_view))
        : set_(set), table_(table), tok_(text), known_oper_(known_oper) {}

    void run() {
        for (;;) {
            AcsToken t = tok_.next();
            if (tok_.text().empty()) break;
            AcsRule rule;
            rule.table = table_;
            int msg = parse_rule(t, rule);
            if (msg == 0) {
                // Rules are appended in text order, and acs_build_index keeps that order among
                // equal priorities.
                set_.rules.push_back(std::move(rule));
                continue;
            }
            EMI_APPEND(0, EMI_INFO, msg, tok_.text());
            erroneous_ = true;
            // Skip to the end of the rule.
            for (;;) {
                t = tok_.next();
                if (t == ACS_TOK_SEMI || t == ACS_TOK_END) break;
            }
        }
        // One closing message per table, however many of its rules were dropped.
        if (erroneous_) EMI_APPEND(0, EMI_SERIOUS, MSG_ACS_ATTR_SYNTAX, set_.tables[table_].name);
    }

private:
    // 0 when the rule is complete, else the message number of the error at
    // the current token.
    int parse_rule(AcsToken t, AcsRule& rule) {
        if (t != ACS_TOK_WORD) return MSG_ACS_RULE_SYNTAX;
        // A first word that starts with a digit is the priority. Without one the rule keeps
        // priority 0, which ranks before higher numbers. Either way the tokenizer must end up on
        // the first agent word, where parse_agents starts.
        if (std::isdigit(static_cast<unsigned char>(tok_.text()[0]))) {
            rule.priority = std::atoi(tok_.text().c_str());
            if (tok_.next() != ACS_TOK_COLON) return MSG_ACS_RULE_SYNTAX;
            if (tok_.next() != ACS_TOK_WORD) return MSG_ACS_RULE_SYNTAX;
        }
        if (int msg = parse_agents(rule)) return msg;
        if (int msg = parse_opers(rule)) return msg;
        if (int msg = parse_conds(rule)) return msg;
        return parse_tail(rule);
    }

    // From the current word; ends after the ":" that closes the list.
    int parse_agents(AcsRule& rule) {
        for (;;) {
            // Only the part after the slash is used; what stands before it is not stored in the
            // rule.
            const std::string& word = tok_.text();
            auto slash = word.find('/');
            if (slash == std::string::npos) return MSG_ACS_RULE_USER_PRIV;
            std::string priv = word.substr(slash + 1);
            std::int32_t bits = acs_privilege_bits(priv);
            if (bits == PRIV_UNKNOWN)
                EMI_PUSH(EMI_WARNING, MSG_ACS_RULE_PRIVILEGE, priv, set_.tables[table_].name);
            rule.agents.push_back(bits);
            AcsToken t = tok_.next();
            if (t == ACS_TOK_COLON) return 0;
            if (t != ACS_TOK_COMMA || tok_.next() != ACS_TOK_WORD) return MSG_ACS_RULE_SYNTAX;
        }
    }

    int parse_opers(AcsRule& rule) {
        if (tok_.next() != ACS_TOK_WORD) return MSG_ACS_RULE_SYNTAX;
        for (;;) {
            // The reference points at the tokenizer's own string, so the word is copied into the
            // rule before next() is called. A "*" is stored as it is and expanded by
            // acs_build_index.
            const std::string& word = tok_.text();
            if (word != "*" && !known_oper_(word)) return MSG_ACS_RULE_OPERATION;
            rule.opers.push_back(word);
            AcsToken t = tok_.next();
            if (t == ACS_TOK_COLON) return 0;
            if (t != ACS_TOK_COMMA || tok_.next() != ACS_TOK_WORD) return MSG_ACS_RULE_SYNTAX;
        }
    }

    // The list may be empty: a ":" straight away leaves the rule without conditions, and
    // rule_applies then looks at the agents alone.
    int parse_conds(AcsRule& rule) {
        for (;;) {
            AcsToken t = tok_.next();
            if (t == ACS_TOK_COLON) return 0;
            if (t != ACS_TOK_WORD) return MSG_ACS_RULE_SYNTAX;
            int arg = acs_rulearg_code(tok_.text());
            if (arg == 0) return MSG_ACS_RULE_ARGUMENT;
            if (tok_.next() != ACS_TOK_EQUAL) return MSG_ACS_RULE_SYNTAX;
            t = tok_.next();
            if (t != ACS_TOK_WORD && t != ACS_TOK_STRING) return MSG_ACS_RULE_SYNTAX;
            add_cond(rule, arg, unquote(t, tok_.text()));
            t = tok_.next();
            if (t == ACS_TOK_COLON) return 0;
            if (t != ACS_TOK_COMMA) return MSG_ACS_RULE_SYNTAX;
        }
    }

    // A cv_fullname condition is stored as separate conditions on its parts, so arg_value needs no
    // case for the full name.
    static void add_cond(AcsRule& rule, int arg, std::string value) {
        if (arg != RA_CV_FULLNAME) {
            rule.conds.push_back({arg, std::move(value)});
            return;
        }
        auto parts = mgrs_four_parts(value);
        // This relies on RA_SUBSYSTEM to RA_VERSION being consecutive and in the order of the four
        // parts. The parts "", "abc", "*", "1" give two conditions: code 3 (cvtype) equal to "abc"
        // and code 5 (version) equal to "1". If all four are empty or "*", nothing is added and
        // the condition restricts nothing.
        for (int i = 0; i < 4; ++i)
            if (!parts[i].empty() && parts[i] != "*")
                rule.conds.push_back({RA_SUBSYSTEM + i, parts[i]});
    }

    // The verdict, the optional audit flag and message, and the ";".
    int parse_tail(AcsRule& rule) {
        if (tok_.next() != ACS_TOK_WORD) return MSG_ACS_RULE_SYNTAX;
        rule.verdict = code_of(kVerdicts, tok_.text());
        if (rule.verdict == 0) return MSG_ACS_RULE_RESULT;
        if (rule.verdict == VERDICT_EVAL || rule.verdict == VERDICT_USE) {
            if (tok_.next() != ACS_TOK_WORD) return MSG_ACS_RULE_SYNTAX;
            rule.res_arg = tok_.text();
            // The lookup registers a table on first mention, and read_tables reaches it later
            // because its loop tests the growing size. The table stays registered even if the rest
            // of this rule turns out to be wrong.
            if (rule.verdict == VERDICT_USE) rule.use_table = set_.table_index(rule.res_arg);
        }
        AcsToken t = tok_.next();
        // A rule may end right after the verdict. Its audit flag then stays AUDIT_MAYBE, which
        // merge_audit ignores, and its message stays unset.
        if (t == ACS_TOK_SEMI) return 0;
        if (t != ACS_TOK_COLON) return MSG_ACS_RULE_SYNTAX;
        if (tok_.next() != ACS_TOK_WORD) return MSG_ACS_RULE_SYNTAX;
        rule.audit = code_of(kAuditFlags, tok_.text());
        if (rule.audit == 0) return MSG_ACS_RULE_AUDIT;
        t = tok_.next();
        if (t == ACS_TOK_SEMI) return 0;
        if (t != ACS_TOK_COLON) return MSG_ACS_RULE_SYNTAX;
        t = tok_.next();
        if (t != ACS_TOK_WORD && t != ACS_TOK_STRING) return MSG_ACS_RULE_SYNTAX;
        rule.message = unquote(t, tok_.text());
        return tok_.next() == ACS_TOK_SEMI ? 0 : MSG_ACS_RULE_SYNTAX;
    }

    AcsRuleSet& set_;
    // An index and not a reference: a "use" rule can append to set_.tables during the parse, which
    // may move the elements.
    int table_;
    // Holds only a view, so the text given to the constructor must outlive the parser.
    AcsTokenizer tok_;
    bool (*known_oper_)(std::string_view);
    bool erroneous_ = false;
};

// The operation's value of a rule argument; nullopt when it has none.
std::optional<std::string> arg_value(const AcsCheck& check, int arg) {
    // The version's own property comes before a value the caller bound under the same name. The
    // bound value counts when there is no version, when the property has no value, or for
    // arguments outside the switch, such as new_status.
    if (check.cv != CVID_NULL) {
        std::optional<std::string> v;
        switch (arg) {
            case RA_SUBSYSTEM:
                v = dbcv_subsystem(check.cv);
                break;
            case RA_CVTYPE:
                v = dbcv_cvtype(check.cv);
                break;
            case RA_NAME:
                v = dbcv_name(check.cv);
                break;
            case RA_VERSION:
                v = dbcv_version(check.cv);
                break;
            case RA_OWNER:
                v = dbcv_owner(check.cv);
                break;
            case RA_STATUS:
                if (acs_cv_status(check.cv) != -1) v = acs_cv_status_name(check.cv);
                break;
            default:
                break;
        }
        if (v) return v;
    }
    return check.bound[arg];
}

// "*" matches even when the operation has no value for the argument; with any other pattern a
// missing value fails the condition.
bool cond_matches(const AcsCheck& check, const AcsCond& cond) {
    if (cond.value == "*") return true;
    auto value = arg_value(check, cond.arg);
    if (!value) return false;
    if (cond.arg != RA_TO_CV_FULLNAME) return *value == cond.value;
    // A four-part pattern: an empty or "*" part matches any part.
    auto want = mgrs_four_parts(cond.value);
    auto have = mgrs_four_parts(*value);
    for (int i = 0; i < 4; ++i)
        if (!want[i].empty() && want[i] != "*" && want[i] != have[i]) return false;
    return true;
}

bool rule_applies(const AcsCheck& check, const AcsRule& rule) {
    // One matching agent is enough, while all conditions must hold. PRIV_ALL is tested apart so
    // that it also matches a caller with no privilege bits.
    bool agent = std::any_of(rule.agents.begin(), rule.agents.end(), [&](std::int32_t bits) {
        return bits == PRIV_ALL || (bits & check.privileges) != 0;
    });
    if (!agent) return false;
    return std::all_of(rule.conds.begin(), rule.conds.end(),
                       [&](const AcsCond& c) { return cond_matches(check, c); });
}

// The lower priority number wins, and on a tie a refusal beats a yes in either order: yes at 10
// and no at 10 give no. VERDICT_MAYBE changes nothing, so such a rule can serve for its audit flag
// alone.
void merge_verdict(AcsTable& t, int verdict, int prio, const std::optional<std::string>& msg) {
    if (verdict == VERDICT_YES) {
        if (prio < t.verdict_prio) {
            t.verdict = verdict;
            t.verdict_prio = prio;
        }
    } else if (verdict == VERDICT_NO || verdict == VERDICT_SILENT_NO) {
        if (prio <= t.verdict_prio) {
            t.verdict = verdict;
            t.verdict_prio = prio;
            t.message = msg;
        }
    }
}

// On equal priority "always" beats the other flags and "never" yields to them. "ifyes" and "ifno"
// together cover both outcomes, so the two at priority 20 become "always". AUDIT_MAYBE falls to
// the default and leaves the table as it was.
void merge_audit(AcsTable& t, int audit, int prio) {
    switch (audit) {
        case AUDIT_ALWAYS:
            if (prio <= t.audit_prio) {
                t.audit = audit;
                t.audit_prio = prio;
            }
            break;
        case AUDIT_NEVER:
            if (prio < t.audit_prio) {
                t.audit = audit;
                t.audit_prio = prio;
            }
            break;
        case AUDIT_IFYES:
        case AUDIT_IFNO:
            if (prio == t.audit_prio && ((audit == AUDIT_IFYES && t.audit == AUDIT_IFNO) ||
                                         (audit == AUDIT_IFNO && t.audit == AUDIT_IFYES))) {
                t.audit = AUDIT_ALWAYS;
            } else if (prio < t.audit_prio || (prio == t.audit_prio && t.audit == AUDIT_NEVER)) {
                t.audit = audit;
                t.audit_prio = prio;
            }
            break;
        default:
            break;
    }
}

}  // namespace

// Starts at 1 because slot 0 is a null pointer, which must not be compared as a string.
int acs_rulearg_code(std::string_view name) {
    for (int code = 1; code < RA_COUNT; ++code)
        if (name == kRuleArgNames[code]) return code;
    return 0;
}

// A name gets one index however often it is used, and the index stays valid until clear().
// References to elements do not, since push_back may reallocate.
int AcsRuleSet::table_index(std::string_view name) {
    for (std::size_t i = 0; i < tables.size(); ++i)
        if (tables[i].name == name) return static_cast<int>(i);
    AcsTable t;
    t.name.assign(name);
    tables.push_back(std::move(t));
    return static_cast<int>(tables.size() - 1);
}

void acs_parse_table(AcsRuleSet& set, int table, std::string_view text,
                     bool (*known_oper)(std::string_view)) {
    TableParser(set, table, text, known_oper).run();
}

// Run this after all tables are parsed: the lists hold positions in set.rules, and only tables and
// rules present now are covered.
void acs_build_index(AcsRuleSet& set, const std::vector<std::string_view>& opers) {
    set.index.clear();
    for (std::size_t t = 0; t < set.tables.size(); ++t) {
        for (std::string_view op : opers) {
            std::vector<int> list;
            for (std::size_t r = 0; r < set.rules.size(); ++r) {
                const AcsRule& rule = set.rules[r];
                if (rule.table != static_cast<int>(t)) continue;
                for (const auto& o : rule.opers)
                    if (o == "*" || o == op) list.push_back(static_cast<int>(r));
            }
            // A missing key means no rule of the table concerns the operation; acs_eval_table then
            // keeps its starting verdict, yes.
            if (list.empty()) continue;
            // Ascending order lets acs_eval_table stop early. Rules 0, 1 and 2 with priorities 20,
            // 10 and 10 are listed as 1, 2, 0.
            std::stable_sort(list.begin(), list.end(), [&](int a, int b) {
                return set.rules[a].priority < set.rules[b].priority;
            });
            set.index.emplace(set.tables[t].name + "/" + std::string(op), std::move(list));
        }
    }
}

// The result is left in the table's working fields, not returned. The caller must set each state
// to 0 before a new check, as acs_chk_secur does; otherwise the results of the previous check
// would be taken as final.
bool acs_eval_table(AcsRuleSet& set, int table, AcsCheck& check) {
    {
        AcsTable& t = set.tables[table];
        // State 1 means this table is still being evaluated further up the call chain, so its
        // "use" rules form a loop.
        if (t.state == 1) {
            EMI_PUSH(EMI_SERIOUS, MSG_ACS_RECURSIVE_USE, t.name);
            return false;
        }
        // A table used by several rules is evaluated once per check, and its result is shared.
        if (t.state == 2) return true;
        t.state = 1;
        t.verdict = VERDICT_YES;
        t.verdict_prio = ACS_PRIO_TOP;
        t.audit = AUDIT_NEVER;
        t.audit_prio = ACS_PRIO_TOP;
        t.message.reset();
    }
    auto it = set.index.find(set.tables[table].name + "/" + std::string(check.operation));
    if (it != set.index.end()) {
        for (int r : it->second) {
            const AcsRule& rule = set.rules[r];
            const int p = rule.priority;
            {
                const AcsTable& t = set.tables[table];
                // Priorities only rise from here, so no later rule can change either result.
                // Equality must go on, since a tie can still turn a yes into a no. Both are tested
                // because verdict and audit may be settled by different rules.
                if (p > t.verdict_prio && p > t.audit_prio) break;
            }
            if (!rule_applies(check, rule)) continue;
            int verdict = rule.verdict, vprio = p, audit = rule.audit, aprio = p;
            std::optional<std::string> message = rule.message;
            if (rule.verdict == VERDICT_EVAL) {
                // Without a callback the rule refuses. The priority, audit flag and message remain
                // those of the rule.
                verdict = check.eval_attr ? check.eval_attr(check, rule.res_arg) : VERDICT_NO;
            } else if (rule.verdict == VERDICT_USE) {
                // A loop found below fails the whole check: the false passes up through each table
                // of the chain and nothing is merged.
                if (!acs_eval_table(set, rule.use_table, check)) {
                    set.tables[table].state = 2;
                    return false;
                }
                const AcsTable& u = set.tables[rule.use_table];
                verdict = u.verdict;
                // Priorities add up: a rule at 10 using a table whose no came at 5 merges that no
                // at 15, which beats a direct yes at 20 but loses to one at 12. A used table where
                // no rule applied stays at ACS_PRIO_TOP, so its sum is never below the starting
                // value and its default yes has no effect.
                vprio = p + u.verdict_prio;
                audit = u.audit;
                aprio = p + u.audit_prio;
                message = u.message;
            }
            AcsTable& t = set.tables[table];
            merge_verdict(t, verdict, vprio, message);
            merge_audit(t, audit, aprio);
        }
    }
    set.tables[table].state = 2;
    return true;
}
