// The command-line client kiv: its words (a table), the relay of commands to
// a scripted session, and the start of a session through a stand-in host.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "client/kiv_words.h"
#include "kiv/kiv_message.h"
#include "testkit.h"

extern char** environ;

namespace {

using testkit::read_file;

using testkit::has;

std::string join(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& w : words) text += (text.empty() ? "" : " ") + w;
    return text;
}

struct Ran {
    int code = -1;
    std::string out, err;
};

// Runs a program in a session of its own (so without a terminal) with our
// environment and the extra entries, which replace ours or, as "NAME", unset
// them; input is its standard input, unless stdin_path names another file
// to read it from.
Ran run(const testkit::TempDir& dir, const std::vector<std::string>& argv,
        const std::vector<std::string>& extra = {}, const std::string& input = {},
        const std::string& stdin_path = {}) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& x : extra) replaced |= x.substr(0, x.find('=')) == name;
        if (!replaced) env.push_back(entry);
    }
    for (const auto& x : extra)
        if (x.find('=') != std::string::npos) env.push_back(x);
    const std::string in = dir.sub("run.in"), out = dir.sub("run.out"), err = dir.sub("run.err");
    testkit::write_file(in, input);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int i = open(stdin_path.empty() ? in.c_str() : stdin_path.c_str(), O_RDONLY);
        int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (i < 0 || o < 0 || e < 0 || dup2(i, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0)
            _exit(126);
        close(i);
        close(o);
        close(e);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    Ran r;
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        r.code = WEXITSTATUS(status);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
}

// ---- words ----------------------------------------------------------------------------

TEST(KivWords, CommandsAndTheirWordCounts) {
    struct Case {
        std::vector<std::string> words;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {{}, "usage: kiv COMMAND"},
        {{"frob"}, "unknown command 'frob'"},
        {{"create"}, "usage: kiv create OBJ"},
        {{"create", "a", "b"}, "usage: kiv create OBJ"},
        {{"create", "a:1:ascii:kiv"}, nullptr},
        {{"derive", "a"}, "usage: kiv derive OBJ VERSION"},
        {{"list"}, nullptr},
        {{"list", "a*"}, nullptr},
        {{"list", "a", "b"}, "usage: kiv list [PATTERN]"},
        {{"get", "a"}, nullptr},
        {{"get", "a", "status"}, nullptr},
        {{"get", "a", "b", "c"}, "usage: kiv get OBJ [ATTR]"},
        {{"set", "a", "b"}, "usage: kiv set OBJ ATTR VALUE"},
        {{"set", "a", "b", "-"}, nullptr},
        {{"relate", "a", "uses"}, "usage: kiv relate FROM NAME TO"},
        {{"bind", "p", "a"}, nullptr},
        {{"bind", "p", "a", "dir"}, nullptr},
        {{"bind", "p", "a", "dir", "x"}, "usage: kiv bind PROJECT OBJ [PARENT]"},
        {{"members"}, "usage: kiv members PROJECT"},
        {{"stop", "now"}, "usage: kiv stop"},
        {{"help", "me"}, "usage: kiv help"},
        {{"message", "-d", "?db"}, "usage: kiv message"},
    };
    for (const auto& c : cases) {
        std::string error;
        auto command = kiv_check_words(c.words, &error);
        std::string shown = c.words.empty() ? "(none)" : c.words[0];
        if (c.error) {
            EXPECT_FALSE(command) << shown;
            EXPECT_TRUE(has(error, c.error)) << shown << ": " << error;
        } else {
            EXPECT_TRUE(command) << shown << ": " << error;
        }
    }
    // The command list names every command.
    for (const auto& c : kiv_commands())
        EXPECT_TRUE(has(kiv_help_text(), std::string(c.usage))) << c.name;
}

