// What the kivsrv tests share: a private home with the server's
// installation record (environment, administrator group, service, service
// account), the built tools, and a way to run kivsrv in it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/product.h"
#include "base/security.h"
#include "dbutil/kstdbut.h"
#include "kivsrv/srv.h"
#include "kivsrv/srvcreate.h"
#include "platform/host.h"
#include "platform/process.h"
#include "platform/users.h"
#include "testkit.h"

namespace srv_test {

struct Result {
    int code = -1;
    std::string out;
};

inline bool has(const Result& r, const std::string& text) {
    return r.out.find(text) != std::string::npos;
}

// A home set up as an installation would leave it: the record of this
// computer names the server (by default the computer's own server name).
class SrvHome {
public:
    explicit SrvHome(std::string server = "") : server_(std::move(server)) {
        computer_ = kstdbut_server_of_computer(host_computer_name().value_or("localhost"));
        if (server_.empty()) server_ = computer_;
        home_ = dir_.path();
        kstdir_ = home_ + "/kestrion";
        for (const char* d : {"/kestrion", "/kestrion/etc", "/bin", "/var", "/etc"})
            ::mkdir((home_ + d).c_str(), 0755);
        std::string built = KIVSRV_BUILT_HOME;
        ::symlink((built + "/kestrion/bin").c_str(), (kstdir_ + "/bin").c_str());
        ::symlink((built + "/bin/dbutil").c_str(), (home_ + "/bin/dbutil").c_str());
        std::string env = "SOFTWARE\\KESTRION\\Kestline\\" + computer_ + "\\Environment";
        std::string group = "SOFTWARE\\KESTRION\\Kestline\\" + server_ + "\\Security\\KRDBSA Group";
        Scope scope(*this);
        const std::vector<std::vector<std::string>> rows = {
            {env, "KESTRIONDIR", kstdir_},    {env, "KESTRIONSERVER", server_},
            {env, "KDCONFIG", "kdconfig"},    {env, "KESTRIONKDHOSTS", "localhost"},
            {env, "REGMACHINE", "localhost"}, {group, "Domain", computer_},
            {group, "Name", "KRDBSA"},
        };
        for (auto& r : rows) {
            EXPECT_TRUE(Registry_Create("", HKEY_LOCAL_MACHINE, r[0], KEY_ALL_ACCESS, nullptr));
            EXPECT_TRUE(Registry_Write("", HKEY_LOCAL_MACHINE, r[0], r[1], REG_SZ, r[2]));
        }
        auto me = users_current();
        EXPECT_TRUE(me && users_add(home_ + "/var", *me, "not-used-1", {"KRDBSA"}));
        EXPECT_TRUE(KstrEnv_SetEnv());
        EXPECT_TRUE(Kivsrv_InstallService());
    }

    // Makes the process see this home for the scope (KIV_HOME and the
    // server environment), so that library calls act on it.
    class Scope {
    public:
        explicit Scope(const SrvHome& h)
            : home_("KIV_HOME", h.home_.c_str()),
              server_("KESTRIONSERVER", h.server_.c_str()),
              dir_("KESTRIONDIR", h.kstdir_.c_str()),
              cfg_("KDCONFIG", "kdconfig") {
            prod_ResetCache();
        }
        ~Scope() { prod_ResetCache(); }

    private:
        testkit::ScopedEnv home_, server_, dir_, cfg_;
    };

    const std::string& path() const { return home_; }
    const std::string& server() const { return server_; }
    std::string kdconfig() const { return kstdir_ + "/etc/kdconfig"; }
    std::string sub(const std::string& name) const { return home_ + "/" + name; }

    // Runs a program of the home (kivsrv, or a tool of kestrion/bin) with
    // input on its standard input.
    Result run(std::vector<std::string> argv, const std::string& input = "") const {
        if (argv[0] == "kivsrv")
            argv[0] = KIVSRV_PROGRAM;
        else if (argv[0].find('/') == std::string::npos)
            argv[0] = kstdir_ + "/bin/" + argv[0];
        Scope scope(*this);
        std::string in = dir_.sub("stdin");
        testkit::write_file(in, input);
        int fd = ::open(in.c_str(), O_RDONLY | O_CLOEXEC);
        int out = plat_temp_file();
        auto status = plat_run(argv, ChildIo{fd, out, out});
        ::close(fd);
        Result r;
        if (status && !plat_status_signaled(*status)) r.code = plat_status_code(*status);
        ::lseek(out, 0, SEEK_SET);
        char buf[65536];
        for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;)
            r.out.append(buf, static_cast<size_t>(n));
        ::close(out);
        return r;
    }

    // A settings file for kivsrv create /f with the four chunks in dir.
    std::string settings(const std::string& dir, int users = 40) const {
        std::string file = sub("settings_" + std::to_string(++files_));
        testkit::write_file(file, "USERS " + std::to_string(users) + "\nROOT_CHUNK_PATH " + dir +
                                      "/rootdbs.000\nTEMP_CHUNK_PATH " + dir +
                                      "/tempdbs.000\nLOG_CHUNK_PATH " + dir +
                                      "/log.000\nKIV_CHUNK_PATH " + dir + "/kiv.000\n");
        return file;
    }

    // Creates the server with its chunks in <home>/chunks; true on exit 0.
    bool create() const {
        Result r = run({"kivsrv", "create", "/f", settings(sub("chunks")), "/y"});
        EXPECT_EQ(r.code, 0) << r.out;
        return r.code == 0;
    }

private:
    testkit::TempDir dir_;
    std::string computer_, server_, home_, kstdir_;
    mutable int files_ = 0;
};

}  // namespace srv_test
