// Whole startup services in private homes: kiv_ess in console mode beside
// the home's router, reached through the router as a client finds it, with
// stand-in engines and commands of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/product.h"
#include "base/security.h"
#include "crfc/router.h"
#include "kiv_ess/ess.h"
#include "platform/host.h"
#include "svc/essclient.h"
#include "systest.h"
#include "testkit.h"

namespace {

using namespace std::chrono_literals;
using systest::Home;
using systest::HomeOptions;
using testkit::read_file;
using testkit::write_file;

std::string computer() {
    return host_computer_name().value_or("localhost");
}

bool is_root() {
    return ::geteuid() == 0;
}

// The account the tests log on with: a system user the service can become
// (nobody, when the tests run as the superuser), or one it cannot.
std::string test_user() {
    return is_root() ? "nobody" : "kiv_ess_tester";
}
const char* kPassword = "Correct-Horse-7";

template <typename Cond>
bool eventually(Cond cond, std::chrono::seconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// Writes a value of the home's product key.
void set_reg(const std::string& name, const std::string& text) {
    ASSERT_TRUE(Registry_Write("", HKEY_LOCAL_MACHINE, prod_GetRegistryKey(), name, REG_SZ, text));
}

// A started home with the test account. Its startup service is the one
// kiv_setup started, unless the test asks for registry values or another
// service name: then that one is replaced by a kiv_ess of the test's own,
// running in console mode until the end of the scope.
class EssHome {
public:
    explicit EssHome(const std::vector<std::pair<std::string, std::string>>& reg = {},
                     const std::string& service = "")
        : home_(HomeOptions{true, false, true}), home_env_("KIV_HOME", home_.path().c_str()) {
        if (!home_.ok()) return;
        home_.add_user(test_user(), kPassword);
        if (reg.empty() && service.empty()) return;
        stop_setup_service();
        for (const auto& [name, value] : reg) set_reg(name, value);
        start(service.empty() ? "kiv_Ess" : service);
    }

    void stop_setup_service() {
        long pid = 0;
        std::ifstream(home_.file("var/kiv_ess.pid")) >> pid;
        ASSERT_GT(pid, 1);
        ::kill(static_cast<pid_t>(pid), SIGTERM);
        EXPECT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }));
        // Its registration goes with its connection to the router.
        EXPECT_TRUE(eventually([&] { return !res_FindEss(computer()); }));
    }
    ~EssHome() { stop(); }

    void start(const std::string& service) {
        std::string out = home_.scratch() + "/ess.out";
        std::vector<std::string> env = home_.env();
        pid_ = ::fork();
        if (pid_ == 0) {
            std::vector<char*> argv{const_cast<char*>("kiv_ess"), const_cast<char*>("-debug"),
                                    const_cast<char*>(service.c_str()), nullptr};
            std::vector<char*> envp;
            for (auto& e : env) envp.push_back(e.data());
            envp.push_back(nullptr);
            int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            std::string prog = home_.file("bin/kiv_ess");
            ::execve(prog.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
    }
    // Stops the service as the supervisor does; its exit status.
    int stop() {
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    // Our own service runs; the one kiv_setup started is taken to.
    bool running() {
        int status;
        return pid_ < 0 || ::waitpid(pid_, &status, WNOHANG) == 0;
    }

    const Home& home() const { return home_; }
    std::string events() const { return read_file(ess_EventLogPath(home_.path())); }
    // Where the client finds the service, once it registered.
    std::optional<EssLocation> where() {
        std::optional<EssLocation> at;
        eventually([&] { return (at = res_FindEss(computer())).has_value() || !running(); });
        return at;
    }

private:
    Home home_;
    testkit::ScopedEnv home_env_;
    pid_t pid_ = -1;
};

// A raw connection to the service.
struct Conn {
    int fd = -1;
    explicit Conn(const EssLocation& at) {
        addrinfo hints{}, *found = nullptr;
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        if (::getaddrinfo(at.host.c_str(), std::to_string(at.port).c_str(), &hints, &found) != 0)
            return;
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, found->ai_addr, found->ai_addrlen) != 0) {
            ::close(fd);
            fd = -1;
        }
        ::freeaddrinfo(found);
    }
    ~Conn() {
        if (fd >= 0) ::close(fd);
    }
    void send(const std::string& bytes) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(bytes.size()));
    }
    void command(const std::string& text) { send(text + '\0'); }
    // Everything until the service closes its end, or until the limit.
    std::string read_all(std::chrono::seconds limit = 30s) {
        std::string got;
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) {
                char buf[512];
                ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) return got;
                got.append(buf, static_cast<std::size_t>(n));
            }
            if (std::chrono::steady_clock::now() > end) return got + "<still open>";
        }
    }
    // The next 4-byte reply, or -1 when the service closed the connection.
    int reply() {
        unsigned char b[4];
        std::size_t have = 0;
        while (have < 4) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 30000) <= 0) return -2;
            ssize_t n = ::recv(fd, b + have, 4 - have, 0);
            if (n <= 0) return -1;
            have += static_cast<std::size_t>(n);
        }
        return b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24;
    }
};

