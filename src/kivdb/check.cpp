// The check driver: the server's consistency tool on the product's tables
// and on the whole database, the index existence test and the reference
// check, with the database protected and locked meanwhile.
#include "kivdb/check.h"

#include <strings.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/env.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "base/process.h"
#include "base/product.h"
#include "dbutil/dbtbl.h"
#include "dbutil/dbu.h"
#include "dbutil/dbuproc.h"
#include "dbutil/kstdblock.h"
#include "dbutil/kstdbut.h"
#include "dbutil/kstrenv.h"
#include "emi/console.h"
#include "kivdb/admin.h"
#include "kivdb/archive.h"
#include "kivdb/create.h"
#include "kivdb/info.h"
#include "kivdb/protect.h"
#include "kivdb/standby.h"

namespace {

constexpr const char* kCanceled = "Database check canceled.\n";
constexpr const char* kTables[] = {"attrib", "bind", "bsite", "compver", "control", "relate"};

// The results of one check run.
enum : int { CHECK_FAILED = -1, CHECK_SKIPPED = -998 };

struct Totals {
    int errors = 0;
    int warnings = 0;
    bool skipped = false;
    // The fault lines counted so far: the steps look at overlapping parts
    // of one file, and one damaged page is one error, whichever steps see it.
    std::set<std::string> seen;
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

bool contains_word(std::string_view line, std::string_view word) {
    for (std::size_t i = 0; i + word.size() <= line.size(); ++i)
        if (::strncasecmp(line.data() + i, word.data(), word.size()) == 0) return true;
    return false;
}

// Prints every line of text that holds word anywhere, in any case.
void print_matching_lines(const std::string& text, std::string_view word) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        if (contains_word(line, word))
            message_print(MSG_OUT, "%.*s\n", static_cast<int>(line.size()), line.data());
        at = end + 1;
    }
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

// Runs a program with both outputs kept; its exit code, or -1 when it could
// not run or was killed.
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
    // A wait status: the exit code is what the tools report by, and death
    // by a signal is a run that failed.
    int code = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code != 0)
        message_print(MSG_DEBUG, "The command:  %s  returned a value of %d.\n", line.c_str(), code);
    return code;
}

void print_output(const std::string& text, const std::string& title) {
    if (text.empty()) return;
    message_print(MSG_OUT, "\n\n*** %s: ***\n%s\n\n", title.c_str(), text.c_str());
}

// One run of the server's tool. It ends with 1 after the faults it found,
// each an "error" line of its output, so such a run is one whose output
// counts; a 1 that names no fault, or any other status, is a run that
// failed, never a clean one. False for the failed run.
bool kdcheck_run(const std::string& kdcheck, const std::string& target, std::string& out,
                 std::string& err, const char* option = "-cd") {
    int code = run_kept({kdcheck, option, target}, out, err);
    return code == 0 || (code == 1 && count_word(out, "error") > 0);
}

// The words of the output's lines that no earlier step counted; those
// lines are counted from now on.
struct Found {
    int errors = 0, warnings = 0;
};
Found count_new(const std::string& out, Totals& t) {
    Found f;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        at = end + 1;
        int e = count_word(line, "error"), w = count_word(line, "warning");
        if ((e == 0 && w == 0) || !t.seen.insert(line).second) continue;
        f.errors += e;
        f.warnings += w;
    }
    return f;
}

// Shows what a run that found errors found and adds it to the totals; a
// clean run's warnings are no finding and count nowhere.
void report_found(const std::string& out, const std::string& title, int errors, int warnings,
                  Totals& t) {
    print_matching_lines(out, "error");
    if (warnings > 0) print_matching_lines(out, "warning");
    t.errors += errors;
    t.warnings += warnings;
    print_output(out, title);
}

