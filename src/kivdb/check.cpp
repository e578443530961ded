// The check driver: the server's consistency tool on the product's tables
// and on the whole database, the index existence test and the reference
// check, with the database protected and locked meanwhile.
#include "kivdb/check.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "base/process.h"
#include "base/product.h"
#include "dbutil/dbtbl.h"
#include "dbutil/dbu.h"
#include "dbutil/kstdbut.h"
#include "dbutil/kstrenv.h"
#include "emi/console.h"
#include "kivdb/admin.h"
#include "kivdb/archive.h"
#include "kivdb/create.h"
#include "kivdb/info.h"
#include "kivdb/protect.h"

namespace {

constexpr const char* kCanceled = "Database check canceled.\n";
constexpr const char* kTables[] = {"attrib", "bind", "bsite", "compver", "control", "relate"};

// The results of one check run.
enum : int { CHECK_FAILED = -1, CHECK_SKIPPED = -998 };

struct Totals {
    int errors = 0;
    int warnings = 0;
    bool skipped = false;
};

// Words that begin with word (any case) after white space or at the start.
int count_word(const std::string& text, std::string_view word) {
    int n = 0;
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        if (i > 0 && !std::isspace(static_cast<unsigned char>(text[i - 1]))) continue;
        if (::strncasecmp(text.data() + i, word.data(), word.size()) == 0) ++n;
    }
    return n;
}

std::string read_file(const std::string& path) {
    std::string text;
    if (std::FILE* f = std::fopen(path.c_str(), "re")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        std::fclose(f);
    }
    return text;
}

// Runs a program with both outputs kept; its exit code, or -1.
int run_kept(const std::vector<std::string>& argv, std::string& out, std::string& err) {
    KivdbTempDir tmp;
    if (!tmp.ok()) {
        message_print(MSG_ERROR, "Could not create temporary file for checking.\n");
        return -1;
    }
    std::string o = tmp.path() + "/out", e = tmp.path() + "/err";
    std::string line =
        Process_MakeCommand("", argv[0], std::span<const std::string>(argv).subspan(1));
    message_print(MSG_DEBUG, "About to execute command: %s\n", line.c_str());
    int status = Process_RunRedirect(line, o.c_str(), e.c_str());
    out = read_file(o);
    err = read_file(e);
    if (status != 0)
        message_print(MSG_DEBUG, "The command:  %s  returned a value of %d.\n", line.c_str(),
                      status);
    return status < 0 ? -1 : status;
}

void print_output(const std::string& text, const std::string& title) {
    if (text.empty()) return;
    message_print(MSG_OUT, "\n\n*** %s: ***\n%s\n\n", title.c_str(), text.c_str());
}

// One run of the server's tool on a target; false when it could not run.
bool kdcheck_step(const std::string& kdcheck, const std::string& target, Totals& t) {
    std::string out, err;
    int code = run_kept({kdcheck, "-cd", target}, out, err);
    if (code < 0 || code > 1) {
        message_print(MSG_WARNING, "An error occurred while running \"kdcheck -cd\" on %s.\n",
                      target.c_str());
        print_output(err, "\"kdcheck -cd " + target + "\" failed");
        return false;
    }
    int errors = count_word(out, "error"), warnings = count_word(out, "warning");
    if (code == 1 && errors == 0) errors = 1;
    if (errors > 0) {
        message_print(MSG_OUT, "*\n* Corruption found in %s\n*\n\n", target.c_str());
        print_output(out, "\"kdcheck -cd " + target + "\" output");
    }
    t.errors += errors;
    t.warnings += warnings;
    return true;
}

bool consistency_step(const std::string& plain, Totals& t) {
    message_print(MSG_OUT, "\nChecking Database Consistency ...\n\n");
    if (Interrupt_occurred()) {
        message_print(MSG_ERROR, "%s", kCanceled);
        return false;
    }
    auto program = kivdb_dbutil_program("kivdb_refchk_kst", "check");
    if (!program) return false;
    std::string out, err;
    int code = run_kept({*program, plain}, out, err);
    if (code != 0) {
        message_print(MSG_ERROR, "An error occurred while running \"%s\" on %s.\n",
                      program->c_str(), plain.c_str());
        print_output(out, "\"kivdb_refchk_kst " + plain + "\" output");
        print_output(err, "\"kivdb_refchk_kst " + plain + "\" failed");
        ++t.errors;
    }
    return true;
}