// A database directory; its DBINFO names the database itself unless the
// text names another.
std::string make_dbdir(const Home& home, const std::string& name, std::string dbinfo) {
    std::string dir = home.scratch() + "/" + name + "/db";
    std::filesystem::create_directories(dir);
    if (dbinfo.find("DBPATH=") == std::string::npos)
        dbinfo += "DBPATH=" + home.scratch() + "/" + name + "\n";
    write_file(dir + "/DBINFO", dbinfo);
    return dir;
}

TEST(EssService, LogonChecksTheAccountFile) {
    EssHome ess;
    ASSERT_TRUE(ess.home().ok());
    auto at = ess.where();
    ASSERT_TRUE(at) << read_file(ess.home().scratch() + "/ess.out") << ess.events();
    // This machine is also "localhost".
    auto local = res_FindEss("localhost");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->port, at->port);
    int sock = -1;
    EXPECT_EQ(res_EssConnect(*at, test_user(), kPassword, &sock), RES_STATUS_OK);
    ASSERT_GE(sock, 0);
    ::close(sock);
    EXPECT_EQ(res_EssConnect(*at, test_user(), "wrong", nullptr), RES_STATUS_LOGON);
    EXPECT_EQ(res_EssConnect(*at, "no_such_account", kPassword, nullptr), RES_STATUS_LOGON);
    // A long password is a token only when a checker says so; there is none here.
    EXPECT_EQ(res_EssConnect(*at, test_user(), "TrustedClient:0123456789abcdef", nullptr),
              RES_STATUS_LOGON);
    EXPECT_NE(ess.events().find("Could not logon no_such_account user."), std::string::npos);
}

TEST(EssService, ForeignClientsGetNoAnswerAndCommandsTheirOwnReplies) {
    EssHome ess;
    ASSERT_TRUE(ess.home().ok());
    auto at = ess.where();
    ASSERT_TRUE(at);
    {
        Conn c(*at);
        c.send("GET / HTTP/1.0\r\n\r\n");
        EXPECT_EQ(c.read_all(), "");
    }
    {
        Conn c(*at);
        c.send(std::string("KIV_ESS HEADER\0\3\0", 17));
        EXPECT_EQ(c.read_all(), "");
        EXPECT_TRUE(eventually([&] {
            return ess.events().find("unsupported version of RES protocol") != std::string::npos;
        }));
    }
    std::string dir = make_dbdir(ess.home(), "one", "VERSION=" + prod_GetVersion(0) + "\n");
    // The header alone arrives in two pieces; the answer still comes.
    Conn c(*at);
    std::string login = res_LoginRecord(test_user(), kPassword);
    c.send(login.substr(0, 5));
    c.send(login.substr(5));
    EXPECT_EQ(c.reply(), 0);
    // An unknown command gets no reply; the ones around it do.
    c.command("ValidateDBDir:" + dir);
    c.command("Nonsense:x");
    c.command("SetEnv:A=1");
    EXPECT_EQ(c.reply(), 0);
    EXPECT_EQ(c.reply(), 0);
    EXPECT_TRUE(
        eventually([&] { return ess.events().find("Invalid Command") != std::string::npos; }));
}

