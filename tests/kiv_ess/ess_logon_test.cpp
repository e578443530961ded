// The startup service of a home started by kiv_setup against strangers and
// honest users, each played by a process of its own uid (forked, then setresuid)
// that speaks the service's protocol with this file's own client: a
// system user without an account and its router token, a decoy DBINFO,
// idle connections and guessed passwords, forged log text, an engine that
// nobody attaches, and the environment a user's command gets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/product.h"
#include "base/security.h"
#include "crfc/crfc.h"
#include "kiv_ess/ess_server.h"
#include "svc/essclient.h"
#include "systest.h"
#include "testkit.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testkit::read_file;
using testkit::write_file;

constexpr uid_t kStranger = 65534;  // nobody: a system user without an account
const char* kPassword = "pw of dev1";

using testkit::has;

// Runs body in a child as uid (its group likewise, no other groups); what
// it returns is the child's output on the pipe. The body must not use the
// test's assertions.
std::string as_user(uid_t uid, const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        std::string out;
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            out = "cannot become the user";
        else
            out = body();
        (void)!::write(fds[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status;
    ::waitpid(pid, &status, 0);
    return out;
}

// The service as any client finds it: through the router's look-up.
struct Where {
    std::string host;
    int port = 0;
};

// The tests' own client of the logon protocol.
class Client {
public:
    explicit Client(const Where& at) {
        addrinfo hints{}, *found = nullptr;
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_STREAM;
        if (::getaddrinfo(at.host.c_str(), std::to_string(at.port).c_str(), &hints, &found) != 0)
            return;
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(fd_, found->ai_addr, found->ai_addrlen) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
        ::freeaddrinfo(found);
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    // Still connected, as far as the bytes waiting tell.
    bool open() const {
        if (fd_ < 0) return false;
        char c;
        ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
    }
    bool send(const std::string& bytes) {
        return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(bytes.size());
    }
    bool login(const std::string& user, const std::string& password) {
        return send(std::string("KIV_ESS HEADER\0\1\0", 17) + user + '\0' + password + '\0');
    }
    bool command(const std::string& text) { return send(text + '\0'); }
    // The next 4-byte reply; -1 when the service closed, -2 after the limit.
    int reply(std::chrono::milliseconds limit = 30s) {
        unsigned char b[4];
        std::size_t have = 0;
        auto end = Clock::now() + limit;
        while (have < 4) {
            pollfd p{fd_, POLLIN, 0};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -2;
            ssize_t n = ::recv(fd_, b + have, 4 - have, 0);
            if (n <= 0) return -1;
            have += static_cast<std::size_t>(n);
        }
        return b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24;
    }
    // Everything until the service's side closes, or the limit.
    std::string rest(std::chrono::milliseconds limit = 30s) {
        std::string got;
        auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[1024];
            ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return got;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got + "<open>";
    }

private:
    int fd_ = -1;
};

int logon(const Where& at, const std::string& user, const std::string& password) {
    Client c(at);
    if (!c.ok() || !c.login(user, password)) return -3;
    return c.reply();
}

class Logon : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home_.ok());
        ASSERT_TRUE(home_.add_user("dev1", kPassword));
        // Found as a child finds it, so that this process never joins the
        // router itself and each child starts with a clean client.
        std::string found = as_user(::geteuid(), [&] {
            ::setenv("KIV_HOME", home_.path().c_str(), 1);
            auto at = res_FindEss(testkit::computer_name());
            return at ? at->host + " " + std::to_string(at->port) : std::string();
        });
        auto blank = found.find(' ');
        ASSERT_NE(blank, std::string::npos) << found;
        at_.host = found.substr(0, blank);
        at_.port = std::stoi(found.substr(blank + 1));
    }
    std::string events() const { return read_file(home_.file("log/kiv_ess_events.log")); }
    void set_reg(const std::string& name, const std::string& value) {
        testkit::ScopedEnv home("KIV_HOME", home_.path().c_str());
        ASSERT_TRUE(
            Registry_Write("", HKEY_LOCAL_MACHINE, prod_GetRegistryKey(), name, REG_SZ, value));
    }
    // A database of the administrator, made by kivdb.
    std::string make_database(const std::string& name) { return home_.create_database(name); }

    systest::Home home_;
    Where at_;
};

