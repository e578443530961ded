// Four-part pattern searches, their traversal slots, and compver queries
// written by the scripts.
#include <array>

#include "dbi/dbcv_query.h"
#include "dbi/dbs.h"
#include "emi/emi.h"

namespace {

struct Traversal {
    bool in_use = false;
    std::size_t position = 0;
    IdList ids;
};

std::array<Traversal, DBCV_MAX_TRAVERSALS>& slots() {
    static std::array<Traversal, DBCV_MAX_TRAVERSALS> s;
    return s;
}

bool is_pattern(std::string_view v) {
    return v.find_first_of("*?") != std::string_view::npos;
}

}  // namespace

std::optional<IdList> dbcv_query(std::string_view subsystem, std::string_view cvtype,
                                 std::string_view name, std::string_view version) {
    std::string n(name), v(version);
    dbs_fold(n);
    dbs_fold(v);
    struct Part {
        const char* column;
        std::string_view value;
    };
    const Part parts[] = {
        {"subsystem", subsystem}, {"cvtype", cvtype}, {"name", n}, {"version", v}};
    std::string text = " compver where";
    SqlInputs in;
    for (const Part& p : parts) {
        if (p.value.empty() || p.value == "*") continue;
        text += " ";
        text += p.column;
        text += is_pattern(p.value) ? " matches ? and" : " = ? and";
        in.emplace_back(p.value);
    }
    if (text.ends_with(" and")) text.resize(text.size() - 4);
    if (text.ends_with(" where")) text.resize(text.size() - 6);
    text += " order by compver.id";
    return dbcv_fetch_cvinfo_query(in, text);
}

int dbcv_query_open(std::string_view subsystem, std::string_view cvtype, std::string_view name,
                    std::string_view version) {
    for (int i = 0; i < DBCV_MAX_TRAVERSALS; ++i) {
        Traversal& t = slots()[i];
        if (t.in_use) continue;
        auto ids = dbcv_query(subsystem, cvtype, name, version);
        if (!ids) return -1;
        t.in_use = true;
        t.position = 0;
        t.ids = std::move(*ids);
        return i;
    }
    EMI_PUSH(EMI_WARNING, MSG_DBCV_TOO_MANY_TRAVERSALS);
    return -1;
}

CVID dbcv_query_next(int slot) {
    if (slot < 0 || slot >= DBCV_MAX_TRAVERSALS || !slots()[slot].in_use) {
        EMI_PUSH(EMI_WARNING, MSG_DBCV_BAD_TRAVERSAL);
        return CVID_NULL;
    }
    Traversal& t = slots()[slot];
    if (t.position < t.ids.size()) return t.ids[t.position++];
    dbcv_query_close(slot);
    return CVID_NULL;
}

bool dbcv_query_close(int slot) {
    if (slot < 0 || slot >= DBCV_MAX_TRAVERSALS || !slots()[slot].in_use) {
        EMI_PUSH(EMI_WARNING, MSG_DBCV_BAD_TRAVERSAL);
        return false;
    }
    Traversal& t = slots()[slot];
    t.in_use = false;
    t.ids = IdList();
    return true;
}

std::optional<IdList> dbcv_query_cvs(std::string_view query) {
    auto from = query.find("from ");
    if (from == std::string_view::npos) return dbad_empty_entids();
    return dbcv_fetch_cvinfo_query({}, query.substr(from + 5));
}
