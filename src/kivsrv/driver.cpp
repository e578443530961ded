// The frame of kivsrv: start-up, the command table, the usage texts, the
// rights checks and the dispatch to the operations.
#include <cstdlib>
#include <span>

#include "base/interrupt.h"
#include "base/product.h"
#include "emi/console.h"
#include "kivsrv/kivsrv.h"
#include "kivsrv/srvcreate.h"
#include "kivsrv/srvops.h"
#include "kivsrv/srvparam.h"
#include "kivsrv/srvstate.h"
#include "kivsrv/srvsystem.h"
#include "parser/options.h"

namespace {

// Turns a kivsrv command line into one call of a server operation. kivsrv_main prepares the
// environment, looks up the command id and gives the remaining words to handle, which runs the
// rights checks of the command's row, parses the options against that row and leaves the call to
// run_operation. The id also indexes the usage texts and the rows, so these tables must keep the
// order of the ids. One ServerConfig, made at start-up, is passed by reference down this path. A
// false result at any step becomes exit code 1.
enum Command : int {
    CMD_CREATE = 1,
    CMD_DELETE,
    CMD_ONLINE,
    CMD_OFFLINE,
    CMD_QUIESCENT,
    CMD_STATUS,
    CMD_MODIFY,
    CMD_EXPAND,
    CMD_ARCHIVE,
    CMD_RESTORE,
    CMD_RSS_EXPORT,
    CMD_RSS_CREATE,
    CMD_RSS_DROP,
};

// Accepted spellings are listed one by one, separated by spaces. A spelling must stay in one entry
// only: "r" already means restore and "c" create, while delete and the rss commands are listed by
// their full word alone.
constexpr ParserCommand kCommands[] = {
    {CMD_CREATE, "create creat crea cre cr c"},
    {CMD_DELETE, "delete"},
    {CMD_ONLINE, "online on"},
    {CMD_OFFLINE, "offline off of"},
    {CMD_QUIESCENT, "quiescent qu q"},
    {CMD_STATUS, "status st s"},
    {CMD_MODIFY, "modify mod mo m"},
    {CMD_EXPAND, "expand exp ex e"},
    {CMD_ARCHIVE, "archive arch ar a"},
    {CMD_RESTORE, "restore resto res re r"},
    {CMD_RSS_EXPORT, "rss_export"},
    {CMD_RSS_CREATE, "rss_create"},
    {CMD_RSS_DROP, "rss_drop"},
    {14, nullptr},
};

// Entry 0 is the general text and entry n belongs to command id n, 0 to 13 in all. A new command
// needs its text at the position of its id and a higher bound in Kivsrv_Usage.
constexpr const char* kUsage[] = {
    "\nusage: kivsrv <command>  [options]\n               create    [/y] [/f|/file config_file]\n"
    "               delete    [/y]\n               online    [/y]\n               offline   [/y]\n"
    "               quiescent [/y]\n               status    [/a|/all | /d|/dbspace | /l|/log]\n"
    "               modify    /u|/user max#users [/y]\n"
    "               modify    /p|/parameter parameter /v|/value value [/y]\n"
    "               expand    /size kbytes /p|/path chunkpath [/y]\n"
    "                         [/d|/dbspace dbspacename]\n"
    "               archive   /l|/level archive_level [/d|/device archive_device]\n"
    "                         [/size device_size] [/y]\n"
    "               restore   [/d|/device archive_device] [/y] [/p primary]\n"
    "               rss_export /t export_path /r rss_server [/y]\n"
    "               rss_create /f export_path /p primary [/y]\n               rss_drop  [/y]\n",
    "\nusage: kivsrv create [/y] [/f|/file config_file]\n",
    "\nusage: kivsrv delete [/y]\n",
    "\nusage: kivsrv online [/y]\n",
    "\nusage: kivsrv offline [/y]\n",
    "\nusage: kivsrv quiescent [/y]\n",
    "\nusage: kivsrv status [/a|/all | /d|/dbspace | /l|/log]\n",
    "\nusage: kivsrv modify /u|/user max#users [/y]\n"
    "       kivsrv modify /p|/parameter parameter /v|/value value [/y]\n       where\n"
    "         /u  indicates to modify maximum number of users\n"
    "         /p  indicates to modify KDCONFIG's parameter\n"
    "         /v  specifies the value of the parameter\n         /y  indicates no confirmation\n"
    "       note: Only support parameters LTAPEDEV and LTAPESIZE\n"
    "             for backup preparations.\n",
    "\nusage: kivsrv expand /size kbytes /p|/path chunkpath [/y]\n"
    "                     [/d|/dbspace dbspacename]\n       where\n"
    "         /size specifies the chunk size in KBytes\n"
    "         /p    indicates to specify the chunk path\n"
    "         /d    specifies a dbspace by its name\n         /y    indicates no confirmation\n",
    "\nusage: kivsrv archive /l|/level archive_level [/d|/device archive_device]\n"
    "                      [/size device_size] [/y]\n       where\n"
    "         /l    specifies the archive level, 0, 1, or 2\n"
    "         /d    specifies the archive device, it must be a device\n"
    "               name or directory\n"
    "         /size specifies the size of the archive device in KBytes\n"
    "         /y    indicates no confirmation\n",
    "\nusage: kivsrv restore [/d|/device archive_device] [/y] [/p primary]\n",
    "\nusage: kivsrv rss_export /t export_path /r rss_server [/y]\n       where\n"
    "         /t  specifies the export directory\n"
    "         /r  specifies the name of the rss server to be defined\n"
    "         /y  indicates no confirmation\n",
    "\nusage: kivsrv rss_create /f export_path /p primary [/y]\n       where\n"
    "         /f  specifies the export directory\n"
    "         /p  specifies the name of the primary server to be connected\n"
    "         /y  indicates no confirmation\n",
    "\nusage: kivsrv rss_drop [/y]\n",
};

// The order of these values has no effect; the order in a row's checks decides which test runs
// first.
enum Check : int { ADMIN_GROUP, SERVICE_ACCOUNT, ADMINISTRATOR, KDCONFIG_FILE };

struct CommandRow {
    // The flag next to the spellings says whether the option takes a value: "file f" does, "y" is
    // a plain switch.
    std::vector<ParserOption> options;
    // Run from first to last, stopping at the first that fails.
    std::vector<Check> checks;
    // Printed only by the ADMINISTRATOR check, so a row without that check can leave it empty.
    const char* rights;
    // A format string that must hold exactly one %d, for the number of stray arguments.
    const char* no_argument;
};

// Rows by command id; the options are written without their prefix.
const CommandRow& row(int id) {
    // Shared by the rows that need no other check. ADMINISTRATOR comes first, so a user without
    // those rights gets the command's own message before the group is looked up.
    static const std::vector<Check> admin = {ADMINISTRATOR, ADMIN_GROUP};
    // The empty first row stands for id 0, so that CMD_CREATE = 1 finds the create row. The rows
    // are static, which keeps the returned reference valid after the call.
    static const CommandRow rows[] = {
        {},
        {{{"file f", true}, {"y", false}},
         {ADMIN_GROUP, SERVICE_ACCOUNT, ADMINISTRATOR},
         "\aDo not have right privileges (System Admin) to create server.\n",
         "kivsrv create takes no argument. %d arguments parsed.\n"},
        {{{"y", false}},
         admin,
         "\aDo not have right privileges (System Admin) to delete server.\n",
         "kivsrv delete takes no argument. %d arguments parsed.\n"},
        {{{"y", false}},
         {ADMINISTRATOR, ADMIN_GROUP, KDCONFIG_FILE},
         "\aDo not have right privileges (System Admin) to change server's mode.\n",
         "should take no argument. %d arguments parsed.\n"},
        {{{"y", false}},
         {ADMINISTRATOR, ADMIN_GROUP, KDCONFIG_FILE},
         "\aDo not have right privileges (System Admin) to change server's mode.\n",
         "should take no argument. %d arguments parsed.\n"},
        {{{"y", false}},
         {ADMINISTRATOR, ADMIN_GROUP, KDCONFIG_FILE},
         "\aDo not have right privileges (System Admin) to change server's mode.\n",
         "should take no argument. %d arguments parsed.\n"},
        {{{"all a", false}, {"dbspace d", false}, {"log l", false}},
         {},
         "",
         "kivsrv status takes no argument. %d arguments parsed.\n"},
        {{{"user u", true}, {"parameter p", true}, {"value v", true}, {"y", false}},
         admin,
         "\aDo not have right privileges (System Admin) to modify server.\n",
         "kivsrv modify takes no argument. %d arguments parsed.\n"},
        {{{"size", true}, {"path p", true}, {"dbspace d", true}, {"y", false}},
         admin,
         "\aDo not have right privileges (System Admin) to expand server.\n",
         "kivsrv expand takes no argument. %d arguments parsed.\n"},
        {{{"level l", true}, {"device d", true}, {"size", true}, {"y", false}},
         admin,
         "\aDo not have right privileges (System Admin) to archive server.\n",
         "kivsrv archive takes no argument. %d arguments parsed.\n"},
        {{{"device d", true}, {"p", true}, {"y", false}},
         admin,
         "\aDo not have right privileges (System Admin) to restore server.\n",
         "kivsrv restore takes no argument. %d arguments parsed.\n"},
        {{{"t", true}, {"r", true}, {"a", true}, {"d", true}, {"y", false}},
         admin,
         "\aDo not have right privileges (System Admin) to run kivsrv rss_export.\n",
         "kivsrv rss_export takes no argument. %d arguments parsed.\n"},
        {{{"f", true}, {"p", true}, {"y", false}},
         admin,
         "\aDo not have right privileges (System Admin) to restore server.\n",
         "kivsrv rss_create takes no argument. %d arguments parsed.\n"},
        {{{"y", false}},
         admin,
         "\aDo not have right privileges (System Admin) to restore server.\n",
         "kivsrv rss_drop takes no argument. %d arguments parsed.\n"},
    };
    // The index is not checked here: id must be a command id from 1 to 13, as found through
    // kCommands.
    return rows[id];
}

// The row's rights text is used for the administrator check alone; the SrvUtil checks are called
// without the row and cannot print it.
bool passes(Check check, const CommandRow& r, const ServerConfig& config) {
    switch (check) {
        case ADMIN_GROUP:
            return SrvUtil_CheckAdminGroup();
        case SERVICE_ACCOUNT:
            return SrvUtil_CheckServerUser();
        case ADMINISTRATOR:
            if (User_IsAdministrator()) return true;
            message_print(MSG_ERROR, "%s", r.rights);
            return false;
        case KDCONFIG_FILE:
            return SrvUtil_KdconfigExists(config.kdconfig_path);
    }
    // Reached only for a value outside the enum, which counts as a failed check.
    return false;
}

// A decimal number of the whole text; nullopt otherwise.
std::optional<long long> number(const std::optional<std::string>& text) {
    // Empty text has to be refused before the conversion: strtoll would return 0 and leave end on
    // the terminating null, which the test below accepts as a number.
    if (!text || text->empty()) return std::nullopt;
    char* end;
    long long v = std::strtoll(text->c_str(), &end, 10);
    // strtoll stops at the first character it cannot use, so "12kb" leaves end at the k and is
    // refused. Leading blanks and a sign are accepted, and a value out of range comes back as the
    // nearest limit of long long.
    if (*end) return std::nullopt;
    return v;
}

// Lets a caller print the usage text of its command and fail in a single return statement.
bool usage_fail(int id) {
    Kivsrv_Usage(id);
    return false;
}

// Valid only for the online, offline and quiescent ids; another id would index outside both word
// tables.
bool run_mode(int id, const ServerConfig& c, bool confirm) {
    static const char* const words[] = {"on-line", "off-line", "quiescent"};
    static const char* const done[] = {"Database Server is On-Line.\n",
                                       "Database Server is Off-Line.\n",
                                       "Database Server is Quiescent.\n"};
    // Ids 3, 4 and 5 become 0, 1 and 2, which relies on the three ids staying consecutive and in
    // the order of the tables.
    int k = id - CMD_ONLINE;
    if (confirm) {
        message_print(MSG_OUT,
                      "\nDo you wish to take the database server to the %s mode? (Y/N) [Y] ",
                      words[k]);
        // Declining returns false like a failure does, so the program then ends with exit code 1.
        if (!SrvUtil_AskYesNo(true)) return false;
    }
    bool ok = id == CMD_ONLINE    ? SrvState_Online(c.kdconfig_path)
              : id == CMD_OFFLINE ? SrvState_Offline()
                                  : SrvState_Quiescent(c.kdconfig_path);
    if (ok) message_print(MSG_OUT, "%s", done[k]);
    return ok;
}

// Expects that handle has already checked the rights and parsed the options. Missing or malformed
// values are answered with the usage text before the operation is called. The questions for a mode
// change and for modify /p are asked in this file; the other operations that change something
// receive confirm as an argument.
bool run_operation(int id, const ParserResult& p, ServerConfig& c, bool confirm) {
    // An option is looked up by the first spelling in its row, so /f of create is found as "file",
    // while rss_create, which lists only "f", asks for "f". A missing option tests as false.
    auto v = [&](const char* name) { return Parser_get_value(name, p); };
    switch (id) {
        case CMD_CREATE: {
            bool ok = v("file") ? SrvCreate_ReadConfigFile(*v("file"), c, confirm)
                                : SrvCreate_PromptConfig(c, confirm);
            if (!ok) return false;
            message_print(MSG_DEBUG,
                          "Setting signal handler for SIGINT to 'Interrupt_dflt_handler'.\n");
            // Installed once the configuration is complete and before creation begins; without the
            // handler nothing is created.
            if (!Interrupt_set_handler(Interrupt_dflt_handler)) {
                message_print(MSG_ERROR, "Could not set interrupt handler.\n");
                return false;
            }
            return SrvCreate_Create(c, confirm);
        }
        case CMD_DELETE:
            return SrvDelete_Delete(c.kdconfig_path, confirm);
        case CMD_ONLINE:
        case CMD_OFFLINE:
        case CMD_QUIESCENT:
            return run_mode(id, c, confirm);
        case CMD_STATUS:
            // When several switches are given the first match wins: /a before /d before /l.
            return SrvStatus_Status(c.kdconfig_path, v("all")       ? STATUS_ALL
                                                     : v("dbspace") ? STATUS_DBSPACES
                                                     : v("log")     ? STATUS_LOGS
                                                                    : STATUS_PLAIN);
        case CMD_MODIFY: {
            // /u takes precedence: when it is given, /p and /v are not looked at.
            if (v("user")) {
                auto n = number(v("user"));
                if (!n) return usage_fail(id);
                // The clamp keeps the cast to int in range: 5000000 becomes 1048576 and -7 becomes
                // -1.
                c.max_users = static_cast<int>(std::clamp<long long>(*n, -1, 1 << 20));
                return SrvModify_MaxUsers(c, confirm);
            }
            auto name = v("parameter"), value = v("value");
            // The names are compared exactly, in upper case, and before the question is asked, so
            // nobody confirms a change that would then be refused.
            if (!name || !value || (*name != "LTAPEDEV" && *name != "LTAPESIZE"))
                return usage_fail(id);
            if (confirm) {
                message_print(MSG_OUT, "\nModify value of parameter %s to %s (Y/N) [Y] ",
                              name->c_str(), value->c_str());
                if (!SrvUtil_AskYesNo(true)) return false;
            }
            return KstrInfo_SetParam(c.kdconfig_path, *name, *value);
        }
        case CMD_EXPAND: {
            auto size = number(v("size"));
            // A missing size fails here too, since number gives nullopt for an absent option. A
            // path of 255 characters is accepted, one of 256 is not.
            if (!size || !v("path") || v("path")->size() > 255) return usage_fail(id);
            return SrvExpand_Expand(c.kdconfig_path, *size, *v("path"), v("dbspace"), confirm);
        }
        case CMD_ARCHIVE: {
            auto level = number(v("level"));
            if (!level) return usage_fail(id);
            // An absent size becomes 0, but one that is present and malformed stays nullopt and
            // ends in the usage text.
            auto size = v("size") ? number(v("size")) : std::optional<long long>(0);
            if (!size) return usage_fail(id);
            // The limits only make the cast to int fit: 100000000000 becomes 99 and -5 becomes -1,
            // while 7 is passed on unchanged.
            return SrvArchive_Archive(c.kdconfig_path,
                                      static_cast<int>(std::clamp(*level, -1LL, 99LL)), v("device"),
                                      *size, confirm);
        }
        case CMD_RESTORE: {
            // The presence of /p alone selects the RSS restore, which receives both the normalized
            // name and the text as typed.
            if (auto primary = v("p")) {
                auto name = SrvCreate_ServerNameNorm(*primary, 32);
                if (!name) {
                    message_print(MSG_ERROR, "SrvCreate_ServerNameNorm failed\n");
                    return false;
                }
                return SrvRestore_RestoreRss(c.kdconfig_path, v("device"), *name, *primary,
                                             confirm);
            }
            return SrvRestore_Restore(c.kdconfig_path, v("device"), confirm);
        }
        case CMD_RSS_EXPORT:
            // The options are tried in order: /a wins over /d, and either wins over the export,
            // which needs both /t and /r.
            if (v("a")) return SrvRssExport_AddRss(*v("a"), confirm);
            if (v("d")) return SrvRssExport_DeleteRss(*v("d"), confirm);
            if (v("t") && v("r"))
                return SrvRssExport_Export(c.kdconfig_path, *v("t"), *v("r"), confirm);
            return usage_fail(id);
        case CMD_RSS_CREATE:
            if (!v("f") || !v("p")) return usage_fail(id);
            return SrvRssCreate_Create(c, *v("f"), *v("p"), confirm);
        case CMD_RSS_DROP:
            return SrvRssDrop_Drop(confirm);
    }
    return false;
}

bool handle(int id, std::span<const char* const> words, ServerConfig& c) {
    const CommandRow& r = row(id);
    // Rights are checked before the options are parsed, so a user who lacks them sees that message
    // even if the options are wrong as well.
    for (Check check : r.checks)
        if (!passes(check, r, c)) return false;
    ParserResult p;
    // Both prefixes are accepted, so -y and /y mean the same.
    if (Parser_parse(r.options, "-/", words, p) != PARSER_OK) return usage_fail(id);
    // Counts words that belong to no option; no command takes one, so a single stray word stops
    // the run before the operation starts.
    if (Parser_num_args(p) > 0) {
        message_print(MSG_ERROR, r.no_argument, Parser_num_args(p));
        return usage_fail(id);
    }
    // Questions are the default, and /y turns them off.
    bool confirm = !Parser_get_value("y", p);
    return run_operation(id, p, c, confirm);
}

}  // namespace

