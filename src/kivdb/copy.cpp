// The copy driver.
#include "kivdb/copy.h"

#include <strings.h>

#include <climits>
#include <cstdlib>

#include <string>

#include "base/filesys.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "base/product.h"
#include "dbutil/dbtbl.h"
#include "dbutil/dbu.h"
#include "dbutil/dbuproc.h"
#include "dbutil/kstdbut.h"
#include "emi/console.h"
#include "kivdb/admin.h"
#include "kivdb/archive.h"
#include "kivdb/create.h"
#include "kivdb/info.h"
#include "kivdb/remove.h"

namespace {

constexpr const char* kCanceled = "Database copy canceled.\n";

bool same_ci(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// True when the directory is the source or lies below it, decided on the
// resolved paths: a copy there would copy itself, nested.
bool inside_source(const std::string& source, const std::string& dir) {
    char* s = ::realpath(source.c_str(), nullptr);
    char* d = ::realpath(dir.c_str(), nullptr);
    bool inside = false;
    if (s && d) {
        std::string_view sv(s), dv(d);
        inside = dv == sv || (dv.size() > sv.size() && dv.substr(0, sv.size()) == sv &&
                              (sv == "/" || dv[sv.size()] == '/'));
    }
    std::free(s);
    std::free(d);
    return inside;
}

bool copy_files(const std::string& source, const std::string& dest) {
    if (!kstdbut_init_db(source)) {
        message_print(MSG_ERROR,
                      "Cannot copy database %s since information needed to connect to the "
                      "database server cannot be set.\n",
                      source.c_str());
        return false;
    }
    auto tar = dbu_util_program("bsdtar", "copy");
    if (!tar) return false;
    if (Interrupt_occurred()) {
        message_print(MSG_OUT, "%s", kCanceled);
        return false;
    }
    message_print(MSG_OUT, "\nCopying database files.  This could take a few minutes.\n");
    return dbu_run_pipeline({{*tar, "cf", "-", "-C", source, "."}, {*tar, "xf", "-", "-C", dest}},
                            -1, -1, "copy");
}

bool dump_load(const std::string& from, const std::string& to) {
    auto load = dbu_dbutil_program("kivdb_load_kst", "copy");
    auto dump = dbu_dbutil_program("kivdb_dump_kst", "copy");
    if (!load || !dump) return false;
    if (Interrupt_occurred()) {
        message_print(MSG_OUT, "%s", kCanceled);
        return false;
    }
    message_print(MSG_OUT, "Dumping data from %s and loading it into %s.\n", from.c_str(),
                  to.c_str());
    // Both ends count: a dump that fails half-way must not pass because
    // the load of what it wrote ended well.
    if (!dbu_run_pipeline({{*dump, from}, {*load, to}}, -1, -1, "copy")) {
        message_print(MSG_ERROR, "Cannot dump or load database.\n");
        return false;
    }
    return true;
}

// Everything after the directory exists; false leaves the cleanup to the
// caller, with drop set once the server database was made.
bool copy_database(const std::string& source, const std::string& dest, const char* dbspace,
                   bool& drop) {
    auto name = Kstdbut_get_dbname(source);
    if (!name) {
        message_print(MSG_ERROR, "Unable to read database name from kestrion file.\n");
        return false;
    }
    auto server = Kstdbut_db_server(source);
    if (!server) {
        message_print(MSG_ERROR, "Database name %s does not contain server name.\n", name->c_str());
        return false;
    }
    auto new_name = Kstdbut_create_database_name(dest, *server);
    if (!new_name) {
        message_print(MSG_ERROR, "Cannot create KESTRION database %s name\n", dest.c_str());
        return false;
    }
    bool failed = false;
    if (Kstdbcr_exists(*new_name, failed) || failed) {
        if (!failed) message_print(MSG_ERROR, "Database %s already exists.\n", new_name->c_str());
        return false;
    }
    message_print(MSG_DEBUG, "Creating directory %s.\n", dest.c_str());
    if (!FileSys_MakeSecureDir(dest.c_str(), 0)) {
        message_print(MSG_ERROR, "Cannot create directory %s.\n", dest.c_str());
        return false;
    }
    if (!copy_files(source, dest)) {
        message_print(MSG_ERROR,
                      "Could not copy source database directory to destination database "
                      "directory.\n");
        return false;
    }
    if (Interrupt_occurred()) {
        message_print(MSG_OUT, "%s", kCanceled);
        return false;
    }
    // Writes db/kestriondb with the new name and the empty server database.
    if (!Kstdbcr_create(*server, dest, dbspace ? dbspace : KIVDB_DEFAULT_DBSPACE, true, false)) {
        message_print(MSG_ERROR, "KESTRION database create failed.\n");
        return false;
    }
    drop = true;
    if (!dump_load(*name, *new_name)) {
        message_print(MSG_ERROR,
                      "Could not dump source database or load into destination database.\n");
        return false;
    }
    if (!dbu_open_db(new_name->c_str(), DBU_EXCLUSIVE)) {
        message_print(MSG_ERROR, "Cannot open database %s\n", new_name->c_str());
        return false;
    }
    if (!create_index_all()) {
        message_print(MSG_ERROR, "Cannot create indices for new database.\n");
        if (dbu_is_open()) dbu_close();
        return false;
    }
    message_print(MSG_DEBUG, "Successfully created indices.\n");
    if (!dbu_close()) {
        message_print(MSG_ERROR, "Cannot close database.\n");
        return false;
    }
    if (!kivdb_info_set(dest, "DBPATH", dest)) {
        message_print(MSG_ERROR, "Could not change value of DBPATH in DBINFO file for %s\n",
                      dest.c_str());
        return false;
    }
    message_print(MSG_OUT,
                  "\nDatabase %s has DBPATH=%s.  It can be changed (if needed) by using:  "
                  "\n\n\tkivdb info /keyword DBPATH /value <newdbpath>\n\n",
                  dest.c_str(), dest.c_str());
    return true;
}

}  // namespace

bool kivdbcp_copy(std::string_view source_in, std::string_view dest_in, const char* dbspace) {
    if (!kivdbut_admit(KivdbDriver::Copy)) return false;
    std::string source(source_in), dest(dest_in);
    if (source.empty()) {
        message_print(MSG_ERROR, "A path is required for the source database.\n");
        return false;
    }
    if (dest.empty()) {
        message_print(MSG_ERROR, "A path is required for the destination database.\n");
        return false;
    }
    std::string parent = Path_RemoveNameLast(dest);
    if (!Path_IsDir(parent)) {
        message_print(MSG_ERROR, "Destination database parent directory does not exist: %s.\n",
                      parent.c_str());
        return false;
    }
    if (Path_IsThere(dest) || Path_IsLink(dest)) {
        message_print(MSG_ERROR, "Destination database path already exists: %s.\n", dest.c_str());
        return false;
    }
    if (!Path_IsDir(source)) {
        message_print(MSG_ERROR, "Source database path %s does not exist\n", source.c_str());
        return false;
    }
    if (!Path_IsAbsolute(dest)) {
        message_print(MSG_ERROR, "Path specified for destination database is not a UNC path: %s\n",
                      dest.c_str());
        return false;
    }
    if (!kivdbut_check_database_name(dest)) {
        message_print(MSG_ERROR, "The name '%s' is not a valid database name.\n",
                      Path_GetNameLast(dest).c_str());
        return false;
    }
    if (inside_source(source, parent)) {
        message_print(MSG_ERROR,
                      "The destination database %s lies inside the source database %s.\n",
                      dest.c_str(), source.c_str());
        return false;
    }
    if (!Path_IsDir(Path_AddName(source, "db"))) {
        message_print(MSG_ERROR, "Database path %s does not exist\n",
                      Path_AddName(source, "db").c_str());
        return false;
    }
    std::string version, platform, limit, kind;
    bool have_limit = kivdb_info(source, INFO_FILELIMIT, limit);
    if (!kivdb_info(source, INFO_VERSION, version) ||
        !kivdb_info(source, INFO_PLATFORM, platform) || !kivdb_info(source, INFO_DATABASE, kind)) {
        message_print(MSG_ERROR, "Could not retrieve information about database %s\n",
                      source.c_str());
        return false;
    }
    std::string release = prod_GetVersion(PROD_VERSION_RELEASE);
    if (!same_ci(version, release)) {
        message_print(MSG_ERROR, "Incompatible database version: %s\n  Expected version: %s\n",
                      version.c_str(), release.c_str());
        return false;
    }
    if (!same_ci(platform, "WINDOWS_NT")) {
        message_print(MSG_ERROR,
                      "Incompatible database platform: %s\n  Expected database platform: %s\n",
                      platform.c_str(), "WINDOWS_NT");
        return false;
    }
    if (!same_ci(kind, "kestrion") && !same_ci(kind, "oracle")) {
        message_print(MSG_ERROR, "Unrecognized database %s, cannot copy\n", kind.c_str());
        return false;
    }
    if (have_limit && !limit.empty() && Path_IsValidFileLimit(limit.c_str()) &&
        !Path_FitsFileLimit(Path_GetNameLast(dest), limit.c_str())) {
        message_print(MSG_ERROR,
                      "Destination database name %s does not conform to %s file name format.\n",
                      Path_GetNameLast(dest).c_str(), limit.c_str());
        return false;
    }
    message_print(MSG_OUT, "Copying database %s to %s\n", source.c_str(), dest.c_str());
    if (Interrupt_occurred()) {
        message_print(MSG_OUT, "%s", kCanceled);
        return false;
    }
    bool drop = false;
    if (!copy_database(source, dest, dbspace, drop)) {
        // The copy's own connection is closed first, so that its server
        // database can be dropped.
        if (dbu_is_open()) dbu_close();
        if (Path_IsThere(dest)) kivdbcr_cleanup(drop ? KIVDB_CLEAN_ALL : KIVDB_CLEAN_FILES, dest);
        return false;
    }
    message_print(MSG_OUT, "%s is copied to %s\n", source.c_str(), dest.c_str());
    return true;
}