void print_count(int n, const char* one, const char* many) {
    message_print(MSG_OUT, "*\n* %s database check found %d%s", KIVDB_PRODUCT, n,
                  n == 1 ? one : many);
}

int Kstdbch_check(const std::string& dbpath, bool lock) {
    auto name = Kstdbut_get_dbname(dbpath);
    if (!name) {
        message_print(MSG_ERROR, "Cannot get database name for %s\n", dbpath.c_str());
        return CHECK_FAILED;
    }
    std::string plain = name->substr(0, name->find('@'));
    for (char& c : plain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto server = Kstdbut_db_server(dbpath);
    auto local = Kstdbut_dflt_server();
    if (!local) {
        message_print(MSG_ERROR, "Cannot get default database server.\n");
        return CHECK_FAILED;
    }
    if (server && ::strcasecmp(server->c_str(), local->server.c_str()) != 0) {
        message_print(MSG_ERROR, "Must run kivdb check on the database server.\n");
        return CHECK_FAILED;
    }
    std::string srv = server.value_or(local->server);
    if (!Kstdbut_setup_server(srv)) {
        message_print(MSG_ERROR,
                      "Cannot check database %s since information needed to connect to the "
                      "database server %s cannot be set.\n",
                      dbpath.c_str(), srv.c_str());
        return CHECK_FAILED;
    }
    int level = -1;
    if (lock && (level = dbu_lock(name->c_str())) < 0) {
        message_print(MSG_ERROR,
                      "Could not lock database %s, the check cannot complete.  Exiting kivdb "
                      "check command.\n",
                      name->c_str());
        return CHECK_FAILED;
    }
    auto unlock = [&] {
        if (level < 0) return true;
        bool ok = dbu_unlock(level);
        level = -1;
        if (!ok)
            message_print(MSG_ERROR,
                          "Could not unlock database %s.  The check did not complete "
                          "successfully.\n",
                          name->c_str());
        return ok;
    };
    int result = 0;
    Totals t;
    std::string kdcheck = Path_AddName(prod_GetKstBindir().value_or(""), "kdcheck");
    if (!Path_IsExecutable(kdcheck)) {
        message_print(MSG_ERROR,
                      "The file %s does not exist.  Cannot continue with the check of database "
                      "%s.\n",
                      kdcheck.c_str(), dbpath.c_str());
        unlock();
        if (dbu_is_open()) dbu_close();
        return CHECK_FAILED;
    }
    // The server's tools find their server through its environment.
    if (!KstrEnv_SetEnv()) {
        message_print(MSG_ERROR, "Could not set KESTRION system variables.\n");
        unlock();
        if (dbu_is_open()) dbu_close();
        return CHECK_FAILED;
    }
    message_print(MSG_OUT, "\nChecking Kestrion Database \"%s\" on server %s ...\n", plain.c_str(),
                  srv.c_str());
    if (Env_Get("KIV_NO_DB_CHECK")) {
        message_print(MSG_OUT, "Skip database-level checks\n");
    } else {
        message_print(MSG_OUT, "\n\nChecking Table Spaces ...\n");
        for (const char* table : kTables) {
            if (Interrupt_occurred()) break;
            if (!kdcheck_step(kdcheck, plain + ":" + table, t)) {
                message_print(MSG_OUT, "Skipping \"kdcheck -cd %s:%s\"\n", plain.c_str(), table);
                t.skipped = true;
            }
        }
        message_print(MSG_OUT, "\nChecking Database Pages ...\n");
        if (!Interrupt_occurred() && !kdcheck_step(kdcheck, plain, t)) {
            message_print(MSG_OUT, "Skipping \"kdcheck -cd %s\"\n", plain.c_str());
            t.skipped = true;
        }
    }
    if (Env_Get("KIV_NO_REF_CHECK")) {
        message_print(MSG_OUT, "Skip %s checks\n", KIVDB_PRODUCT);
    } else if (!Interrupt_occurred()) {
        message_print(MSG_OUT, "\nChecking Default Index Existence ...\n");
        int corrupted = 0, missing = 0;
        if (!dbu_is_open() && !dbu_open_db(name->c_str(), DBU_SHARED)) result = CHECK_FAILED;
        if (result == 0 && !check_index_existence_all(&corrupted, &missing)) result = CHECK_FAILED;
        t.errors += corrupted;
        t.warnings += missing;
        if (!unlock()) result = CHECK_FAILED;
        if (dbu_is_open()) dbu_close();
        if (result == 0 && !consistency_step(plain, t)) result = CHECK_FAILED;
    }
    unlock();
    if (dbu_is_open()) dbu_close();
    if (Interrupt_occurred()) {
        message_print(MSG_ERROR, "%s", kCanceled);
        return CHECK_FAILED;
    }
    message_print(MSG_OUT, "%s database %s check finished.\n", KIVDB_PRODUCT, dbpath.c_str());
    if (t.errors > 0) print_count(t.errors, " error.\n*\n", " errors.\n*\n");
    if (t.warnings > 0) print_count(t.warnings, " warning.\n*\n", " warnings.\n*\n");
    if (t.errors > 0) return t.errors;
    if (result != 0) return result;
    return t.skipped ? CHECK_SKIPPED : 0;
}

// Puts the protection back as it was before the check.
void restore_protection(const std::string& dbpath, bool was_protected) {
    if (was_protected) {
        message_print(MSG_WARNING,
                      "The database %s was originally protected and has been left protected.\n",
                      dbpath.c_str());
    } else if (!kivdbunpr_unprotect(dbpath)) {
        message_print(MSG_WARNING, "Could not unprotect database %s\n", dbpath.c_str());
    }
}

}  // namespace

