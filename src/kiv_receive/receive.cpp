// The program's entry, its options and the administrator check.
#include "kiv_receive/receive.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "base/env.h"
#include "base/path.h"
#include "base/product.h"
#include "emi/console.h"
#include "kiv_receive/receive_msg.h"
#include "parser/options.h"
#include "platform/host.h"
#include "platform/process.h"
#include "svc/adminrec.h"

namespace {

enum OptionIndex : int {
    OPT_HOST,
    OPT_DATABASE,
    OPT_DATABASE_ID,
    OPT_TRANSFER_SET,
    OPT_KIV_HOME,
    OPT_BACKGROUND,
    OPT_DEBUG,
    OPT_NOWAIT,
    OPT_DIR,
    OPT_START_SESSION,
    OPT_DEPRECATED,
};

constexpr ParserOption kOptions[] = {
    {"host h", true},          {"database d", true},  {"database_id dbid", true},
    {"transfer_set ts", true}, {"kiv_home ch", true}, {"background b", false},
    {"debug", false},          {"nowait", false},     {"dir", true},
    {"start_session", false},  {"deprecated", false},
};

// The receive directory below a database, and the longest one accepted.
constexpr const char* kReceiveSubdir = "dcm/receive";
constexpr std::size_t kReceiveDirMax = 4095;

std::string value(const ParserResult& r, OptionIndex i) {
    return r.values[i].value_or("");
}

// "Mon Mar 04 14:05:09 2024", the local time.
std::string local_time_text() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", &tm);
    return text;
}

}  // namespace

void receive_usage() {
    message_print(MSG_OUT,
                  "usage:\nkiv_receive /h|/host <engine_hostname>\n"
                  "            /d|/database <database_pathname>\n"
                  "            /ch|/kiv_home <kiv_home_pathname>\n"
                  "            /dbid|/database_id <database_id>\n"
                  "            [/ts|/transfer_set <transfer set>]\n"
                  "            [/dir <receive_dir>]\n"
                  "            [/nowait]\n");
}

int receive_exit_code(int result) {
    if (result == 0) return 0;
    if (result >= 256) {
        int code = plat_status_code(result);
        return code != 0 ? code : 1;
    }
    return result > 0 ? result : 255;
}

bool receive_parse(const std::vector<std::string>& words, ReceiveOptions& opts) {
    std::vector<const char*> argv;
    for (const std::string& w : words) argv.push_back(w.c_str());
    ParserResult r;
    if (Parser_parse(kOptions, "-/", argv, r) != PARSER_OK) return false;
    if (!r.args.empty()) {
        message_print(MSG_ERROR, "Unexpected argument parsed:  %s\n", r.args.front().c_str());
        return false;
    }
    opts.host = value(r, OPT_HOST);
    opts.database = value(r, OPT_DATABASE);
    opts.database_id = value(r, OPT_DATABASE_ID);
    opts.transfer_set = value(r, OPT_TRANSFER_SET);
    opts.kiv_home = value(r, OPT_KIV_HOME);
    opts.dir = value(r, OPT_DIR);
    opts.debug = r.values[OPT_DEBUG].has_value();
    opts.nowait = r.values[OPT_NOWAIT].has_value();
    opts.start_session = r.values[OPT_START_SESSION].has_value();
    opts.deprecated = r.values[OPT_DEPRECATED].has_value();
    return true;
}

std::vector<std::string> receive_start_argv(const ReceiveOptions& opts, const std::string& client,
                                            const std::string& pref_file) {
    if (opts.deprecated)
        return {client,        "start", "-deprecated", "/h",     opts.host, "/d",
                opts.database, "/q",    "/m",          "/nogui", "/f",      pref_file};
    return {client, "start", "/d", opts.database, "/q", "/m", "/nogui"};
}

std::vector<std::string> receive_dcm_argv(const ReceiveOptions& opts, const std::string& client) {
    std::vector<std::string> argv{client, "dcm", "/receive"};
    if (!opts.transfer_set.empty()) {
        argv.push_back("/transfer_set");
        argv.push_back(opts.transfer_set);
    }
    argv.insert(argv.end(), {"/dbid", opts.database_id, "/dir", opts.dir});
    if (opts.nowait) argv.push_back("/nowait");
    return argv;
}

bool receive_check_admin_user() {
    receive_verbose("Checking admin user.\n");
    return prodadm_CheckAdminUserReported(true);
}

int kiv_receive(int argc, char** argv) {
    if (auto status = receive_spawn_as_admin(argc, argv)) return *status;

    ReceiveOptions opts;
    std::vector<std::string> words(argv + 1, argv + argc);
    if (!receive_parse(words, opts)) {
        receive_usage();
        return RECEIVE_USAGE;
    }
    if (opts.debug || Env_Get("KIV_DEBUG")) receive_set_verbose(true);

    if (opts.start_session) {
        if (opts.host.empty()) {
            auto name = host_computer_name();
            if (!name) {
                message_print(MSG_ERROR, "Could not find host name\n");
                return RECEIVE_FAILED;
            }
            opts.host = *name;
        }
        opts.database_id = "none";
    }
    if (opts.host.empty() || opts.database.empty() || opts.database_id.empty() ||
        opts.kiv_home.empty()) {
        receive_usage();
        return RECEIVE_FAILED;
    }
    if (opts.dir.empty()) opts.dir = Path_AddName(opts.database, kReceiveSubdir);
    if (opts.dir.size() > kReceiveDirMax) {
        message_print(MSG_ERROR, "The receive directory is longer than %zu characters.\n",
                      kReceiveDirMax);
        return RECEIVE_FAILED;
    }

    if (!opts.start_session) message_print(MSG_OUT, "\n%s\n\n", local_time_text().c_str());

    if (!receive_check_admin_user()) {
        if (errno == 0)
            message_print(MSG_ERROR, "Must be user %s to receive DCM data.\n",
                          receive_admin_name().c_str());
        return RECEIVE_FAILED;
    }
    return receive_run(opts);
}

int receive_main(int argc, char** argv) {
    if (!prod_Init()) {
        message_print(MSG_FATAL, "prod_Init() failed.  Check your path.\n");
        return 1;
    }
    if (argc < 2) {
        receive_usage();
        return 1;
    }
    const char* path = std::getenv("PATH");
    message_print(MSG_DEBUG, "Path is %s\n", path ? path : "");
    int result = kiv_receive(argc, argv);
    receive_verbose("Return status from kiv_receive() = %d\n", result);
    return receive_exit_code(result);
}