// Each product table's space: the tool's page check with the table named.
bool check_table_spaces(const std::string& kdcheck, const std::string& plain, Totals& t) {
    bool corrupt = false;
    for (const char* table : kTables) {
        std::string target = plain + ":" + table, out, err;
        if (!kdcheck_run(kdcheck, target, out, err)) {
            message_print(MSG_WARNING,
                          "An error occurred while running \"kdcheck -cD\"on %s.  The table %s "
                          "was not checked.\n",
                          plain.c_str(), table);
            print_output(err, "\"kdcheck -cD " + target + "\" failed");
            return false;
        }
        auto [errors, warnings] = count_new(out, t);
        if (errors > 0) {
            corrupt = true;
            message_print(MSG_OUT,
                          "*\n* Corruption found in table space %s of Kestrion database %s\n*\n\n",
                          table, plain.c_str());
            report_found(out, "\"kdcheck -cD " + target + "\" output", errors, warnings, t);
        }
    }
    if (corrupt) {
        message_print(MSG_OUT,
                      "\n*\n* Corruption found in the table space of Kestrion database %s\n*\n\n",
                      plain.c_str());
        return false;
    }
    return true;
}

// The system catalog: the tool's page check of the whole database, which
// walks the catalog with every table and index.
bool check_catalog(const std::string& kdcheck, const std::string& plain, Totals& t) {
    std::string out, err;
    if (!kdcheck_run(kdcheck, plain, out, err)) {
        message_print(MSG_ERROR, "An error occurred while running \"kdcheck -cc\" on %s.\n",
                      plain.c_str());
        print_output(err, "\"kdcheck -cc " + plain + "\" failed");
        return false;
    }
    auto [errors, warnings] = count_new(out, t);
    if (errors == 0) return true;
    message_print(MSG_OUT,
                  "*\n* Corruption found in the system catalog tables of Kestrion database "
                  "%s\n*\n\n",
                  plain.c_str());
    report_found(out, "\"kdcheck -cc " + plain + "\" output", errors, warnings, t);
    return false;
}

// The index key values: every index against its table's rows. Only exit
// code 0 and a run that names its faults are runs.
bool check_indexes(const std::string& kdcheck, const std::string& plain, Totals& t) {
    std::string out, err;
    if (!kdcheck_run(kdcheck, plain, out, err, "-cI")) {
        message_print(MSG_ERROR, "An error occurred while running \"kdcheck -cI\" on %s.\n",
                      plain.c_str());
        print_output(err, "\"kdcheck -cI " + plain + "\" failed");
        return false;
    }
    auto [errors, warnings] = count_new(out, t);
    if (errors == 0) return true;
    message_print(MSG_OUT,
                  "*\n* Corruption found in the index key values of Kestrion database %s\n*\n\n",
                  plain.c_str());
    report_found(out, "\"kdcheck -cI " + plain + "\" output", errors, warnings, t);
    return false;
}

// The database-level checks in their order, each named by the tool's option
// in its texts. A database kept in one file has no extents to count, so
// that step has nothing to run here.
struct DbStep {
    const char* header;
    const char* option;
    bool (*run)(const std::string& kdcheck, const std::string& plain, Totals& t);
};
constexpr DbStep kDbSteps[] = {
    {"\n\nChecking Table Spaces ...\n", "-cD", check_table_spaces},
    {"\nChecking System Catalog Tables ...\n", "-cc", check_catalog},
    {"\nChecking Index Key Values ...\n", "-cI", check_indexes},
    {"\nChecking Number of Extents ...\n", "-pe", nullptr},
};

// Runs the database-level checks; false when an interrupt stopped them.
bool check_database_level(const std::string& kdcheck, const std::string& plain, Totals& t) {
    for (const DbStep& step : kDbSteps) {
        if (Interrupt_occurred()) return false;
        message_print(MSG_OUT, "%s", step.header);
        // A step this server cannot run is shown as skipped, but it is no
        // failed step: nothing would ever let it run.
        bool ran = step.run && step.run(kdcheck, plain, t);
        if (!ran)
            message_print(MSG_OUT, "Skipping \"kdcheck %s %s\"\n", step.option, plain.c_str());
        if (step.run && !ran) t.skipped = true;
    }
    return true;
}

