// The commands of a logged-on client: validate a database directory, pass
// environment settings, start an engine (as the administrator), run a
// command or a web-client session (as the logged-on user), and reset.
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/path.h"
#include "base/product.h"
#include "kiv_ess/ess_server_impl.h"
#include "platform/users.h"

const EssServer::Command EssServer::kCommands[] = {
    {"ValidateDBDir:", &EssServer::validate_db_dir},
    {"Reset:", &EssServer::reset},
    {"StartEngine:", &EssServer::start_engine},
    {"SetEnv:", &EssServer::set_env},
    {"StartCMD:", &EssServer::start_cmd},
    {"StartWebClient:", &EssServer::start_web_client},
};

namespace {

// A built command line is limited as the client's is.
constexpr std::size_t kMaxArgument = 8000;

// What the log shows of a command: never a value a client set, nor a
// password.
std::string shown_command(std::string_view cmd, std::string_view password) {
    if (cmd.starts_with("SetEnv:")) {
        std::size_t eq = cmd.find('=');
        return std::string(cmd.substr(0, eq == std::string_view::npos ? cmd.size() : eq + 1)) +
               (eq == std::string_view::npos ? "" : "...");
    }
    return ess_MaskSecrets(cmd, password);
}

std::vector<std::string> split_blanks(std::string_view text) {
    std::vector<std::string> words;
    std::size_t at = 0;
    while ((at = text.find_first_not_of(" \t", at)) != std::string_view::npos) {
        std::size_t end = text.find_first_of(" \t", at);
        if (end == std::string_view::npos) end = text.size();
        words.emplace_back(text.substr(at, end - at));
        at = end;
    }
    return words;
}

void prepend_path(EssEnv& env, const std::string& dirs) {
    auto old = ess_EnvGet(env, "PATH");
    ess_EnvSet(env, "PATH", old ? dirs + ":" + *old : dirs);
}

void trace_settings(EssEnv& env) {
    if (ess_LogLevel() > 0) {
        ess_EnvSet(env, "KIV_TRACE", "all");
        ess_EnvSet(env, "KIV_DEBUG", "1");
    }
}

}  // namespace

bool EssServer::serve_commands(EssConn& c) {
    bool close = false;
    for (std::string& cmd : ess_TakeCommands(c.login.buf)) {
        ess_Debug("Command:" + shown_command(cmd, c.login.password));
        const Command* found = nullptr;
        for (const auto& row : kCommands)
            if (std::string_view(cmd).starts_with(row.prefix)) {
                found = &row;
                break;
            }
        if (!found) {
            ess_Debug("Invalid Command:" + shown_command(cmd, c.login.password));
            ess_Report(EV_NONFATAL, {"Invalid Command"});
            continue;
        }
        Outcome out =
            (this->*found->handler)(c, std::string_view(cmd).substr(found->prefix.size()));
        explicit_bzero(cmd.data(), cmd.size());
        if (out.fail) return false;
        close |= out.close;
    }
    return !close;
}

uid_t EssServer::admin_uid() const {
    std::lock_guard lock(admin_lock_);
    if (admin_) return admin_->uid;
    return users_administrator_uid(home_).value_or(0);
}

EssServer::Outcome EssServer::validate_db_dir(EssConn& c, std::string_view arg) {
    EssDbCheck db = ess_CheckDatabase(arg, admin_uid());
    std::int32_t reply = db.reply;
    std::string program = prod_GetVersion(0);
    std::optional<std::string> version;
    if (reply != RES_OK) {
    } else if (program.empty() || !(version = ess_DbInfoValue(db.dir, "VERSION"))) {
        reply = RES_BAD_DBDIR;
    } else if (::strcasecmp(version->c_str(), program.c_str()) != 0) {
        ess_Report(EV_VERSION, {*version, program});
        reply = RES_VERSION;
    }
    return {false, !send_reply(c, reply)};
}

EssServer::Outcome EssServer::set_env(EssConn& c, std::string_view arg) {
    std::size_t eq = arg.find('=');
    if (eq == std::string_view::npos || eq == 0) return {false, !send_reply(c, RES_OK)};
    bool ok = c.record.set(arg.substr(0, eq), arg.substr(eq + 1));
    if (!ok) ess_Debug("EnvArray too small");
    return {false, !send_reply(c, ok ? RES_OK : RES_FAILED)};
}