TEST(EssService, DatabaseDirectoriesAreValidatedLockedAndVersioned) {
    EssHome ess;
    ASSERT_TRUE(ess.home().ok());
    ASSERT_TRUE(ess.where());
    const Home& home = ess.home();
    std::string release = prod_GetVersion(0);
    std::string upper = release;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
    std::string good = make_dbdir(home, "good", "VERSION=" + upper + "\r\n");
    std::string locked = make_dbdir(home, "locked", "VERSION=" + release + "\n");
    write_file(locked + "/DBLOCK", "");
    std::string old = make_dbdir(home, "old", "VERSION=0.1\n");
    std::string none = make_dbdir(home, "none", "DBPATH=/x\n");
    struct Case {
        std::string path;
        int want;
    } cases[] = {
        {home.scratch() + "/good", RES_STATUS_OK},  // "/db" is appended by the client
        {good, RES_STATUS_OK},
        {locked, RES_STATUS_LOCKED},
        {old, RES_STATUS_VERSION},
        {none, RES_STATUS_BAD_DBDIR},
        {home.scratch() + "/missing", RES_STATUS_BAD_DBDIR},
    };
    for (const auto& c : cases) {
        std::string pw = kPassword;
        EXPECT_EQ(res_ValidateDBDir(RES_MODE_AUTO, computer(), test_user(), &pw, c.path, ""),
                  c.want)
            << c.path;
    }
    EXPECT_NE(ess.events().find("Database have version 0.1"), std::string::npos);
}

// A stand-in engine: prints its words and what of the environment matters.
void install_stand_in_engine(const Home& home) {
    std::string path = home.file("bin/util/kiv_eng_kst");
    std::filesystem::remove(path);
    write_file(path,
               "#!/bin/sh\n"
               "echo \"args: $*\"\n"
               "echo \"user=$KIV_ESS_USER preload=${LD_PRELOAD-unset} trace=${KIV_TRACE-unset}\"\n"
               "echo \"path=$PATH\"\n"
               "echo \"uid=$(id -u)\"\n");
    std::filesystem::permissions(path, std::filesystem::perms(0755));
}

TEST(EssService, EnginesRunAsTheAdministratorWithOnlyAllowedSettings) {
    EssHome ess;
    ASSERT_TRUE(ess.home().ok());
    ASSERT_TRUE(ess.where());
    const Home& home = ess.home();
    install_stand_in_engine(home);
    std::string db = make_dbdir(home, "eng", "VERSION=1.0\nHOSTNAME=dbhost1\n");
    std::string pw = kPassword;
    std::vector<std::string> env{"LD_PRELOAD=/tmp/evil.so", "KIV_TRACE=rfc", "PATH=/evil",
                                 "KIV_ESS_USER=root", "KIV_HOME=/elsewhere"};
    testkit::CaptureFd out(1);
    int status = res_StartEngine(RES_MODE_AUTO, computer(), test_user(), &pw,
                                 "kiv_eng_kst " + test_user() + " " + db + " -l /tmp/x.a", env);
    std::string text = out.finish();
    ASSERT_EQ(status, RES_STATUS_OK) << text;
    EXPECT_NE(text.find("args: -d " + db + " -l " + home.path() + "/lib/eislib.a"),
              std::string::npos)
        << text;
    // The client's words stand behind the lone "-", the database host between them.
    EXPECT_NE(text.find(" - engine_startup wait -l dbhost1 /tmp/x.a\n"), std::string::npos) << text;
    EXPECT_NE(text.find("user=" + test_user() + " preload=unset trace=rfc\n"), std::string::npos)
        << text;
    EXPECT_NE(text.find("path=" + home.path() + "/bin:" + home.path() + "/kestrion/bin:"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("/evil"), std::string::npos) << text;
    auto admin = ess_AdminIdentity(home.path());
    ASSERT_TRUE(admin);
    EXPECT_NE(text.find("uid=" + std::to_string(admin->uid) + "\n"), std::string::npos) << text;
}

TEST(EssService, EngineStartsAreRefusedWithTheirReasons) {
    EssHome ess;
    ASSERT_TRUE(ess.home().ok());
    ASSERT_TRUE(ess.where());
    const Home& home = ess.home();
    install_stand_in_engine(home);
    std::string locked = make_dbdir(home, "locked", "VERSION=1.0\nORHOST=h\n");
    write_file(locked + "/DBLOCK", "");
    std::string nohost = make_dbdir(home, "nohost", "VERSION=1.0\n");
    struct Case {
        std::string line;
        int want;
    } cases[] = {
        {"kiv_eng_kst u " + locked + " a b", RES_STATUS_LOCKED},
        {"kiv_eng_kst u " + nohost + " a b", RES_STATUS_BAD_DBDIR},
        {"kiv_eng_kst u", RES_STATUS_BAD_DBDIR},
        {"kiv_eng_kst u " + locked + " \"a b", RES_STATUS_START_REFUSED},
        {"kiv_eng_kst u " + std::string(8001, 'x'), RES_STATUS_START_REFUSED},
    };
    for (const auto& c : cases) {
        std::string pw = kPassword;
        testkit::CaptureFd out(1);
        EXPECT_EQ(res_StartEngine(RES_MODE_AUTO, computer(), test_user(), &pw, c.line, {}), c.want)
            << c.line.substr(0, 80);
        EXPECT_EQ(out.finish(), "");
    }
    EXPECT_NE(ess.events().find("missing some critical information"), std::string::npos);
}

TEST(EssService, SengStartsAnEngineWithThePasswordFromItsInput) {
    EssHome ess;
    ASSERT_TRUE(ess.home().ok());
    ASSERT_TRUE(ess.where());
    install_stand_in_engine(ess.home());
    std::string db = make_dbdir(ess.home(), "s", "VERSION=1.0\nORHOST=orhost\n");
    auto r = ess.home().run({"bin/util/kiv_seng", computer(), test_user(), db, "first", "last"},
                            std::string(kPassword) + "\n");
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("engine_startup wait first orhost last\n"), std::string::npos) << r.out;
    r = ess.home().run({"bin/util/kiv_seng", computer(), test_user(), db, "first"}, "bad\n");
    EXPECT_EQ(r.code, RES_STATUS_LOGON) << r.out << r.err;
}