// A token of the router proves a system user; without an account of that
// name it logs on as nobody at all.
TEST_F(Logon, ASystemUserWithoutAccountIsRefusedWithItsOwnToken) {
    std::string router;
    std::getline(std::ifstream(home_.file("etc/_router.adr")), router);
    ASSERT_FALSE(router.empty());
    auto try_token = [&](const std::string& name) {
        return as_user(kStranger, [&] {
            std::string token;
            crfc_init();
            if (!crfc_connect(router.c_str(), nullptr, nullptr) ||
                !crfc_call_by_name(router.c_str(), CrfcResult::string(&token), "router",
                                   "create_trusted_client_token",
                                   {CrfcArg::string(""), CrfcArg::string(name)}, 30) ||
                token.empty())
                return std::string("no token");
            return std::to_string(logon(at_, "nobody", token));
        });
    };
    // The router hands a token for another user to nobody.
    EXPECT_EQ(try_token("dev1"), "no token");
    EXPECT_EQ(try_token("nobody"), "7");
    EXPECT_TRUE(has(events(), "Could not logon nobody user.")) << events();
    // With an account of its name, the token is as good as the password...
    auto added = home_.setup({"adduser", "nobody"}, "pw of nobody\n");
    ASSERT_EQ(added.code, 0) << added.err;
    EXPECT_EQ(try_token("nobody"), "0");
    // ... until the administrator turns trusted clients off.
    set_reg("TrustedClients", "0");
    EXPECT_EQ(try_token("nobody"), "7");
    EXPECT_EQ(std::to_string(logon(at_, "nobody", "pw of nobody")), "0");
}

TEST_F(Logon, ADecoyDbinfoNeitherReachesAProtectedDatabaseNorMakesFilesOutsideIt) {
    std::string protected_db = make_database("protected");
    write_file(protected_db + "/db/DBLOCK", "");
    std::string decoy = home_.scratch() + "/decoy";
    std::filesystem::create_directories(decoy + "/db");
    write_file(decoy + "/db/DBINFO", "VERSION=" + prod_GetVersion(0) + "\nDBPATH=" + protected_db +
                                         "\nORHOST=" + testkit::computer_name() + "\n");
    // A database of the stranger's own, naming itself.
    std::string own = home_.scratch() + "/own";
    std::filesystem::create_directories(own + "/db");
    write_file(own + "/db/DBINFO", "VERSION=" + prod_GetVersion(0) + "\nDBPATH=" + own +
                                       "\nORHOST=" + testkit::computer_name() + "\n");
    for (const auto& d :
         {decoy, decoy + "/db", decoy + "/db/DBINFO", own, own + "/db", own + "/db/DBINFO"})
        ASSERT_EQ(::chown(d.c_str(), kStranger, kStranger), 0);
    std::string out = as_user(kStranger, [&] {
        std::string replies;
        for (const std::string& cmd :
             {"ValidateDBDir:" + decoy + "/db", "ValidateDBDir:" + own + "/db",
              "StartEngine:kiv_eng_kst dev1 " + decoy + "/db a b",
              "StartEngine:kiv_eng_kst dev1 " + own + "/db a b"}) {
            Client c(at_);
            c.login("dev1", kPassword);
            replies += std::to_string(c.reply()) + " ";
            c.command(cmd);
            replies += std::to_string(c.reply()) + ";";
        }
        return replies;
    });
    EXPECT_EQ(out, "0 11;0 8;0 11;0 8;");
    EXPECT_FALSE(std::filesystem::exists(decoy + "/temp"));
    EXPECT_FALSE(std::filesystem::exists(own + "/temp"));
    // The database itself, when unlocked, is validated through the decoy.
    std::filesystem::remove(protected_db + "/db/DBLOCK");
    EXPECT_EQ(as_user(kStranger,
                      [&] {
                          Client c(at_);
                          c.login("dev1", kPassword);
                          int first = c.reply();
                          c.command("ValidateDBDir:" + decoy + "/db");
                          return std::to_string(first) + " " + std::to_string(c.reply());
                      }),
              "0 0");
}

// The engine opens the database the service validated, and no other: its
// own DBINFO's DBPATH must be that very directory.
TEST_F(Logon, AnEngineRefusesADatabaseOtherThanTheValidatedOne) {
    std::string db = make_database("one");
    std::string other = make_database("other");
    auto argv = ess_EngineArgv(home_.path(), db + "/db", "a", testkit::computer_name(), "b");
    auto r = home_.run(argv, {}, {"KIV_ESS_DBPATH=" + other + "/db", "KIV_ESS_USER=dev1"});
    EXPECT_NE(r.code, 0);
    EXPECT_TRUE(has(r.out + r.err, "Database " + db +
                                       "/db is not the one the startup service "
                                       "validated (" +
                                       other + "/db)"))
        << r.out << r.err;
    EXPECT_FALSE(has(r.out, "Engine listening at")) << r.out;
}

