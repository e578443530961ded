// kivdb_dump_kst: writes the dump of one database, named by its server-side
// name, to standard output: the release, platform and schema headers, every
// table of the schema that the database holds in definition order, and the
// serial counters. The rows come from one snapshot of the database, read
// table by table, so the dump is consistent however long it takes and
// whatever its size. Messages go to standard error only.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "dba/dbschema.h"
#include "dbutil/dbu.h"
#include "emi/console.h"
#include "kestrion/backup_api.h"
#include "kestrion/engine.h"
#include "kivdb/tools/dump_columns.h"
#include "kivdb/tools/dump_stream.h"

namespace {

// Standard output carries the dump: every message goes to standard error.
void stderr_sink(const char* text, int type) {
    message_default_output(text, type == MSG_OUT ? MSG_PLAIN : type);
}

void dump_cell(DumpKind kind, const KstCell& c) {
    bool null = c.type == KstCell::Null;
    switch (kind) {
        case DumpKind::Int:
            dbu_dump_int(null
                             ? std::nullopt
                             : std::optional<std::int64_t>(
                                   c.type == KstCell::Real ? static_cast<std::int64_t>(c.d) : c.i));
            break;
        case DumpKind::Float:
            dbu_dump_float(null ? std::nullopt
                                : std::optional<double>(
                                      c.type == KstCell::Int ? static_cast<double>(c.i) : c.d));
            break;
        case DumpKind::Text:
        case DumpKind::Bytes: {
            std::string number;
            std::string_view text = c.s;
            if (c.type == KstCell::Int)
                text = number = std::to_string(c.i);
            else if (c.type == KstCell::Real)
                text = number = std::to_string(c.d);
            if (null)
                kind == DumpKind::Text ? dbu_dump_text(std::nullopt)
                                       : dbu_dump_binary(std::nullopt);
            else
                kind == DumpKind::Text ? dbu_dump_text(text) : dbu_dump_binary(text);
            break;
        }
    }
}

bool dump_table(const DbTableDef& t) {
    std::vector<std::string_view> names;
    std::vector<DumpKind> kinds;
    for (const DbColumnDef& c : t.columns) {
        names.push_back(c.name);
        kinds.push_back(dump_kind_of(c.type));
    }
    dbu_dump_table(t.name);
    std::string err;
    bool ok = kst_snapshot_scan(
        t.name, names,
        [&](const KstRow& row) {
            dbu_dump_rs();
            for (size_t i = 0; i < row.size(); ++i) dump_cell(kinds[i], row[i]);
            dbu_dump_re();
            return true;
        },
        &err);
    if (!ok) {
        message_print(MSG_ERROR, "Cannot read table %s: %s\n", std::string(t.name).c_str(),
                      err.c_str());
        return false;
    }
    dbu_dump_tblend(t.name);
    return true;
}

bool dump_serials() {
    dbu_dump_section_start(kDumpSerialSection);
    for (const DbTableDef& t : dbschema_tables()) {
        if (t.serial.empty() || !kst_snapshot_has_table(t.name)) continue;
        auto next = kst_serial_next(t.name);
        if (!next) {
            message_print(MSG_ERROR, "Cannot read the serial counter of table %s.\n",
                          std::string(t.name).c_str());
            return false;
        }
        dbu_dump_string_field(std::string(t.name) + " " + std::to_string(*next));
    }
    dbu_dump_section_end();
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // A reader that goes away makes the writes fail, which ends the dump
    // with its message and exit code 1 rather than with a signal.
    std::signal(SIGPIPE, SIG_IGN);
    message_set_output(stderr_sink);
    kst::engine_set_bulk_passes(true);
    // Each table is read once in rowid order: a page, once read, is not
    // wanted again, so a large cache would only hold the whole database.
    kst::engine_set_page_cache_kb(2048);
    if (argc != 2) {
        message_print(MSG_ERROR, "usage: %s <database_name>\n", argv[0]);
        return 1;
    }
    if (!dbu_open_db(argv[1], DBU_SHARED)) {
        message_print(MSG_ERROR, "Could not open database %s.\n", argv[1]);
        return 1;
    }
    std::string err;
    if (!kst_snapshot_begin(&err)) {
        message_print(MSG_ERROR, "Cannot read database %s: %s\n", argv[1], err.c_str());
        return 1;
    }
    // The headers are read inside the snapshot too.
    std::string release = dbu_get_dbversion_d();
    std::string schema = dbu_get_schema_version();
    if (!release.empty()) dbu_dump_version(release);
    dbu_dump_platform(kDumpPlatform);
    if (!schema.empty()) dbu_dump_schemaversion(schema);
    bool ok = true;
    for (const DbTableDef& t : dbschema_tables())
        if (ok && kst_snapshot_has_table(t.name)) ok = dump_table(t);
    ok = ok && dump_serials();
    kst_snapshot_end();
    if (!ok) return 1;
    dbu_dump_flush();
    dbu_close();
    return 0;
}