void Kivsrv_Usage(int n) {
    // 13 is the last index of kUsage; a number outside the table shows the general text instead.
    if (n < 0 || n > 13) n = 0;
    message_print(MSG_OUT, "%s", kUsage[n]);
}

// Tests the user who runs the program, whereas SrvUtil_CheckServerUser tests a fixed account. If
// the group cannot be read, it fails without a message of its own.
bool SrvUtil_CheckAdminGroup() {
    auto group = SrvUtil_ReadAdminGroup();
    if (!group) return false;
    message_print(MSG_DEBUG, "Machine Name: %s  Group Name: %s\n", group->domain.c_str(),
                  group->name.c_str());
    if (User_IsCurrentUserInLocalGroup(group->name)) return true;
    message_print(MSG_ERROR,
                  "Do not have the right privileges to run kivsrv.\n        Need to be a member of "
                  "Kestrion-Admin group\n        Then logout and login for retry.\n");
    return false;
}

// Demands two memberships of the server's account: the group read by SrvUtil_ReadAdminGroup and
// the local administrators. The first one missing is reported and ends the check.
bool SrvUtil_CheckServerUser() {
    auto group = SrvUtil_ReadAdminGroup();
    if (!group) return false;
    message_print(MSG_DEBUG, "Machine  Name: %s   Group Name: %s\n", group->domain.c_str(),
                  group->name.c_str());
    // The account is taken from the group's domain: domain HOST gives HOST\kestrion.
    std::string account = group->domain + "\\kestrion";
    if (!User_IsUserInLocalGroup(account, group->name)) {
        message_print(MSG_ERROR, "user %s is not in the local \"%s\" group.\n", account.c_str(),
                      group->name.c_str());
        return false;
    }
    message_print(MSG_DEBUG, "User %s is in the local \"%s\" group.\n", account.c_str(),
                  group->name.c_str());
    // Only whether a group name comes back matters here; the name itself is not used.
    if (!User_GetAdministratorsGroupName(account, std::nullopt)) {
        message_print(MSG_ERROR, "user %s is not in the local administrators group.\n",
                      account.c_str());
        return false;
    }
    message_print(MSG_DEBUG, "User %s is in the local administrators group.\n", account.c_str());
    return true;
}