// A user's program gets the user's own environment, nothing of the
// service's: what the client set, the home it belongs to, the user's
// identity, a plain PATH and a private TMPDIR that the program makes as
// the user (ESS_OWN_TMPDIR).
EssEnv EssServer::user_env(const EssConn& c, const EssIdentity& who) const {
    EssEnv env;
    for (const auto& [name, value] : c.record.settings()) ess_EnvSet(env, name, value);
    if (!ess_EnvGet(env, "PATH")) ess_EnvSet(env, "PATH", "/usr/local/bin:/usr/bin:/bin");
    prepend_path(env, Path_AddName(home_, "bin"));
    ess_EnvSet(env, "KIV_HOME", home_);
    trace_settings(env);
    ess_EnvSet(env, "HOME", who.home);
    ess_EnvSet(env, "USER", who.name);
    ess_EnvSet(env, "LOGNAME", who.name);
    ess_EnvSet(env, "SHELL", who.shell);
    ess_EnvSet(env, "TMPDIR", ess_TmpDirPattern(who.change ? who.uid : ::geteuid()));
    ess_EnvSet(env, ESS_USER_VAR, c.login.user);
    return env;
}

EssServer::Outcome EssServer::launch(EssConn& c, const std::vector<std::string>& argv,
                                     const EssEnv& env, const EssIdentity& who, bool with_input,
                                     const std::string& shown) {
    ess_Debug("Creating process: " + shown);
    int fd = c.sock.get();
    int err = 0;
    // A user's program (it reads the connection) makes its own TMPDIR.
    int flags = ESS_NEW_GROUP | (with_input ? ESS_OWN_TMPDIR : 0);
    auto child = ess_Start(argv, env, who, with_input ? fd : -1, fd, fd, flags, &err);
    if (!child) {
        ess_Debug("Start failed: " + shown + ": " + std::strerror(err));  // shown is masked
        if (err == EACCES || err == EPERM) ess_Report(EV_ACCESS_DENIED);
    }
    bool sent = send_reply(c, child ? RES_OK : RES_FAILED);
    if (child) {
        if (sent && child->release())
            launched_.push_back(child->pid());
        else
            child->abandon();
    }
    return {true, !sent};
}

EssServer::Outcome EssServer::start_engine(EssConn& c, std::string_view arg) {
    auto refuse = [&](std::int32_t reply) { return Outcome{true, !send_reply(c, reply)}; };
    if (arg.size() > kMaxArgument) {
        ess_Debug("allocate bigger memory for command string");
        return refuse(RES_TOO_LONG);
    }
    std::vector<std::string> words = split_blanks(arg);
    for (const auto& w : words)
        if (w.find('"') != std::string::npos) return refuse(RES_TOO_LONG);
    if (words.size() < 3) return refuse(RES_BAD_DBDIR);
    // The engine is given the database it will open, as checked here.
    EssDbCheck checked = ess_CheckDatabase(words[2], admin_uid());
    if (checked.reply != RES_OK) return refuse(checked.reply);
    const std::string& db = checked.dir;
    auto host = ess_DbInfoValue(db, "ORHOST");
    if (!host) {
        ess_Report(EV_DBINFO_KEY, {"ORHOST="});
        host = ess_DbInfoValue(db, "HOSTNAME");
        if (!host) ess_Report(EV_DBINFO_KEY, {"HOSTNAME="});
    }
    if (!host) {
        ess_Report(EV_DBINFO_OPEN, {db});
        ess_Debug("Cannot read dbinfo from dbpath(" + db + ") file");
        return refuse(RES_BAD_DBDIR);
    }
    std::optional<EssIdentity> admin;
    {
        std::lock_guard lock(admin_lock_);
        admin = admin_;
    }
    if (!admin) return refuse(RES_FAILED);
    std::vector<std::string> argv =
        ess_RegCommand("EssCommand")
            .value_or(ess_EngineArgv(home_, db, words.size() > 3 ? words[3] : "", *host,
                                     words.size() > 4 ? words[4] : ""));
    // The engine runs as the administrator: of what the client set it gets
    // the allowed settings only.
    EssEnv env = ess_OwnEnv();
    for (const auto& [name, value] : c.record.settings())
        if (ess_EngineMayInherit(name)) ess_EnvSet(env, name, value);
    prepend_path(env, Path_AddName(home_, "bin") + ":" +
                          Path_AddName(Path_AddName(home_, "kestrion"), "bin"));
    trace_settings(env);
    ess_EnvSet(env, ESS_USER_VAR, c.login.user);
    ess_EnvSet(env, ESS_DBPATH_VAR, db);
    return launch(c, argv, env, *admin, false, plat_join_command(argv));
}

