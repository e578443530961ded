// Security rules: the tokenizer of rule texts, the parsed tables and their
// evaluation for one check.
//
// A table is the text of one attribute of the administration version: a
// list of rules "priority: agents: operations: conditions: verdict: audit:
// message;". Table 0 is security_root; every table a "use" verdict names is
// appended once and parsed in its turn.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dbi/dbcv.h"
#include "mgrs/acs/acs.h"

// ---- tokenizer --------------------------------------------------------------------------

enum AcsToken : int {
    ACS_TOK_END = 0,  // the end of the text, or an invalid token
    ACS_TOK_WORD = 1,
    ACS_TOK_STRING = 2,  // the text keeps both quotes
    ACS_TOK_EQUAL = 3,
    ACS_TOK_COLON = 5,
    ACS_TOK_SEMI = 6,
    ACS_TOK_COMMA = 7,
};

// A scanner over one text.
class AcsTokenizer {
public:
    explicit AcsTokenizer(std::string_view text) : text_(text) {}
    // The next token; ACS_TOK_END for ever after the end.
    AcsToken next();
    // The text of the last token (empty for punctuation and the end).
    const std::string& text() const { return token_; }

private:
    std::string_view text_;
    std::size_t pos_ = 0;
    std::string token_;
};

// The Taqen face of the tokenizer: one text at a time.
bool acs_token_init(std::string_view text);
int acs_token_get();
std::string acs_token_text();
void acs_token_cleanup();

// ---- rule arguments -----------------------------------------------------------------------

enum AcsRuleArg : int {
    RA_CV_FULLNAME = 1,
    RA_SUBSYSTEM = 2,
    RA_CVTYPE = 3,
    RA_NAME = 4,
    RA_VERSION = 5,
    RA_STATUS = 6,
    RA_NEW_STATUS = 7,
    RA_OWNER = 8,
    RA_ATTRIBUTE = 9,
    RA_ROLE = 10,
    RA_RELATIONSHIP = 11,
    RA_TO_CVTYPE = 12,
    RA_TO_STATUS = 13,
    RA_TO_CV_FULLNAME = 14,
    RA_COUNT = 15,  // codes run 1 to 14
};
// The code of a rule-argument name; 0 when it is none.
int acs_rulearg_code(std::string_view name);

// ---- parsed tables --------------------------------------------------------------------------

enum AcsVerdict : int {
    VERDICT_YES = 1,
    VERDICT_NO = 2,
    VERDICT_MAYBE = 3,
    VERDICT_EVAL = 4,
    VERDICT_USE = 5,
    VERDICT_SILENT_NO = 6,  // only an eval attribute gives it
};
enum AcsAuditFlag : int {
    AUDIT_ALWAYS = 1,
    AUDIT_NEVER = 2,
    AUDIT_IFYES = 3,
    AUDIT_IFNO = 4,
    AUDIT_MAYBE = 5,
};

struct AcsCond {
    int arg;  // AcsRuleArg
    std::string value;
};

struct AcsRule {
    int table = 0;
    int priority = 0;
    std::vector<std::int32_t> agents;  // privilege bits, one per agent
    std::vector<std::string> opers;
    std::vector<AcsCond> conds;
    int verdict = VERDICT_YES;
    std::string res_arg;  // the attribute of eval, the table of use
    int use_table = -1;
    int audit = AUDIT_MAYBE;
    std::optional<std::string> message;
};

inline constexpr int ACS_PRIO_TOP = 32767;

struct AcsTable {
    std::string name;
    // Working storage of one check.
    int state = 0;  // 0 not visited, 1 in progress, 2 done
    int verdict = VERDICT_YES;
    int audit = AUDIT_NEVER;
    int verdict_prio = ACS_PRIO_TOP;
    int audit_prio = ACS_PRIO_TOP;
    std::optional<std::string> message;
};

struct AcsRuleSet {
    std::vector<AcsTable> tables;
    std::vector<AcsRule> rules;
    // "table/operation" -> rule indexes by ascending priority.
    std::unordered_map<std::string, std::vector<int>> index;

    void clear() {
        tables.clear();
        rules.clear();
        index.clear();
    }
    // The table's index, appended when new.
    int table_index(std::string_view name);
};

// Parses one table's text into the set. Errors are appended at the bottom
// of the error stack (the rule is dropped); 7114 after a table with errors.
// known_oper tells the 18 operation names.
void acs_parse_table(AcsRuleSet& set, int table, std::string_view text,
                     bool (*known_oper)(std::string_view));
// Builds the rule index over the operation names, in their order.
void acs_build_index(AcsRuleSet& set, const std::vector<std::string_view>& opers);

// ---- one check ---------------------------------------------------------------------------------

struct AcsCheck {
    std::string_view operation;
    CVID cv = CVID_NULL;
    const RuleArgs* args = nullptr;
    std::int32_t privileges = 0;
    std::array<std::optional<std::string>, RA_COUNT> bound;
    // The verdict of an eval attribute (1, 2 or 6).
    int (*eval_attr)(const AcsCheck& check, std::string_view attr) = nullptr;
};

// Evaluates a table for the check; false after 7101.
bool acs_eval_table(AcsRuleSet& set, int table, AcsCheck& check);