bool kivdbch_check(std::string_view dbpath_in, bool lock) {
    std::string dbpath(dbpath_in);
    if (!kivdbut_admit(KivdbDriver::Check)) return false;
    std::string db = Path_AddName(dbpath, "db");
    if (!Path_IsDir(db)) {
        message_print(MSG_ERROR, "Database path %s does not exist\n", db.c_str());
        return false;
    }
    std::string host, kind, protect;
    if (!kivdb_info(dbpath, INFO_HOSTNAME, host) || !kivdb_info(dbpath, INFO_DATABASE, kind) ||
        !kivdb_info(dbpath, INFO_PROTECT, protect)) {
        message_print(MSG_ERROR, "Error retrieving information about database %s\n",
                      dbpath.c_str());
        return false;
    }
    message_print(MSG_DEBUG, "Database %s was %s before the processing\n", dbpath.c_str(),
                  protect.c_str());
    if (kind != "kestrion" && kind != "oracle") {
        message_print(MSG_ERROR, "Unrecognized database %s, cannot check\n", kind.c_str());
        return false;
    }
    bool was_protected = protect == "protected";
    message_print(MSG_OUT, "Checking database %s\n", dbpath.c_str());
    if (!kivdbpr_protect(dbpath)) {
        message_print(MSG_ERROR, "Cannot protect database %s.  Aborting check.\n", dbpath.c_str());
        return false;
    }
    if (Interrupt_occurred()) {
        message_print(MSG_ERROR, "%s", kCanceled);
        restore_protection(dbpath, was_protected);
        return false;
    }
    int result = Kstdbch_check(dbpath, lock);
    if (result > 0) {
        message_print(MSG_OUT, "*\n* %s database corrupted with %d%s", KIVDB_PRODUCT, result,
                      result == 1 ? " error.\n" : " errors.\n");
        message_print(MSG_OUT,
                      result == 1
                          ? "*\nWARNING:  Error detected! The database %s was left protected.\n"
                          : "*\nWARNING:  Errors detected! The database %s was left protected.\n",
                      dbpath.c_str());
        return false;
    }
    if (result == 0) {
        message_print(MSG_OUT, "*\n* No inconsistencies found in %s database %s\n*\n",
                      KIVDB_PRODUCT, dbpath.c_str());
        message_print(MSG_OUT, "%s database checked out OK.\n", KIVDB_PRODUCT);
    } else if (result == CHECK_FAILED) {
        message_print(MSG_ERROR, "%s database check did not complete successfully.\n",
                      KIVDB_PRODUCT);
    }
    restore_protection(dbpath, was_protected);
    return result == 0;
}