EssServer::Outcome EssServer::start_cmd(EssConn& c, std::string_view arg) {
    auto refuse = [&] { return Outcome{true, !send_reply(c, RES_FAILED)}; };
    // A client admitted by a token has proved no password of a system user.
    if (!c.account) return refuse();
    auto who = ess_IdentityOf(c.login.user);
    if (!who) {
        ess_Debug("Cmd start failed: cannot run as " + c.login.user + ": " + std::strerror(errno));
        if (errno == EPERM) ess_Report(EV_ACCESS_DENIED);
        return refuse();
    }
    std::vector<std::string> argv = ess_RegCommand("CmdCommand").value_or(plat_split_command(arg));
    if (argv.empty()) return refuse();
    return launch(c, argv, user_env(c, *who), *who, true,
                  ess_MaskSecrets(plat_join_command(argv), c.login.password));
}

EssServer::Outcome EssServer::start_web_client(EssConn& c, std::string_view arg) {
    auto refuse = [&] { return Outcome{true, !send_reply(c, RES_FAILED)}; };
    if (!c.account) return refuse();
    const std::string& user = c.login.user;
    // The name becomes a directory of the home: it must be one plain component.
    if (!users_valid_name(user) || user.find('/') != std::string::npos || user == "." ||
        user.find("..") != std::string::npos)
        return refuse();
    auto who = ess_IdentityOf(user);
    if (!who) {
        if (errno == EPERM) ess_Report(EV_ACCESS_DENIED);
        return refuse();
    }
    std::string sessions = Path_AddName(Path_AddName(home_, "log"), "web_sessions");
    std::string dir = Path_AddName(sessions, user);
    for (const std::string& d : {sessions, dir}) {
        struct stat st;
        if (::mkdir(d.c_str(), 0755) != 0 && errno != EEXIST) {
            ess_Debug("CreateDirectory reported an error creating " + d);
            ess_Report(EV_WEB_DIR);
        } else if (::lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            // A link in its place could send the session's files anywhere.
            ess_Debug("CreateDirectory reported an error creating " + d);
            ess_Report(EV_WEB_DIR);
            return refuse();
        }
    }
    if (who->change) {
        // The session writes its own directory.
        if (::lchown(dir.c_str(), who->uid, who->gid) != 0)
            ess_Debug("Cannot give " + dir + " to " + user);
    }
    std::string ini = Path_AddName(dir, "kiv.ini");
    ::unlink(ini.c_str());
    EssEnv env = user_env(c, *who);
    ess_EnvSet(env, "KIV_INI_FILE", ini);
    std::vector<std::string> argv;
    if (auto cmd = ess_RegCommand("CmdCommand")) {
        argv = *cmd;
    } else {
        argv = plat_split_command(arg);
        if (argv.empty()) return refuse();
        // The session's client takes the password from its environment, as
        // it does without a "pw" option: a command line is readable by
        // every user of the machine.
        argv.insert(argv.end(), {"-f", ini, "-home", dir, "-n", user, "-level", "1", "-web"});
        ess_EnvSet(env, "KIV_PASSWORD", c.login.password);
    }
    Outcome out = launch(c, argv, env, *who, true,
                         ess_MaskSecrets(plat_join_command(argv), c.login.password));
    for (auto& e : env) explicit_bzero(e.data(), e.size());
    return out;
}

EssServer::Outcome EssServer::reset(EssConn& c, std::string_view) {
    ess_Report(EV_RESET);
    // The reply goes first; a failed send does not stop the reset.
    send_reply(c, RES_OK);
    // The reset waits for the router, which may take long or never answer:
    // it runs beside the socket loop, one at a time, and gives up after its
    // limit, keeping the credentials it had.
    if (resetting_.exchange(true)) {
        ess_Debug("A reset is already running");
        return {true, false};
    }
    if (reset_thread_.joinable()) reset_thread_.join();
    reset_thread_ = std::thread([this] {
        run_reset();
        resetting_ = false;
    });
    return {true, false};
}

void EssServer::run_reset() {
    if (!logon_admin(limits_.reset)) {
        if (!shutdown_)
            ess_Report(EV_TEXT, {"Reset: the administrator could not be logged on; "
                                 "the service keeps its credentials"});
        return;
    }
    ess_Report(EV_DEBUG, {"About to register with router"});
    auto until = Clock::now() + limits_.reset;
    while (!register_with_router()) {
        if (Clock::now() >= until || !sleep_unless_shutdown(limits_.retry)) {
            if (!shutdown_)
                ess_Report(EV_TEXT, {"Reset: the router did not take the registration"});
            return;
        }
    }
    ess_Report(EV_DEBUG, {"Registered with router"});
}