TEST(KivWords, StartOptionsGoToTheHostAndThePasswordNever) {
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> ci;  // the host's options
        const char* password;         // nullptr: none
        const char* error;            // nullptr: accepted
    } cases[] = {
        {{"-d", "/srv/p1", "-h", "db1", "-n", "ann", "-r", "dev", "-q", "/m"},
         {"-d", "/srv/p1", "-h", "db1", "-n", "ann", "-r", "dev", "-q", "-m"},
         nullptr,
         nullptr},
        // The words the receive tool passes, both forms.
        {{"/pw", "s e\"c", "/d", "/srv/p1", "/q", "/m", "/nogui"},
         {"-d", "/srv/p1", "-q", "-m"},
         "s e\"c",
         nullptr},
        {{"-deprecated", "/pw", "x", "/h", "db1", "/d", "/srv/p1", "/q", "/m", "/nogui", "/f",
          "/tmp/KIV1.INI"},
         {"-h", "db1", "-d", "/srv/p1", "-q", "-m", "-f", "/tmp/KIV1.INI"},
         "x",
         nullptr},
        // A value is the next word whatever it looks like.
        {{"-pw", "-d"}, {}, "-d", nullptr},
        {{"-d"}, {}, nullptr, "-d needs a value"},
        {{"-x"}, {}, nullptr, "no option -x"},
        {{"/srv/p1"}, {}, nullptr, "no word '/srv/p1'"},
        {{"-"}, {}, nullptr, "no word '-'"},
    };
    for (const auto& c : cases) {
        std::string error;
        auto start = kiv_read_start(c.words, &error);
        if (c.error) {
            EXPECT_FALSE(start);
            EXPECT_TRUE(has(error, c.error)) << error;
            continue;
        }
        ASSERT_TRUE(start) << error;
        EXPECT_EQ(start->ci_args, c.ci);
        EXPECT_EQ(start->database.has_value(), has(" " + join(c.ci), " -d /srv/p1"));
        EXPECT_EQ(start->password.has_value(), c.password != nullptr);
        if (c.password) {
            EXPECT_EQ(*start->password, c.password);
            EXPECT_EQ(c.words[start->password_word], c.password);
        }
    }
}

TEST(KivWords, MessageWords) {
    std::string error;
    auto m = kiv_read_message({"-d", "?proj1", "The proj1 database", "is locked."}, &error);
    ASSERT_TRUE(m) << error;
    EXPECT_EQ(m->database, "?proj1");
    EXPECT_EQ(m->text, "The proj1 database is locked.");
    EXPECT_FALSE(kiv_read_message({"-d", "?", "text"}, &error));
    EXPECT_FALSE(kiv_read_message({"-x", "?db", "text"}, &error));

    // The name a database goes by: as the tools give it, or from its path.
    const std::pair<const char*, const char*> names[] = {
        {"?proj1", "proj1"},      {"/srv/proj1", "proj1"}, {"/srv/proj1/db", "proj1"},
        {"/srv/proj1/", "proj1"}, {"proj1", "proj1"},      {"?", nullptr},
        {"/", nullptr},
    };
    for (auto [given, name] : names) {
        auto got = kiv_database_name(given);
        EXPECT_EQ(got.has_value(), name != nullptr) << given;
        if (got && name) {
            EXPECT_EQ(*got, name) << given;
        }
    }
}

// ---- the relay ------------------------------------------------------------------------

// The scripted session (peer/ciserver.tq) on loopback; ended by the test's
// "stop" or at the end of the scope.
class Session {
public:
    explicit Session(const testkit::TempDir& dir) : addr_file_(dir.sub("peer.addr")) {
        const std::string object = dir.sub("ciserver.tqo");
        auto c = run(dir, {KIV_TQC, "-o", object, KIV_CISERVER_SOURCE});
        EXPECT_EQ(c.code, 0) << c.err;
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            execl(KIV_TQI, KIV_TQI, "-l", object.c_str(), "ciserver", "main", addr_file_.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // The address file is written whole once the session listens.
        for (int i = 0; i < 1000 && addr_.empty(); ++i) {
            std::string text = read_file(addr_file_);
            if (!text.empty() && text.back() == '\n') addr_ = text.substr(0, text.size() - 1);
            if (addr_.empty()) usleep(10000);
        }
    }
    ~Session() {
        if (pid_ > 0 && !ended_) kill(pid_, SIGTERM);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    const std::string& addr() const { return addr_; }
    // Reaps the session; its exit code.
    int wait_end() {
        int status = 0;
        waitpid(pid_, &status, 0);
        ended_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    std::string addr_file_;
    std::string addr_;
    pid_t pid_ = -1;
    bool ended_ = false;
};

TEST(KivRelay, WordsGoToTheSessionAndItsAnswerComesBack) {
    testkit::TempDir dir;
    Session session(dir);
    ASSERT_FALSE(session.addr().empty());
    const std::string at = "KIV_ADDR=" + session.addr();

    // The words arrive as they were given, blanks and colons included.
    auto r = run(dir, {KIV_PROGRAM, "bind", "web:2", "a b:1:ascii:kiv"}, {at});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "bind|web:2|a b:1:ascii:kiv\n");
    EXPECT_EQ(r.err, "note\n");

    // A refusal: exit 1, each line on its stream.
    r = run(dir, {KIV_PROGRAM, "delete", "a"}, {at});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "before\nafter\n");
    EXPECT_EQ(r.err, "refused a\n");

    // "-" reads the value from standard input, byte for byte.
    const std::string value = "two\nlines\r\n\ttab \"quoted\" \\ \xff\xfe end";
    r = run(dir, {KIV_PROGRAM, "set", "a", "doc", "-"}, {at}, value);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, value + "\n");
    // A zero byte cannot be stored: nothing is sent.
    r = run(dir, {KIV_PROGRAM, "set", "a", "doc", "-"}, {at}, std::string("a\0b", 3));
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r.err, "zero byte")) << r.err;
    // Nor can an input that cannot be read (here a directory): it is no
    // empty value.
    r = run(dir, {KIV_PROGRAM, "set", "a", "doc", "-"}, {at}, {}, dir.path());
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r.err, "cannot read the value from standard input")) << r.err;

    // Without KIV_ADDR the session file names the session.
    std::filesystem::create_directories(dir.sub("home/.kiv"));
    testkit::write_file(dir.sub("home/.kiv/session"), session.addr() + "\n");
    r = run(dir, {KIV_PROGRAM, "list"}, {"KIV_ADDR", "HOME=" + dir.sub("home")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "list\n");

    // stop returns once the session has ended.
    r = run(dir, {KIV_PROGRAM, "stop"}, {at});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(session.wait_end(), 0);

    // Now nobody answers there.
    r = run(dir, {KIV_PROGRAM, "get", "a"}, {at});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "kiv: no session (run kiv start)\n");
}

