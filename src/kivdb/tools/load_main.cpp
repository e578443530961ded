// kivdb_load_kst: loads a dump (dump_stream.h) from standard input into the
// database named by its server-side name, held exclusively. Tables of the
// dump that the database lacks are created without indexes (the caller
// creates them afterwards); the rows are added; the control rows are
// replaced by the dump's except row 2, the database path, which belongs to
// the target; the serial counters are raised to the dump's. Everything
// happens in one transaction that commits only after the whole stream was
// read, so a cut or damaged stream leaves the database as it was.
#include <csignal>
#include <string>
#include <vector>

#include "dba/dbschema.h"
#include "dbutil/dbtbl.h"
#include "dbutil/dbu.h"
#include "emi/console.h"
#include "kestrion/engine.h"
#include "kestrion/sqlrt.h"
#include "kivdb/tools/dump_columns.h"
#include "kivdb/tools/dump_stream.h"
#include "kivdb/tools/load_stream.h"

namespace {

constexpr int kControlDbPath = static_cast<int>(DbControlRow::DbPath);

struct Value {
    bool null = true;
    std::int64_t i = 0;
    double d = 0;
    std::string s;
};

Value read_field(DumpKind kind) {
    Value v;
    switch (kind) {
        case DumpKind::Int:
            if (auto n = dbu_load_int()) v = {false, *n, 0, {}};
            break;
        case DumpKind::Float:
            if (auto f = dbu_load_float()) v = {false, 0, *f, {}};
            break;
        case DumpKind::Text: {
            // Character columns come as text; a string line, as older
            // writers put them, is read as well.
            int c = dbu_load_getc();
            dbu_load_ungetc(c);
            auto t = c == 's' ? dbu_load_string() : dbu_load_text();
            if (t) v = {false, 0, 0, std::move(*t)};
            break;
        }
        case DumpKind::Bytes:
            if (auto b = dbu_load_binary()) v = {false, 0, 0, std::move(*b)};
            break;
    }
    return v;
}

SqlIn bind(DumpKind kind, const Value& v) {
    if (v.null) return SQL_NULL;
    switch (kind) {
        case DumpKind::Int:
            return static_cast<long long>(v.i);
        case DumpKind::Float:
            return v.d;
        case DumpKind::Bytes:
            return SqlIn::bytes(v.s);
        case DumpKind::Text:
            break;
    }
    return SqlIn(std::string_view(v.s));
}

bool table_exists(const DbTableDef& t) {
    int status = 0, isam = 0;
    return dbu_exec_rc("select count(*) from " + std::string(t.name) + " where 1 = 0", &status,
                       &isam);
}

bool load_table(const DbTableDef& t) {
    if (!table_exists(t) && !dbtbl_create_by_id(t.id)) return false;
    bool control = t.id == static_cast<int>(DbTableId::Control);
    if (control && !dbu_exec("delete from control where id <> " + std::to_string(kControlDbPath)))
        return false;
    std::string insert = "insert into " + std::string(t.name) + " (";
    std::string marks;
    std::vector<DumpKind> kinds;
    for (const DbColumnDef& c : t.columns) {
        insert += (kinds.empty() ? "" : ", ") + std::string(c.name);
        marks += kinds.empty() ? "?" : ", ?";
        kinds.push_back(dump_kind_of(c.type));
    }
    insert += ") values (" + marks + ")";
    if (!sqlrt_prepare("kst_load_insert", insert, SqlKind::Insert)) {
        dbu_sqlerr("prepare insert");
        return false;
    }
    std::vector<Value> row(kinds.size());
    SqlInputs in;
    while (dbu_load_rs()) {
        for (size_t i = 0; i < kinds.size(); ++i) row[i] = read_field(kinds[i]);
        dbu_load_re();
        // The target keeps its own database path.
        if (control && !row.empty() && !row[0].null && row[0].i == kControlDbPath) continue;
        in.clear();
        for (size_t i = 0; i < kinds.size(); ++i) in.push_back(bind(kinds[i], row[i]));
        if (!sqlrt_execute("kst_load_insert", in)) {
            dbu_sqlerr(("insert into " + std::string(t.name)).c_str());
            return false;
        }
    }
    dbu_load_tblend(t.name);
    return true;
}

// "<table> <next>" lines; the counters are raised after the commit.
std::vector<std::pair<int, std::int64_t>> read_serials() {
    std::vector<std::pair<int, std::int64_t>> out;
    while (auto line = dbu_load_string_or_end()) {
        auto blank = line->find(' ');
        if (blank == std::string::npos) dbu_load_fail();
        int id = dbtbl_identify(line->substr(0, blank));
        std::string digits = line->substr(blank + 1);
        if (id <= 0 || digits.empty() || digits.size() > 18 ||
            digits.find_first_not_of("0123456789") != std::string::npos)
            dbu_load_fail();
        out.emplace_back(id, std::stoll(digits));
    }
    return out;
}

bool load() {
    dbu_load_version();
    dbu_load_platform();
    dbu_load_schemaversion();
    int level = dbu_start();
    if (level != 1) return false;
    // Tables come in definition order, each at most once.
    int last = 0;
    while (auto name = dbu_load_next_table()) {
        int id = dbtbl_identify(*name);
        if (id <= last) dbu_load_fail();
        last = id;
        if (!load_table(*dbtbl_def(id))) {
            dbu_cancel(level);
            return false;
        }
    }
    dbu_load_section_start(kDumpSerialSection);
    auto serials = read_serials();
    if (!dbu_load_at_end()) dbu_load_fail();
    if (!dbu_commit(level)) return false;
    for (const auto& [id, next] : serials)
        if (next > 0 && !dbtbl_set_serial_start(id, static_cast<int>(next))) return false;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    kst::engine_set_bulk_passes(true);
    if (argc != 2) {
        message_print(MSG_ERROR, "usage: %s <database_name>\n", argv[0]);
        return 1;
    }
    if (!dbu_open_db(argv[1], DBU_EXCLUSIVE)) {
        message_print(MSG_ERROR, "Could not open database %s.\n", argv[1]);
        return 1;
    }
    if (!load()) {
        message_print(MSG_ERROR, "Could not load database %s.\n", argv[1]);
        return 1;
    }
    return dbu_close() ? 0 : 1;
}
