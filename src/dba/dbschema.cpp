// The schema tables and the statements made from them.
#include "dba/dbschema.h"

#include <array>

namespace {

// Column order in these arrays is the column order of the create statement. The width of strval,
// 72, is repeated as kStrvalWidth in accattr.cpp, which treats a value of exactly that length as
// possibly cut, so the two must change together.
constexpr DbColumnDef kAttrib[] = {
    {"id", "serial(10001)"},   {"name", "varchar(32,18)"}, {"modify_time", "integer"},
    {"textval", "text"},       {"binval", "byte"},         {"strval", "varchar(72,12)"},
    {"intval", "integer"},     {"floatval", "float"},      {"is_attr_of", "integer"},
    {"has_attype", "integer"},
};

// No serial column here, nor in kRelate, which is why both have "" as the serial entry in kTables.
constexpr DbColumnDef kBind[] = {
    {"has_asm", "integer"},    {"has_bound_bs", "integer"}, {"has_child", "integer"},
    {"has_parent", "integer"}, {"create_time", "integer"},  {"sync_time", "integer"},
    {"wa_time", "integer"},
};

constexpr DbColumnDef kBsite[] = {
    {"id", "serial(10001)"},    {"tag", "varchar(32,8)"},   {"info", "varchar(255,32)"},
    {"ui_info", "text"},        {"is_bsite_of", "integer"}, {"has_bstype", "integer"},
    {"has_next_bs", "integer"},
};

// The acc_key_n columns hold keys of acckeys rows, or NULL when a version has none. Their number
// must match DB_NUM_ACC_KEYS and DBU_KEY_COLUMNS, because the key builder pastes n into the column
// name.
constexpr DbColumnDef kCompver[] = {
    {"id", "serial(10001)"},     {"status", "varchar(16,6)"},     {"create_time", "integer"},
    {"modify_time", "integer"},  {"owner", "varchar(32,12)"},     {"is_asm", "integer"},
    {"is_model", "integer"},     {"subsystem", "varchar(48,12)"}, {"cvtype", "varchar(16,12)"},
    {"name", "varchar(180,18)"}, {"version", "varchar(96,12)"},   {"is_product", "integer"},
    {"ui_info", "text"},         {"release", "integer"},          {"has_cvtype", "integer"},
    {"has_model", "integer"},    {"has_super_type", "integer"},   {"acc_key_0", "integer"},
    {"acc_key_1", "integer"},    {"acc_key_2", "integer"},        {"acc_key_3", "integer"},
    {"acc_key_4", "integer"},    {"acc_key_5", "integer"},        {"acc_key_6", "integer"},
    {"acc_key_7", "integer"},    {"acc_key_8", "integer"},        {"acc_key_9", "integer"},
    {"acc_key_10", "integer"},   {"acc_key_11", "integer"},       {"acc_key_12", "integer"},
    {"acc_key_13", "integer"},   {"acc_key_14", "integer"},       {"acc_key_15", "integer"},
    {"acc_key_16", "integer"},   {"acc_key_17", "integer"},       {"acc_key_18", "integer"},
    {"acc_key_19", "integer"},
};

// Although id is a serial, accattr.cpp inserts its rows with explicit ids from 10 to 99, well
// below the serial start of 10001.
constexpr DbColumnDef kControl[] = {
    {"id", "serial(10001)"}, {"nextid", "integer"}, {"info", "varchar(255,81)"}};

constexpr DbColumnDef kRelate[] = {{"name", "varchar(32,32)"},
                                   {"from_cv", "integer"},
                                   {"to_cv", "integer"},
                                   {"create_time", "integer"}};

constexpr DbColumnDef kRelease[] = {{"id", "serial(10001)"}, {"name", "varchar(250,250)"}};

// Keys start at 10001, so 0 is free to mean failure in key_of. The 700 of attr_value is the length
// to which accattr.cpp cuts long strings.
constexpr DbColumnDef kAcckeys[] = {
    {"acc_key", "serial(10001)"}, {"attr_name", "varchar(32,18)"}, {"attr_value", "lvarchar(700)"}};

// 17 ordinary columns plus the 20 key columns acc_key_0 to acc_key_19.
static_assert(std::size(kCompver) == 37);

// The row with id n must stand at position n - 1, since dbtbl_def indexes the array directly;
// compver, id 4, is kTables[3]. The ids must also agree with DbTableId.
constexpr DbTableDef kTables[] = {
    {"attrib", 1, kAttrib, "id", "extent size 4096 next size 16384 lock mode row"},
    {"bind", 2, kBind, "", "extent size 1024 next size 8192 lock mode row"},
    {"bsite", 3, kBsite, "id", "extent size 256 next size 2048 lock mode row"},
    {"compver", 4, kCompver, "id", "extent size 512 next size 1024 lock mode row"},
    {"control", 5, kControl, "id", "lock mode row"},
    {"relate", 6, kRelate, "", "extent size 256 next size 2048 lock mode row"},
    {"release", 7, kRelease, "id", "extent size 512 next size 1024 lock mode row"},
    {"acckeys", 8, kAcckeys, "acc_key", "extent size 512 next size 1024 lock mode row"},
};
// Only the number of rows is checked here; their order and ids have to be kept right by hand.
static_assert(std::size(kTables) == DB_NUM_TABLES);

// Here the id equals the position, with the empty entry filling slot 0, so a new index goes at the
// end and raises MAX_NUM_INDEXES. The unique flags are data rules as well: attrib_is_attr_of
// allows one row per owner and name, and acckeys_name_value one key per name and value.
constexpr DbIndexDef kIndexes[] = {
    {"", "", "", false, 0},
    {"attrib_id", "attrib", "id", true, 1},
    {"attrib_is_attr_of", "attrib", "is_attr_of, name", true, 2},
    {"attrib_strval", "attrib", "name, strval", false, 3},
    {"attrib_intval", "attrib", "intval", false, 4},
    {"attrib_has_attype", "attrib", "has_attype", false, 5},
    {"bind_bsasm", "bind", "has_bound_bs, has_asm", false, 6},
    {"bind_childasm", "bind", "has_child, has_asm", false, 7},
    {"bind_asmpar", "bind", "has_asm, has_parent", false, 8},
    {"bsite_id", "bsite", "id", true, 9},
    {"bsite_is_bsite_of", "bsite", "is_bsite_of", false, 10},
    {"bsite_has_next_bs", "bsite", "has_next_bs", false, 11},
    {"bsite_has_bstype", "bsite", "has_bstype", false, 12},
    {"cv_id", "compver", "id", true, 13},
    {"cv_name", "compver", "name, cvtype, subsystem, version", true, 14},
    {"cv_cvtype", "compver", "cvtype", false, 15},
    {"cv_super_type", "compver", "has_super_type", false, 16},
    {"cv_has_model", "compver", "has_model", false, 17},
    {"cv_owner", "compver", "owner, status, cvtype", false, 18},
    {"cv_status", "compver", "status", false, 19},
    {"cv_release", "compver", "release, is_product", false, 20},
    {"cv_id_is_asm", "compver", "id, is_asm", false, 21},
    {"cv_id_has_cvtype", "compver", "id, has_cvtype", false, 22},
    {"cv_acc_key_0", "compver", "acc_key_0", false, 23},
    {"cv_acc_key_1", "compver", "acc_key_1", false, 24},
    {"cv_acc_key_2", "compver", "acc_key_2", false, 25},
    {"cv_acc_key_3", "compver", "acc_key_3", false, 26},
    {"cv_acc_key_4", "compver", "acc_key_4", false, 27},
    {"cv_acc_key_5", "compver", "acc_key_5", false, 28},
    {"cv_acc_key_6", "compver", "acc_key_6", false, 29},
    {"cv_acc_key_7", "compver", "acc_key_7", false, 30},
    {"cv_acc_key_8", "compver", "acc_key_8", false, 31},
    {"cv_acc_key_9", "compver", "acc_key_9", false, 32},
    {"cv_acc_key_10", "compver", "acc_key_10", false, 33},
    {"cv_acc_key_11", "compver", "acc_key_11", false, 34},
    {"cv_acc_key_12", "compver", "acc_key_12", false, 35},
    {"cv_acc_key_13", "compver", "acc_key_13", false, 36},
    {"cv_acc_key_14", "compver", "acc_key_14", false, 37},
    {"cv_acc_key_15", "compver", "acc_key_15", false, 38},
    {"cv_acc_key_16", "compver", "acc_key_16", false, 39},
    {"cv_acc_key_17", "compver", "acc_key_17", false, 40},
    {"cv_acc_key_18", "compver", "acc_key_18", false, 41},
    {"cv_acc_key_19", "compver", "acc_key_19", false, 42},
    {"control_id", "control", "id", true, 43},
    {"relate_from_to_name", "relate", "from_cv, to_cv, name", true, 44},
    {"relate_from_name", "relate", "from_cv, name, create_time", false, 45},
    {"relate_to_name", "relate", "to_cv, name, create_time", false, 46},
    {"release_from_id", "release", "id", true, 47},
    {"release_from_name", "release", "name", true, 48},
    {"acckeys_from_id", "acckeys", "acc_key", true, 49},
    {"acckeys_name_value", "acckeys", "attr_name, attr_value", true, 50},
};
static_assert(std::size(kIndexes) == MAX_NUM_INDEXES);

}  // namespace