// A listener of another system user on the address's port, as a session
// port that a stranger took over would be: it counts the bytes it is sent.
class StrangersPort {
public:
    StrangersPort() {
        int ports[2], counts[2];
        if (pipe(ports) != 0 || pipe(counts) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ports[0]);
            close(counts[0]);
            constexpr uid_t kStranger = 65534;
            int l = -1;
            if (setgroups(0, nullptr) == 0 && setresgid(kStranger, kStranger, kStranger) == 0 &&
                setresuid(kStranger, kStranger, kStranger) == 0)
                l = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in sa{};
            sa.sin_family = AF_INET;
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            socklen_t len = sizeof sa;
            int port = 0;
            if (l >= 0 && bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                listen(l, 4) == 0 && getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
                port = ntohs(sa.sin_port);
            (void)!write(ports[1], &port, sizeof port);
            long total = 0;
            pollfd p{l, POLLIN, 0};
            if (port != 0 && poll(&p, 1, 20000) == 1) {
                // Read until the client ends the connection, or for a few
                // seconds past what came last: a client that sent what it
                // should not waits for an answer that never comes.
                int c = accept(l, nullptr, nullptr);
                pollfd in{c, POLLIN, 0};
                char buf[4096];
                ssize_t n = 0;
                while (c >= 0 && poll(&in, 1, 3000) == 1 && (n = read(c, buf, sizeof buf)) > 0)
                    total += n;
                if (c >= 0) close(c);
            }
            (void)!write(counts[1], &total, sizeof total);
            _exit(0);
        }
        close(ports[1]);
        close(counts[1]);
        count_fd_ = counts[0];
        if (read(ports[0], &port_, sizeof port_) != sizeof port_) port_ = 0;
        close(ports[0]);
    }
    ~StrangersPort() {
        if (count_fd_ >= 0) close(count_fd_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    // What the stranger was sent, once its connection ended.
    long bytes_sent() {
        long total = -1;
        if (read(count_fd_, &total, sizeof total) != sizeof total) total = -1;
        return total;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    int count_fd_ = -1;
};

TEST(KivRelay, ASessionPortOfAnotherUserIsSentNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    testkit::TempDir dir;
    StrangersPort stranger;
    ASSERT_NE(stranger.port(), 0);
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    const std::string addr =
        std::string(host) + ":" + std::to_string(stranger.port()) + ":127.0.0.1";
    auto r = run(dir, {KIV_PROGRAM, "set", "a", "secret", "the value"}, {"KIV_ADDR=" + addr});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "kiv: no session (run kiv start)\n");
    EXPECT_EQ(stranger.bytes_sent(), 0);
}

TEST(KivRelay, WithoutASessionNothingRuns) {
    testkit::TempDir dir;
    auto r = run(dir, {KIV_PROGRAM, "create", "a"}, {"KIV_ADDR", "HOME=" + dir.path()});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "kiv: no session (run kiv start)\n");
    r = run(dir, {KIV_PROGRAM, "help"}, {"KIV_ADDR", "HOME=" + dir.path()});
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(has(r.out, "kiv members PROJECT")) << r.out;
    r = run(dir, {KIV_PROGRAM});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r.err, "kiv start -d DB")) << r.err;
    // A change package has no format here: dcm fails at once, saying why.
    r = run(dir, {KIV_PROGRAM, "dcm", "/receive", "/dbid", "none", "/dir", dir.path()});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r.err, "kiv: dcm: change packages are not supported")) << r.err;
}

