// The shared checks of a new database's target path.
#include "kivdb/target.h"

#include "base/path.h"
#include "emi/console.h"
#include "kivdb/admin.h"

std::optional<bool> kivdb_check_target(const std::string& target, const KivdbTargetRules& rules) {
    if (target.empty() && rules.required_for) {
        message_print(MSG_ERROR, "A database path is required for %s.\n", rules.required_for);
        return std::nullopt;
    }
    if (!kivdbut_check_database_name(target)) {
        message_print(MSG_ERROR, "The name '%s' is not a valid database name.\n",
                      Path_GetNameLast(target).c_str());
        return std::nullopt;
    }
    std::string parent = Path_RemoveNameLast(target);
    if (!Path_IsDir(parent)) {
        message_print(MSG_ERROR, "Parent database directory does not exist: %s.\n", parent.c_str());
        return std::nullopt;
    }
    bool existed = Path_IsThere(target) || Path_IsLink(target);
    if (existed && !rules.overwrite && !rules.existing_ok) {
        message_print(MSG_ERROR, "Database path already exists: %s.\n", target.c_str());
        return std::nullopt;
    }
    // A file or a dangling link in its place is no database to replace.
    if (existed && !Path_IsDir(target)) {
        message_print(MSG_ERROR, "Database path is not a directory: %s.\n", target.c_str());
        return std::nullopt;
    }
    if (!existed && rules.overwrite) {
        message_print(rules.missing_warns ? MSG_WARNING : MSG_ERROR,
                      "Database path does not exists: %s.\n", target.c_str());
        if (!rules.missing_warns) return std::nullopt;
    }
    if (!Path_IsAbsolute(target)) {
        message_print(MSG_ERROR, "Path specified for database is not a UNC path: %s\n",
                      target.c_str());
        return std::nullopt;
    }
    return existed;
}