std::span<const DbTableDef> dbschema_tables() {
    return kTables;
}
// Slot 0 is part of the span, so a loop that creates indexes has to start at element 1; the empty
// entry would give "create index  on  ()".
std::span<const DbIndexDef> dbschema_indexes() {
    return kIndexes;
}

const DbTableDef* dbtbl_def(int id) {
    // The range test comes before the subtraction is used: id 8 gives kTables[7], while 0 and 9
    // give nullptr.
    return id >= 1 && id <= DB_NUM_TABLES ? &kTables[id - 1] : nullptr;
}

// Both failure results, 0 and -1, lie outside the valid ids, so passing them on to dbtbl_def gives
// nullptr and to dbtbl_name gives "".
int dbtbl_identify(std::string_view name) {
    if (name.empty()) return 0;
    for (const auto& t : kTables)
        if (t.name == name) return t.id;
    return -1;
}

std::string_view dbtbl_name(int id) {
    const DbTableDef* t = dbtbl_def(id);
    return t ? t->name : std::string_view{};
}

const DbIndexDef* dbidx_def(std::string_view name) {
    // Without this test an empty name would match slot 0, whose name is "", and return the empty
    // entry as if it were an index.
    if (name.empty()) return nullptr;
    for (const auto& i : kIndexes)
        if (i.name == name) return &i;
    return nullptr;
}