int kivsrv_main(int argc, const char* const* argv) {
    if (argc < 2) {
        Kivsrv_Usage(0);
        return 1;
    }
    if (!prod_Init()) {
        message_print(MSG_FATAL, "prod_Init() failed.  Check your path.\n");
        return 1;
    }
    message_print(MSG_DEBUG, "PATH = %s\n", SrvEnv("PATH").c_str());
    // Comes before the variables are printed and the configuration path is built, so both reflect
    // the environment as this call leaves it.
    if (!KstrEnv_SetEnv()) return 1;
    for (const char* name :
         {"KESTRIONDIR", "KESTRIONSERVER", "KDCONFIG", "KESTRIONKDHOSTS", "REGMACHINE"})
        message_print(MSG_DEBUG, "%-16s = %s\n", name, SrvEnv(name).c_str());
    ServerConfig config;
    config.kdconfig_path = SrvUtil_KdconfigPath();
    message_print(MSG_DEBUG, "config.kdconfig  = %s\n", config.kdconfig_path.c_str());
    // The command must be the first word; an option placed before it is reported as an unknown
    // command.
    int id = Parser_find_command(argv[1], kCommands);
    if (id < 0) {
        message_print(MSG_ERROR, "Unknown command %s\n", argv[1]);
        Kivsrv_Usage(0);
        return 1;
    }
    // argc is at least 2 here, so the length cannot wrap: "kivsrv create /y" has argc 3 and leaves
    // one word, while a bare command leaves an empty span.
    std::span<const char* const> words(argv + 2, static_cast<std::size_t>(argc - 2));
    return handle(id, words, config) ? 0 : 1;
}
