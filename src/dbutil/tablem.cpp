// The table manager: the schema's tables by name.
#include "dbutil/tablem.h"

#include <cstdio>

#include "dbi/accattr.h"
#include "dbutil/dbtbl.h"
#include "dbutil/dbu.h"

namespace {

// The definition of a name, or nullptr after the unsupported-name message.
const DbTableDef* find_or_report(std::string_view table) {
    const DbTableDef* def = dbtbl_find(table);
    if (!def)
        std::fprintf(stderr, "\nERROR: '%s' is not a supported table name\n\n",
                     std::string(table).c_str());
    return def;
}

// Runs op on every table in definition order, going on after a failure.
bool each_table(bool (*op)(std::string_view)) {
    bool ok = true;
    for (const auto& t : dbschema_tables())
        if (t.id > 0) ok = op(t.name) && ok;
    return ok;
}

// acckeys holds nothing of its own: it is rebuilt from the attributes, so a
// lost or damaged table comes back whole.
bool rebuild_acckeys(const DbTableDef& def) {
    if (!drop_table(def.name))
        std::fprintf(stderr, "WARNING: unable to drop table %s\n", std::string(def.name).c_str());
    if (!dbtbl_create(def.id, "")) {
        std::fprintf(stderr, "ERROR: unable to re-create table %s\n",
                     std::string(def.name).c_str());
        return false;
    }
    if (!dbu_reset_default_acc_keys()) {
        std::fprintf(stderr, "ERROR: unable to reset default acc keys.\n");
        return false;
    }
    for (int n = 0, last = dbu_get_max_acckeys(); n <= last; ++n) {
        const std::string& name = dbu_get_acc_key_name(n);
        if (!dbu_build_acc_key(name, n)) {
            std::fprintf(stderr, "ERROR: unable to create acc key for %s attribute.\n",
                         name.c_str());
            return false;
        }
    }
    return true;
}

// Drops the temporary copy after a failed step; the repair fails either way.
void drop_copy(const std::string& copy) {
    if (dbtbl_drop(copy)) return;
    std::fprintf(stderr, "ERROR: unable to drop the temp table %s\n", copy.c_str());
    std::fprintf(stderr, "ERROR: please manually drop the table for clean up\n");
}

// Copies the rows, serial values included, into new<table> and puts the copy
// in the table's place.
bool copy_table(const DbTableDef& def) {
    std::string name(def.name), copy = "new" + name;
    if (dbu_get_verbose()) std::printf("\nRepairing table %s ...\n", name.c_str());
    if (!dbtbl_create(def.id, copy)) {
        std::fprintf(stderr, "ERROR: unable to create tmp table %s\n", copy.c_str());
        return false;
    }
    if (!dbtbl_copy(name, copy)) {
        std::fprintf(stderr, "ERROR: unable to copy from %s to %s table\n", name.c_str(),
                     copy.c_str());
        drop_copy(copy);
        return false;
    }
    if (!drop_table(name)) {
        std::fprintf(stderr, "ERROR: unable to drop table %s\n", name.c_str());
        drop_copy(copy);
        return false;
    }
    if (!dbtbl_rename(copy, name)) {
        std::fprintf(stderr, "ERROR: unable to rename table from %s to %s\n", copy.c_str(),
                     name.c_str());
        std::fprintf(stderr, "ERROR: please manually rename it\n");
        return false;
    }
    return true;
}

}  // namespace

bool create_table(std::string_view table) {
    if (table.empty()) return create_table_all();
    const DbTableDef* def = find_or_report(table);
    if (!def) return false;
    if (!dbtbl_create_by_id(def->id)) {
        std::fprintf(stderr, "ERROR: unable to define table %s\n", std::string(table).c_str());
        return false;
    }
    return create_index_by_table(std::string(def->name).c_str());
}

bool create_table_all() {
    bool ok = true;
    for (int id : dbtbl_identify_all()) ok = dbtbl_create_by_id(id) && ok;
    return ok;
}

bool drop_table(std::string_view table) {
    if (table.empty()) return drop_table_all();
    const DbTableDef* def = find_or_report(table);
    return def && dbtbl_drop_by_id(def->id);
}

bool drop_table_all() {
    bool ok = true;
    for (int id : dbtbl_identify_all()) ok = dbtbl_drop_by_id(id) && ok;
    return ok;
}

bool repair_table(std::string_view table) {
    if (table.empty()) return repair_table_all();
    const DbTableDef* def = find_or_report(table);
    if (!def) return false;
    bool rebuilt = def->name == "acckeys" ? rebuild_acckeys(*def) : copy_table(*def);
    if (!rebuilt) return false;
    std::string name(def->name);
    if (!create_index_by_table(name.c_str())) {
        std::fprintf(stderr, "ERROR: unable to create indexes for the %s table\n", name.c_str());
        return false;
    }
    return dbu_update_statistics(0);
}

bool repair_table_all() {
    return each_table(repair_table);
}

std::string get_table(std::string_view table) {
    if (table.empty()) return {};
    const DbTableDef* def = find_or_report(table);
    return def ? std::string(def->name) : std::string();
}

std::vector<std::string> get_table_all() {
    std::vector<std::string> names;
    for (int id : dbtbl_identify_all()) names.emplace_back(dbtbl_identify_from_id(id)->name);
    return names;
}

bool is_table_valid(std::string_view table) {
    return table.empty() || dbtbl_find(table) != nullptr;
}