// Logs on and sends one start command; the connection for reading the rest.
std::unique_ptr<Conn> start(const EssLocation& at, const std::string& user, const std::string& pw,
                            const std::vector<std::string>& commands) {
    auto c = std::make_unique<Conn>(at);
    c->send(res_LoginRecord(user, pw));
    EXPECT_EQ(c->reply(), 0);
    for (const auto& cmd : commands) c->command(cmd);
    return c;
}

TEST(EssService, CommandsRunAsTheLoggedOnUserOrNotAtAll) {
    EssHome ess;
    ASSERT_TRUE(ess.home().ok());
    auto at = ess.where();
    ASSERT_TRUE(at);
    auto c =
        start(*at, test_user(), kPassword,
              {"SetEnv:GREETING=hi",
               "StartCMD:/bin/sh -c \"echo $GREETING $(id -un) $(id -ru) $KIV_ESS_USER; read x; "
               "echo got $x\""});
    EXPECT_EQ(c->reply(), 0);
    if (!is_root()) {
        // The service cannot become another user: refused, nothing runs.
        EXPECT_EQ(c->reply(), 1);
        EXPECT_EQ(c->read_all(), "");
        return;
    }
    ASSERT_EQ(c->reply(), 0);
    // The command reads its input from the connection.
    c->send("back\n");
    std::string out = c->read_all();
    passwd* pw = ::getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(out, "hi nobody " + std::to_string(pw->pw_uid) + " nobody\ngot back\n");
}

TEST(EssService, WebClientSessionsGetTheirDirectoryAndThePasswordOnlyInTheirEnvironment) {
    EssHome ess(std::vector<std::pair<std::string, std::string>>{{"DebugLevel", "1"}});
    ASSERT_TRUE(ess.home().ok());
    auto at = ess.where();
    ASSERT_TRUE(at);
    std::string dir = ess.home().file("log/web_sessions/" + test_user());
    std::filesystem::create_directories(dir);
    write_file(dir + "/kiv.ini", "stale\n");
    // The client shows its words and the password it was given.
    auto c = start(*at, test_user(), kPassword,
                   {"SetEnv:SECRET_SETTING=" + std::string(kPassword) + "x",
                    "StartWebClient:/bin/sh -c \"echo $KIV_PASSWORD: $*\" client"});
    EXPECT_EQ(c->reply(), 0);
    if (!is_root()) {
        EXPECT_EQ(c->reply(), 1);
        return;
    }
    ASSERT_EQ(c->reply(), 0);
    EXPECT_EQ(c->read_all(), std::string(kPassword) + ": -f " + dir + "/kiv.ini -home " + dir +
                                 " -n " + test_user() + " -level 1 -web\n");
    EXPECT_FALSE(std::filesystem::exists(dir + "/kiv.ini"));
    std::string events = ess.events();
    EXPECT_NE(events.find(" -level 1 -web"), std::string::npos) << events;
    EXPECT_EQ(events.find(kPassword), std::string::npos) << events;
}

