// The desktop helper library as the Java client calls it: a probe class runs
// in a real JVM and prints what the native methods answer. Windows live on a
// private Xvfb display that the test starts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "testkit.h"

#ifdef KIV_TEST_X11
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

extern char** environ;

namespace {

bool have_java() {
    return KIV_JAVA[0] != '\0';
}

struct Output {
    int status = -1;
    std::string out, err;
};

// Runs the probe with args; DISPLAY as given (nullptr: unset).
Output probe(const testkit::TempDir& dir, std::vector<std::string> args, const char* display) {
    testkit::ScopedEnv env("DISPLAY", display);
    // Java reads file names in the encoding of the locale: the names beyond
    // ASCII here are UTF-8 whatever the locale of the run.
    testkit::ScopedEnv locale("LC_ALL", "C.UTF-8");
    std::vector<std::string> words = {KIV_JAVA, "-Djava.library.path=" KIV_LIB_DIR, "-cp",
                                      KIV_JAVA_CP, "WinUtilsProbe"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::string out = dir.sub("probe.out"), err = dir.sub("probe.err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    Output o;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0) {
        int st = 0;
        waitpid(pid, &st, 0);
        o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
    }
    posix_spawn_file_actions_destroy(&fa);
    o.out = testkit::read_file(out);
    o.err = testkit::read_file(err);
    return o;
}

class WinUtils : public ::testing::Test {
protected:
    void SetUp() override {
        if (!have_java()) GTEST_SKIP() << "built without a JDK";
    }
    testkit::TempDir dir;
};

TEST_F(WinUtils, ModulePathIsTheRunningExecutable) {
    Output o = probe(dir, {"module"}, nullptr);
    ASSERT_EQ(o.status, 0) << o.err;
    std::size_t nl = o.out.find('\n');
    ASSERT_NE(nl, std::string::npos);
    std::string path = o.out.substr(0, nl);
    EXPECT_EQ(path[0], '/');
    EXPECT_EQ(o.out, path + "\n" + path + "\n");
}

TEST_F(WinUtils, HiddenFlagFollowsTheDotNameConvention) {
    testkit::write_file(dir.sub("plain"), "p");
    testkit::write_file(dir.sub(".dotted"), "d");
    testkit::write_file(dir.sub("\xc3\xa9t\xc3\xa9"), "e");  // a name beyond ASCII
    const struct {
        std::vector<std::string> args;
        const char* answer;
    } cases[] = {
        {{"hide", dir.sub("plain"), "false"}, "true\n"},
        {{"hide", dir.sub("plain"), "true"}, "false\n"},  // can't be hidden without renaming
        {{"hide", dir.sub(".dotted"), "true"}, "true\n"},
        {{"hide", dir.sub(".dotted"), "false"}, "false\n"},
        {{"hide", dir.sub("\xc3\xa9t\xc3\xa9"), "false"}, "true\n"},
        {{"hide", dir.sub("missing"), "false"}, "false\n"},
        {{"hide-odd", dir.sub(".dotted"), "true"}, "true\n"},  // the stray byte is dropped
    };
    for (const auto& c : cases) {
        Output o = probe(dir, c.args, nullptr);
        EXPECT_EQ(o.out, c.answer) << c.args[0] << " " << c.args[1] << " " << c.args[2] << o.err;
    }
    EXPECT_EQ(testkit::read_file(dir.sub("plain")), "p");
}

TEST_F(WinUtils, LongestNameIsBounded) {
    Output ok = probe(dir, {"hide-units", "4097"}, nullptr);
    EXPECT_EQ(ok.out, "false\n");  // accepted, but no such file
    EXPECT_EQ(ok.err.find("too long"), std::string::npos) << ok.err;
    Output refused = probe(dir, {"hide-units", "4098"}, nullptr);
    EXPECT_EQ(refused.out, "false\n");
    EXPECT_NE(refused.err.find("file name (lengh = 8196) too long.\n"), std::string::npos)
        << refused.err;
}

TEST_F(WinUtils, RaisingWithoutADisplayDoesNothing) {
    Output o = probe(dir, {"raise", "Any", "Window"}, nullptr);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "done\n");
}

#ifdef KIV_TEST_X11

// A private X server and a connection to it.
class Xserver {
public:
    Xserver() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        std::string fd = std::to_string(fds[1]);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], fds[1]);  // clears close-on-exec
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {KIV_XVFB,  "-displayfd", fd.c_str(),   "-nolisten", "tcp",
                              "-screen", "0",          "640x480x24", nullptr};
        posix_spawn(&pid_, KIV_XVFB, &fa, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c;
        while (poll(&p, 1, 20000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) return;
        name_ = ":" + number;
        dpy_ = XOpenDisplay(name_.c_str());
    }
    ~Xserver() {
        if (dpy_) XCloseDisplay(dpy_);
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    Display* dpy() const { return dpy_; }
    const char* name() const { return name_.c_str(); }

    Window window(const char* cls, const char* title) {
        Window w = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 100, 100, 0, 0, 0);
        XClassHint hint{const_cast<char*>("kivtest"), const_cast<char*>(cls)};
        XSetClassHint(dpy_, w, &hint);
        XStoreName(dpy_, w, title);
        show(w);
        return w;
    }
    void show(Window w) {
        XMapWindow(dpy_, w);
        XSync(dpy_, False);
        for (int i = 0; i < 200 && !viewable(w); ++i) poll(nullptr, 0, 10);
    }
    bool viewable(Window w) {
        XWindowAttributes a{};
        return XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
    }
    void focus(Window w) {
        XSetInputFocus(dpy_, w, RevertToParent, CurrentTime);
        XSync(dpy_, False);
    }
    Window focused() {
        Window w = None;
        int revert = 0;
        XGetInputFocus(dpy_, &w, &revert);
        return w;
    }
    // The window at the top of the root's stacking order.
    Window top() {
        Window root, parent, *kids = nullptr;
        unsigned n = 0;
        XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &kids, &n);
        Window t = n ? kids[n - 1] : None;
        if (kids) XFree(kids);
        return t;
    }