// 70 idle connections of a stranger, renewed as the service closes them,
// take its share of the service and no more; guessing slows down.
TEST_F(Logon, IdleConnectionsOfAStrangerLockNobodyOutAndGuessesSlowDown) {
    int stop[2];
    ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
    pid_t holder = ::fork();
    if (holder == 0) {
        ::close(stop[1]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(kStranger, kStranger, kStranger) != 0 ||
            ::setresuid(kStranger, kStranger, kStranger) != 0)
            ::_exit(1);
        std::vector<std::unique_ptr<Client>> idle(70);
        for (;;) {
            // Renew those the service closed (or refused).
            for (auto& c : idle)
                if (!c || !c->open()) c = std::make_unique<Client>(at_);
            pollfd p{stop[0], POLLIN, 0};
            if (::poll(&p, 1, 50) != 0) ::_exit(0);
        }
    }
    ::close(stop[0]);
    std::this_thread::sleep_for(2s);  // the stranger's connections are in place
    auto best = std::chrono::milliseconds::max();
    for (int i = 0; i < 3; ++i) {
        auto t0 = Clock::now();
        std::string r =
            as_user(1000, [&] { return std::to_string(logon(at_, "dev1", kPassword)); });
        EXPECT_EQ(r, "0");
        best = std::min(best,
                        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0));
    }
    EXPECT_LT(best.count(), 1000);
    ::close(stop[1]);
    int status;
    ::waitpid(holder, &status, 0);

    // Six wrong guesses of one name wait 0, 0.25, 0.5, 1, 2 and 4 seconds.
    auto t0 = Clock::now();
    std::string guesses = as_user(kStranger, [&] {
        std::string r;
        for (int i = 0; i < 6; ++i)
            r += std::to_string(logon(at_, "dev1", "guess" + std::to_string(i)));
        return r;
    });
    EXPECT_EQ(guesses, "777777");
    EXPECT_GE(Clock::now() - t0, 7s);
}

TEST_F(Logon, ForgedLogTextStaysOnOneBoundedLine) {
    std::string forged =
        "2030-01-01 00:00:00 Information 0x00000002 kiv_Ess: Ess service has started";
    auto before = std::filesystem::file_size(home_.file("log/kiv_ess_events.log"));
    std::string out = as_user(kStranger, [&] {
        std::string r;
        r += std::to_string(logon(at_, "eve\r\n" + forged, "x"));
        r += std::to_string(logon(at_, std::string(65000, 'n'), "x"));
        return r;
    });
    EXPECT_EQ(out, "77");
    std::string log = events();
    for (std::size_t at = 0; (at = log.find('\n', at)) != std::string::npos; ++at)
        EXPECT_FALSE(log.compare(at + 1, forged.size(), forged) == 0) << log;
    EXPECT_TRUE(has(log, "Could not logon eve\\r\\n2030-01-01")) << log;
    EXPECT_LT(std::filesystem::file_size(home_.file("log/kiv_ess_events.log")) - before, 4096u);
}

TEST_F(Logon, AnEngineThatNobodyAttachesEnds) {
    set_reg("EngineAttachTimeout", "3");
    std::string db = make_database("lonely");
    auto t0 = Clock::now();
    std::string out = as_user(kStranger, [&] {
        Client c(at_);
        c.login("dev1", kPassword);
        std::string r = std::to_string(c.reply()) + " ";
        c.command("StartEngine:kiv_eng_kst dev1 " + db + "/db a b");
        r += std::to_string(c.reply()) + "\n";
        // The engine's output follows until it ends, which closes the connection.
        return r + c.rest(60s);
    });
    EXPECT_TRUE(out.starts_with("0 0\n")) << out;
    EXPECT_TRUE(has(out, "Engine listening at ")) << out;
    EXPECT_TRUE(has(out, "no client attached within 3 seconds")) << out;
    EXPECT_FALSE(has(out, "<open>")) << out;
    EXPECT_LT(Clock::now() - t0, 50s);
}

TEST_F(Logon, AUsersCommandGetsTheUsersOwnEnvironment) {
    auto added = home_.setup({"adduser", "nobody"}, "pw of nobody\n");
    ASSERT_EQ(added.code, 0) << added.err;
    std::filesystem::remove_all("/tmp/kiv-65534");
    std::string out = as_user(kStranger, [&] {
        Client c(at_);
        c.login("nobody", "pw of nobody");
        std::string r = std::to_string(c.reply()) + " ";
        c.command("SetEnv:GREETING=hi there");
        r += std::to_string(c.reply()) + " ";
        c.command("StartCMD:/usr/bin/env");
        r += std::to_string(c.reply()) + "\n";
        return r + c.rest(30s);
    });
    ASSERT_TRUE(out.starts_with("0 0 0\n")) << out;
    std::vector<std::string> want = {
        "GREETING=hi there\n",
        "HOME=/nonexistent\n",
        "USER=nobody\n",
        "LOGNAME=nobody\n",
        "SHELL=/usr/sbin/nologin\n",
        "TMPDIR=/tmp/kiv-65534\n",
        "PATH=" + home_.path() + "/bin:/usr/local/bin:/usr/bin:/bin\n"};
    for (const auto& line : want) EXPECT_TRUE(has(out, line)) << line << out;
    // Nothing of the service's own environment (the fixture's TMPDIR and HOME).
    std::string fixture = std::filesystem::path(home_.scratch()).parent_path().string();
    EXPECT_FALSE(has(out, "=" + fixture + "/tmp")) << out;
    EXPECT_FALSE(has(out, "=" + fixture + "/user")) << out;
    struct stat st;
    ASSERT_EQ(::lstat("/tmp/kiv-65534", &st), 0);
    EXPECT_EQ(st.st_uid, kStranger);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::filesystem::remove_all("/tmp/kiv-65534");
}

}  // namespace