bool consistency_step(const std::string& plain, Totals& t) {
    message_print(MSG_OUT, "\nChecking Database Consistency ...\n\n");
    if (Interrupt_occurred()) {
        message_print(MSG_ERROR, "%s", kCanceled);
        return false;
    }
    auto program = dbu_dbutil_program("kivdb_refchk_kst", "check");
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

int Kstdbch_check(const std::string& dbpath, const KivdbServerCopy& source, bool lock) {
    const std::string& name = source.name;
    std::string plain = name.substr(0, name.find('@'));
    for (char& c : plain) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string& srv = source.server;
    if (!Kstdbut_setup_server(srv)) {
        message_print(MSG_ERROR,
                      "Cannot check database %s since information needed to connect to the "
                      "database server %s cannot be set.\n",
                      dbpath.c_str(), srv.c_str());
        return CHECK_FAILED;
    }
    // A standby's copy is never written (its server refuses every write)
    // and its follower replaces it whole, so each step reads one version of
    // it; no lock is taken there and the primary's users go on.
    if (source.standby) lock = false;
    int level = -1;
    if (lock) Kstdbut_send_lock_message(dbpath, "check");
    if (lock && (level = dbu_lock(name.c_str())) < 0) {
        message_print(MSG_ERROR,
                      "Could not lock database %s, the check cannot complete.  Exiting kivdb "
                      "check command.\n",
                      name.c_str());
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
                          name.c_str());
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
    bool canceled = Interrupt_occurred();
    if (!canceled && Env_Get("KIV_NO_DB_CHECK"))
        message_print(MSG_OUT, "Skip database-level checks\n");
    else if (!canceled)
        canceled = !check_database_level(kdcheck, plain, t);
    if (canceled) {
        unlock();
        if (dbu_is_open()) dbu_close();
        message_print(MSG_ERROR, "%s", kCanceled);
        return CHECK_FAILED;
    }
    if (Env_Get("KIV_NO_REF_CHECK")) {
        message_print(MSG_OUT, "Skip %s checks\n", KIVDB_PRODUCT);
    } else if (!Interrupt_occurred()) {
        message_print(MSG_OUT, "\nChecking Default Index Existence ...\n");
        int corrupted = 0, missing = 0;
        if (!dbu_is_open() && !dbu_open_db(name.c_str(), DBU_SHARED)) result = CHECK_FAILED;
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
    auto source = kivdb_server_copy(dbpath, "check");
    if (!source) return false;
    message_print(MSG_OUT, "Checking database %s\n", dbpath.c_str());
    // The standby reads its own copy: the database's users, on its
    // server, are not shut out.
    if (source->standby) {
        message_print(MSG_OUT, "Checking the copy on the standby server %s.\n",
                      source->server.c_str());
    } else if (!kivdbpr_protect(dbpath)) {
        message_print(MSG_ERROR, "Cannot protect database %s.  Aborting check.\n", dbpath.c_str());
        return false;
    }
    auto put_back = [&] {
        if (!source->standby) restore_protection(dbpath, was_protected);
    };
    if (Interrupt_occurred()) {
        message_print(MSG_ERROR, "%s", kCanceled);
        put_back();
        return false;
    }
    int result = Kstdbch_check(dbpath, *source, lock);
    if (result > 0) {
        message_print(MSG_OUT, "*\n* %s database corrupted with %d%s", KIVDB_PRODUCT, result,
                      result == 1 ? " error.\n" : " errors.\n");
        if (source->standby)
            message_print(MSG_OUT,
                          result == 1 ? "*\nWARNING:  Error detected in the copy on the standby "
                                        "server %s! The database %s was not protected.\n"
                                      : "*\nWARNING:  Errors detected in the copy on the standby "
                                        "server %s! The database %s was not protected.\n",
                          source->server.c_str(), dbpath.c_str());
        else
            message_print(
                MSG_OUT,
                result == 1 ? "*\nWARNING:  Error detected! The database %s was left protected.\n"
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
    put_back();
    return result == 0;
}