private:
    pid_t pid_ = -1;
    std::string name_;
    Display* dpy_ = nullptr;
};

class WinUtilsX11 : public WinUtils {
protected:
    void SetUp() override {
        WinUtils::SetUp();
        if (IsSkipped()) return;
        if (!x.dpy()) GTEST_SKIP() << "Xvfb did not start";
        a = x.window("KivTestA", "Alpha");
        b = x.window("KivTestB", "Beta");
        x.focus(b);
    }
    void raise(const char* cls, const char* title) {
        Output o = probe(dir, {"raise", cls, title}, x.name());
        ASSERT_EQ(o.out, "done\n") << o.err;
        XSync(x.dpy(), False);
    }
    Xserver x;
    Window a = None, b = None;
};

TEST_F(WinUtilsX11, RaisesAndFocusesTheNamedWindow) {
    raise("KivTestA", "Alpha");
    EXPECT_EQ(x.focused(), a);
    EXPECT_EQ(x.top(), a);
    raise("-", "Beta");  // null class: any class
    EXPECT_EQ(x.focused(), b);
}

TEST_F(WinUtilsX11, RestoresAWindowThatIsNotShown) {
    XUnmapWindow(x.dpy(), a);
    XSync(x.dpy(), False);
    ASSERT_FALSE(x.viewable(a));
    raise("KivTestA", "Alpha");
    EXPECT_TRUE(x.viewable(a));
    EXPECT_EQ(x.focused(), a);
}

TEST_F(WinUtilsX11, LeavesEverythingAloneWithoutAMatch) {
    Window before = x.top();
    raise("KivTestA", "Beta");  // class and title of different windows
    raise("NoSuchClass", "-");
    EXPECT_EQ(x.focused(), b);
    EXPECT_EQ(x.top(), before);
}

#endif

}  // namespace