// An announcement is one file of the home's announcements, whatever the
// name it is given.
TEST(KivMessage, AnAnnouncementIsAFileOfTheHomeAndNothingElse) {
    testkit::TempDir dir;
    std::filesystem::create_directories(dir.sub("home/var"));
    const std::string home = "KIV_HOME=" + dir.sub("home");
    auto r = run(dir, {KIV_PROGRAM, "message", "-d", "?proj1", "The proj1 database", "is locked."},
                 {home});
    EXPECT_EQ(r.code, 0) << r.err;
    std::string text = read_file(dir.sub("home/var/announcements/proj1"));
    EXPECT_TRUE(has(text, "\nThe proj1 database is locked.")) << text;
    auto mode = std::filesystem::status(dir.sub("home/var/announcements/proj1")).permissions();
    EXPECT_EQ(mode, std::filesystem::perms(0644));
    for (const char* name : {"?../escape", "?.hidden", "?a/b"}) {
        r = run(dir, {KIV_PROGRAM, "message", "-d", name, "text"}, {home});
        EXPECT_EQ(r.code, 1) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(dir.sub("home/var/escape")));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.sub("home/var/announcements")),
                            std::filesystem::directory_iterator()),
              1);
}

// ---- start ----------------------------------------------------------------------------

// A product home whose client host is the stand-in.
class FakeHome {
public:
    FakeHome() {
        std::filesystem::create_directories(dir_.sub("home/bin"));
        std::filesystem::create_directories(dir_.sub("user"));
        std::filesystem::copy_file(KIV_FAKE_CI, dir_.sub("home/bin/kiv_ci"));
    }
    const testkit::TempDir& dir() const { return dir_; }
    // Runs kiv start with the words and the stand-in in the mode.
    Ran start(const std::vector<std::string>& words, const char* mode,
              std::vector<std::string> extra = {}) const {
        std::vector<std::string> argv{KIV_PROGRAM, "start"};
        argv.insert(argv.end(), words.begin(), words.end());
        extra.push_back("KIV_HOME=" + dir_.sub("home"));
        extra.push_back("HOME=" + dir_.sub("user"));
        extra.push_back("KIV_FAKE_CI_RECORD=" + record());
        extra.push_back(std::string("KIV_FAKE_CI_MODE=") + mode);
        return run(dir_, argv, extra);
    }
    std::string record() const { return dir_.sub("record"); }
    std::string log() const { return dir_.sub("user/.kiv/kiv_ci.log"); }

private:
    testkit::TempDir dir_;
};

TEST(KivStart, TheHostGetsItsOptionsAndThePasswordOnlyInItsEnvironment) {
    FakeHome home;
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> extra;
        const char* password;  // what the host sees
    } cases[] = {
        {{"-d", "/srv/p1", "-n", "ann"}, {"KIV_PASSWORD=from env"}, "from env"},
        {{"/pw", "from words", "/d", "/srv/p1", "/q", "/m", "/nogui"},
         {"KIV_PASSWORD"},
         "from words"},
        // No password and no terminal: the host is left to say so.
        {{"-d", "/srv/p1"}, {"KIV_PASSWORD"}, "(unset)"},
    };
    for (const auto& c : cases) {
        auto r = home.start(c.words, "ready", c.extra);
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.out, "vm:4711:127.0.0.1\n");
        std::string rec = read_file(home.record());
        EXPECT_TRUE(has(rec, std::string("KIV_PASSWORD ") + c.password + "\n")) << rec;
        EXPECT_TRUE(has(rec, "arg -d\narg /srv/p1\n")) << rec;
        EXPECT_FALSE(has(rec, "arg from")) << rec;
        EXPECT_FALSE(has(rec, "arg /nogui")) << rec;
        EXPECT_TRUE(has(rec, "KIV_READY_FD 3\n")) << rec;
        EXPECT_TRUE(has(rec, "KIV_UILOG " + home.log() + "\n")) << rec;
        EXPECT_TRUE(has(rec, "extra descriptors 0\n")) << rec;
        EXPECT_TRUE(has(rec, "session leader yes\n")) << rec;
    }
    EXPECT_TRUE(has(read_file(home.log()), "host: started\n"));
}

