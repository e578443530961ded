// kivdb_refchk_kst <database>: finds the rows whose ids point at rows that
// do not exist (an attribute of a deleted version, a binding of a deleted
// site, a relation to a deleted version ...). Each kind found is reported
// with its count and up to ten of the rows' ids. With KIV_AUTO_FIX set, the
// rows that only describe a missing version or site (attributes, bindings,
// relations, sites) are deleted in one transaction; references held by
// rows that live on (a version's type or model) are only reported. Exit
// code 0 when nothing dangles (after the fix), else 1.
#include <cstdlib>
#include <string>
#include <vector>

#include "dbutil/dbu.h"
#include "emi/console.h"
#include "kestrion/sqlrt.h"

namespace {

struct Reference {
    const char* table;
    const char* column;
    const char* target;  // the table whose id the column holds
    const char* target_id;
    bool fixable;  // the row means nothing without its target
};

// An id of 0 or null refers to nothing and is never dangling.
constexpr Reference kReferences[] = {
    {"attrib", "is_attr_of", "compver", "id", true},
    {"attrib", "has_attype", "compver", "id", false},
    {"bsite", "is_bsite_of", "compver", "id", true},
    {"bsite", "has_bstype", "compver", "id", false},
    {"bsite", "has_next_bs", "bsite", "id", false},
    {"bind", "has_asm", "compver", "id", true},
    {"bind", "has_parent", "compver", "id", true},
    {"bind", "has_child", "compver", "id", true},
    {"bind", "has_bound_bs", "bsite", "id", true},
    {"relate", "from_cv", "compver", "id", true},
    {"relate", "to_cv", "compver", "id", true},
    {"compver", "has_cvtype", "compver", "id", false},
    {"compver", "has_model", "compver", "id", false},
    {"compver", "has_super_type", "compver", "id", false},
    {"compver", "release", "release", "id", false},
};

std::string dangling_where(const Reference& r) {
    return std::string(" where ") + r.column + " > 0 and not exists ( select 1 from " + r.target +
           " t where t." + r.target_id + " = " + r.table + "." + r.column + " )";
}

std::string sample(const Reference& r) {
    std::string query = std::string("select ") + r.column + " from " + r.table + dangling_where(r);
    std::string ids;
    if (!sqlrt_declare_static("refchk_c", query) || !sqlrt_open("refchk_c")) return ids;
    std::int32_t id = 0;
    for (int n = 0; n < 10 && sqlrt_fetch("refchk_c", {SqlOut(id)}); ++n)
        ids += (ids.empty() ? "" : ", ") + std::to_string(id);
    sqlrt_close("refchk_c");
    return ids;
}

// The number of dangling rows of a reference, -1 when it cannot be counted.
std::int64_t count(const Reference& r) {
    return dbu_fetch_long_val(std::string("select count(*) from ") + r.table + dangling_where(r));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        message_print(MSG_ERROR, "usage: %s <database_name>\n", argv[0]);
        return 1;
    }
    if (!dbu_open_db(argv[1], DBU_SHARED) || !dbu_set_lock_mode(0)) {
        message_print(MSG_ERROR, "Could not open database %s.\n", argv[1]);
        return 1;
    }
    const bool fix = std::getenv("KIV_AUTO_FIX") != nullptr;
    int level = fix ? dbu_start() : 0;
    if (fix && level != 1) return 1;
    bool failed = false;
    std::int64_t left = 0;
    for (const Reference& r : kReferences) {
        std::int64_t n = count(r);
        if (n < 0) {
            failed = true;
            continue;
        }
        if (n == 0) continue;
        message_print(MSG_OUT,
                      "error: %lld rows of %s refer through %s to missing %s rows (%s%s)\n",
                      static_cast<long long>(n), r.table, r.column, r.target, sample(r).c_str(),
                      n > 10 ? ", ..." : "");
        if (fix && r.fixable) {
            if (!dbu_exec(std::string("delete from ") + r.table + dangling_where(r))) {
                failed = true;
                continue;
            }
            message_print(MSG_OUT, "fixed: deleted %lld rows of %s.\n", static_cast<long long>(n),
                          r.table);
        } else {
            left += n;
        }
    }
    if (fix && failed)
        dbu_cancel(level);
    else if (fix && !dbu_commit(level))
        failed = true;
    if (!failed && left == 0) message_print(MSG_OUT, "No dangling references found.\n");
    dbu_close();
    return failed || left > 0 ? 1 : 0;
}
