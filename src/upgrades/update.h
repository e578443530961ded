// The schema upgrade of one product database: the version decision, the
// plan of steps it calls for, the steps themselves and the attribute
// refresh of kivdb_update. Every operation works on the database the tool
// holds open exclusively, reports through message_print and returns false
// after reporting. The partial flag is for callers that have rebuilt the
// tables already; no command line sets it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/mtx.h"

// The plan for the open database whose name is given.
bool kivdb_update_schema(const char* dbname, bool partial);
inline bool kivdb_update_full(const char* dbname) {
    return kivdb_update_schema(dbname, false);
}
inline bool kivdb_update_partial(const char* dbname) {
    return kivdb_update_schema(dbname, true);
}
// Refreshes the owner and modify time of the versions from their attributes.
bool kivdb_update_attributes();
// The module's memory context, opened on first use.
MTXID kivdb_update_mtx();

// A schema version text as a number: its value when it begins with "0",
// else -1 (a release word of an old database).
int kivdb_update_schema_number(std::string_view version);

// ---- Steps (update_steps.cpp) --------------------------------------------------

// In partial mode the tables come without their indexes: the data steps
// make the indexes that the tables lack for the scope of their work and
// drop them again at its end; an index that was there before is left
// alone. Outside partial mode it does nothing. The messages are printed
// before the indexes are made and before they are dropped.
class UpdateTempIndexes {
public:
    UpdateTempIndexes(bool partial, const std::vector<std::string>& indexes, const char* creating,
                      const char* dropping);
    ~UpdateTempIndexes();
    UpdateTempIndexes(const UpdateTempIndexes&) = delete;
    UpdateTempIndexes& operator=(const UpdateTempIndexes&) = delete;
    // False when an index could not be made (the failure is reported).
    bool ok() const { return ok_; }

private:
    std::vector<int> made_;
    const char* dropping_ = nullptr;
    bool ok_ = true;
};

bool kivdb_update_next_sizes();
bool kivdb_update_new_bind();
bool kivdb_update_drop_old_tables();
// Rebuilds a table under its current definition with a column map; the
// table's indexes are made again, except the one named in skip_index.
bool kivdb_update_alter_table(int table_id, const std::vector<std::string>& map,
                              std::string_view skip_index = {});
void kivdb_update_drop_table(std::string_view table);
bool kivdb_update_relate(bool partial);
bool kivdb_update_compver(bool partial);
bool kivdb_update_cvtype_index();
bool kivdb_update_compver_104(bool partial);
bool kivdb_update_check_release();
bool kivdb_update_move_task_keys();
bool kivdb_update_drop_task_keys();
bool kivdb_update_cv_owner_index();
bool kivdb_update_fix_relate();
bool kivdb_update_relate_index();
std::int64_t kivdb_update_count_rows(std::string_view table);
// Runs a statement, reporting "<label> failed (<code>)" and the ISAM code.
bool kivdb_update_run(const char* label, const std::string& sql);
// True when the open database holds the table / the table has the column.
bool kivdb_update_has_table(std::string_view table);
bool kivdb_update_has_column(std::string_view table, std::string_view column);

// ---- Acceleration keys (update_acckeys.cpp) ------------------------------------

bool kivdb_update_acc_keys_105();
bool kivdb_update_acc_key_106();
bool kivdb_update_case_preserved_name();
bool kivdb_update_verify_acc_keys();
bool kivdb_update_fix_acc_keys(int old_width);
// The full string value of an attribute from its stored value: 0 and the
// whole text, a positive length when it was cut to size - 1 characters, -1
// after a message.
int kivdb_update_get_textval(int cvid, std::string_view name, std::size_t size, std::string* value);
int kivdb_update_find_acc_key(int number, int key);
bool kivdb_update_build_acc_keys();
// The widening of compver, attrib and acckeys and the refill of the cut
// strval values; the cut acc key values are repaired by fix_acc_keys(255).
bool kivdb_update_expand_tables(bool partial);
bool kivdb_update_expand_strval();