TEST(KivStart, AFailedStartShowsWhatThisRunLogged) {
    FakeHome home;
    testkit::write_file(home.dir().sub("ui.log"), "an older session's line\n");
    auto r = home.start({"-d", "/srv/p1"}, "fail",
                        {"KIV_PASSWORD=pw", "KIV_UILOG=" + home.dir().sub("ui.log")});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(has(r.err, "host: started\nUnable to validate the password.\n")) << r.err;
    EXPECT_TRUE(has(r.err, "kiv: the session did not start")) << r.err;
    EXPECT_FALSE(has(r.err, "older")) << r.err;
    EXPECT_TRUE(has(read_file(home.dir().sub("ui.log")), "an older session's line\n"));

    // A home without the host.
    std::filesystem::remove(home.dir().sub("home/bin/kiv_ci"));
    r = home.start({}, "ready", {"KIV_PASSWORD=pw"});
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(has(r.err, "kiv: the session did not start")) << r.err;
}

// kiv start on a terminal of its own (a pseudo-terminal): what the terminal
// showed, and the exit code. The typed text is sent after the prompt; with
// hang_up the terminal is closed instead.
struct OnTerminal {
    int code = -1;
    std::string shown;
};
OnTerminal start_on_terminal(const FakeHome& home, const std::string& typed, bool hang_up) {
    OnTerminal t;
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return t;
    const std::string slave = ptsname(master);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("KIV_PASSWORD=", 0) != 0) env.emplace_back(*e);
    env.push_back("KIV_HOME=" + home.dir().sub("home"));
    env.push_back("HOME=" + home.dir().sub("user"));
    env.push_back("KIV_FAKE_CI_RECORD=" + home.record());
    env.push_back("KIV_FAKE_CI_MODE=ready");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        // The first terminal a session leader opens becomes its own.
        int fd = open(slave.c_str(), O_RDWR);
        if (fd < 0 || dup2(fd, 0) < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
        execle(KIV_PROGRAM, KIV_PROGRAM, "start", "-d", "/srv/p1", static_cast<char*>(nullptr),
               envp.data());
        _exit(127);
    }
    // Waits for the prompt, then answers or hangs up.
    char buf[256];
    while (t.shown.find("password: ") == std::string::npos) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) break;
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;
        t.shown.append(buf, static_cast<std::size_t>(n));
    }
    if (hang_up) {
        close(master);
        master = -1;
    } else if (write(master, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) {
        ADD_FAILURE() << "cannot type";
    }
    while (master >= 0) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) break;
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once kiv and its terminal are gone
        t.shown.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (master >= 0) close(master);
    if (WIFEXITED(status)) t.code = WEXITSTATUS(status);
    return t;
}

TEST(KivStart, ThePromptReadsThePasswordWithoutEchoAndFailsAtTheEndOfInput) {
    {
        FakeHome home;
        auto t = start_on_terminal(home, "typed secret\n", false);
        EXPECT_EQ(t.code, 0) << t.shown;
        EXPECT_TRUE(has(t.shown, "password: ")) << t.shown;
        EXPECT_FALSE(has(t.shown, "typed secret")) << t.shown;
        EXPECT_TRUE(has(t.shown, "vm:4711:127.0.0.1")) << t.shown;
        EXPECT_TRUE(has(read_file(home.record()), "KIV_PASSWORD typed secret\n"));
    }
    {
        // The end of input is a failed prompt: no session is tried.
        FakeHome home;
        auto t = start_on_terminal(home, "", true);
        EXPECT_EQ(t.code, 1);
        EXPECT_FALSE(std::filesystem::exists(home.record()));
    }
    {
        // Control-D at the prompt is the end of input too.
        FakeHome home;
        auto t = start_on_terminal(home, "\x04", false);
        EXPECT_EQ(t.code, 1) << t.shown;
        EXPECT_TRUE(has(t.shown, "kiv: no password was read")) << t.shown;
        EXPECT_FALSE(std::filesystem::exists(home.record()));
    }
}

}  // namespace