TEST(EssService, ATokenLogsOnOnlyAsItsUserAndMayStartNoUserCommand) {
    EssHome ess;
    ASSERT_TRUE(ess.home().ok());
    auto at = ess.where();
    ASSERT_TRUE(at);
    // A checker of the test's own accepts one token, and only for the user
    // it names, as the real checker does with the user it is told (the
    // token is followed by the window's length, 00006).
    std::string java = ess.home().file("jre/bin/java");
    std::filesystem::create_directories(ess.home().file("jre/bin"));
    // The home links its runtime to the system's: replace the link, never
    // write through it.
    std::filesystem::remove(java);
    write_file(
        java,
        "#!/bin/sh\n"
        "input=$(head -c 80)\n"
        "[ -n \"$KIV_TOKEN_USER\" ] || exit 1\n"
        "case \"$input\" in *0123456789-valid-token-for-${KIV_TOKEN_USER}00006*) exit 0;; esac\n"
        "exit 1\n");
    std::filesystem::permissions(java, std::filesystem::perms(0755));
    auto other = ess.home().setup({"adduser", "someone"}, "pw of someone\n");
    ASSERT_EQ(other.code, 0) << other.err;
    const std::string token = "0123456789-valid-token-for-" + test_user();
    EXPECT_EQ(
        res_EssConnect(*at, test_user(), "0123456789-other-token-for-" + test_user(), nullptr),
        RES_STATUS_LOGON);
    // The token logs on as the user it was issued to, and as nobody else;
    // and only an account logs on at all.
    EXPECT_EQ(res_EssConnect(*at, "someone", token, nullptr), RES_STATUS_LOGON);
    EXPECT_EQ(res_EssConnect(*at, "anyone", "0123456789-valid-token-for-anyone", nullptr),
              RES_STATUS_LOGON);
    auto c = start(*at, test_user(), token, {"StartCMD:/bin/echo hi"});
    EXPECT_EQ(c->reply(), 1);
    EXPECT_EQ(c->read_all(), "");
}

TEST(EssService, AtADebugLevelNoPasswordReachesTheLog) {
    EssHome ess(std::vector<std::pair<std::string, std::string>>{{"DebugLevel", "1"}});
    ASSERT_TRUE(ess.home().ok());
    auto at = ess.where();
    ASSERT_TRUE(at);
    auto c = start(*at, test_user(), kPassword,
                   {"StartCMD:/bin/echo -pw " + std::string(kPassword) + " done"});
    EXPECT_EQ(c->reply(), is_root() ? 0 : 1);
    c->read_all();
    EXPECT_EQ(res_EssConnect(*at, test_user(), std::string(kPassword) + "x", nullptr),
              RES_STATUS_LOGON);
    std::string events = ess.events();
    EXPECT_TRUE(events.find("-pw ****") != std::string::npos) << events;
    EXPECT_EQ(events.find(kPassword), std::string::npos) << events;
}

// A reset waits for the administrator's records beside the logons: with
// the user domains gone it never completes, and nobody waits for it.
TEST(EssService, AResetThatCannotCompleteHoldsUpNoLogon) {
    EssHome ess;
    ASSERT_TRUE(ess.home().ok());
    auto at = ess.where();
    ASSERT_TRUE(at);
    ASSERT_TRUE(posts_del_message("user_domains_info", 1));
    auto c = start(*at, test_user(), kPassword, {"Reset:"});
    EXPECT_EQ(c->reply(), 0);
    EXPECT_EQ(c->read_all(), "");
    for (int i = 0; i < 3; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(res_EssConnect(*at, test_user(), kPassword, nullptr), RES_STATUS_OK);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    }
    EXPECT_TRUE(
        eventually([&] { return ess.events().find("Resetting ESS.") != std::string::npos; }));
}

TEST(EssService, AServiceNameWithoutRoleOrADuplicateDoesNothing) {
    EssHome ess({}, "kivess");
    ASSERT_TRUE(ess.home().ok());
    EXPECT_TRUE(eventually([&] { return !ess.running(); }, 30s));
    EXPECT_NE(ess.events().find("Invalid Service Name kivess"), std::string::npos);
}

}  // namespace