const DbIndexDef* dbidx_def(int id) {
    // No subtraction as in dbtbl_def, because slot 0 takes up the first position; id 0 is refused
    // so that the empty entry is not handed out.
    return id >= 1 && id < MAX_NUM_INDEXES ? &kIndexes[id] : nullptr;
}

// For id 7 and no name the result is "create table release (id serial(10001), name
// varchar(250,250)) extent size 512 next size 1024 lock mode row;".
std::optional<std::string> dbtbl_create_text(int id, std::string_view name) {
    const DbTableDef* t = dbtbl_def(id);
    if (!t) return std::nullopt;
    std::string s = "create table ";
    // Another name changes only this word; columns and storage still come from the table of the
    // id. The name is pasted in without quoting.
    s += name.empty() ? t->name : name;
    // The separator starts as the opening bracket and becomes a comma after the first column, so
    // no column needs a special case.
    const char* sep = " (";
    for (const auto& c : t->columns) {
        s += sep;
        s += c.name;
        s += ' ';
        s += c.type;
        sep = ", ";
    }
    s += ") ";
    s += t->storage;
    s += ';';
    return s;
}

// Index 7 gives "create index bind_childasm on bind (has_child, has_asm)". Unlike the table
// statement there is no closing semicolon. The table is the one named in the entry, so a table
// created under another name is not reached by this text.
std::string dbidx_create_text(const DbIndexDef& index) {
    std::string s = index.unique ? "create unique index " : "create index ";
    s += index.name;
    s += " on ";
    s += index.table;
    s += " (";
    s += index.columns;
    s += ')';
    return s;
}

std::string dbidx_drop_text(const DbIndexDef& index) {
    // The view is made a string first because a literal and a string_view cannot be joined with +.
    return "drop index " + std::string(index.name);
}