namespace {

TEST(EssDaemonRoles, AConfiguredWebServerRunsLoggedAndStopsWithItsService) {
    EssHome ess({{"ServerCommand", "/bin/sh -c \"echo web up; exec sleep 600\""}}, "kiv_server");
    ASSERT_TRUE(ess.home().ok());
    std::string log = ess.home().file("log/server.log");
    ASSERT_TRUE(eventually([&] { return read_file(log).find("web up\r\n") != std::string::npos; }))
        << ess.events();
    EXPECT_TRUE(ess.running());
    // The service ends its daemon's whole process group and then itself.
    EXPECT_EQ(ess.stop(), 0);
    auto sleeping = [&] {
        for (pid_t pid : ess.home().processes())
            if (read_file("/proc/" + std::to_string(pid) + "/cmdline").starts_with("sleep"))
                return true;
        return false;
    };
    EXPECT_TRUE(eventually([&] { return !sleeping(); }, 20s));
    EXPECT_NE(ess.events().find("server service has started"), std::string::npos);
}

// An interpreter daemon registers with the router, so that its service
// finds it there by its own process id and asks it to stop: no signal is
// needed.
TEST(EssDaemonRoles, TheObjectRegistrarIsStoppedPolitelyThroughTheRouter) {
    EssHome ess;
    ASSERT_TRUE(ess.home().ok());
    // One service of a name per home: the setup's registrar makes room.
    long pid = 0;
    std::ifstream(ess.home().file("var/kiv_objreg.pid")) >> pid;
    ASSERT_GT(pid, 1);
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    ASSERT_TRUE(eventually([&] { return ::kill(static_cast<pid_t>(pid), 0) != 0; }));
    set_reg("DebugLevel", "1");  // the steps of the stop are debug events
    ess.start("kiv_objreg");
    // The log is shared with the home's own registrar: ours is the second.
    std::string log =
        ess.home().file("log/kiv_objreg_" + host_computer_name().value_or("localhost") + ".log");
    auto count = [](const std::string& text, const std::string& piece) {
        int n = 0;
        for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
            ++n;
        return n;
    };
    ASSERT_TRUE(eventually([&] {
        return count(read_file(log), "registered with the router") >= 2;
    })) << read_file(log)
        << ess.events();
    EXPECT_EQ(ess.stop(), 0);
    const std::string events = ess.events();
    EXPECT_NE(events.find("objreg daemon stopped"), std::string::npos) << events;
    EXPECT_EQ(events.find("Forcing termination of daemon"), std::string::npos) << events;
}

TEST(EssDaemonRoles, WithoutAConfiguredCommandTheJavaServersFailClearly) {
    EssHome ess({{"HelpSrvPort", "8090"}}, "kiv_helpsrv");
    ASSERT_TRUE(ess.home().ok());
    EXPECT_TRUE(eventually([&] { return !ess.running(); }, 30s));
    std::string events = ess.events();
    EXPECT_NE(events.find("needs the registry value HelpSrvCommand"), std::string::npos) << events;
    EXPECT_NE(events.find("helpsrv daemon couldn't be started"), std::string::npos) << events;
}

// A client that connects and says nothing neither holds up the others nor
// keeps its socket past the login time-out.
TEST(EssService, AnIdleConnectionLocksNobodyOutAndIsClosed) {
    EssHome ess;
    ASSERT_TRUE(ess.home().ok());
    auto at = ess.where();
    ASSERT_TRUE(at);
    Conn idle(*at);
    ASSERT_GE(idle.fd, 0);
    EXPECT_EQ(res_EssConnect(*at, test_user(), kPassword, nullptr), RES_STATUS_OK);
    EXPECT_EQ(idle.read_all(60s), "");
}

TEST(EssService, AnOverlongLoginIsCutOff) {
    EssHome ess;
    ASSERT_TRUE(ess.home().ok());
    auto at = ess.where();
    ASSERT_TRUE(at);
    Conn c(*at);
    c.send(std::string("KIV_ESS HEADER\0\1\0", 17) + std::string(70 * 1024, 'u'));
    EXPECT_EQ(c.read_all(), "");
}

}  // namespace
