// What the kivdb tests share: a private home with the server "tsrv" (its
// dbspace "kiv", its connectivity key and the registry entry that makes it
// this machine's default server), a router holding the administrator record
// of the user running the tests, and helpers that run kivdb in the process
// or its tools as child processes.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "../svc/svc_testkit.h"
#include "base/env.h"
#include "base/interrupt.h"
#include "base/path.h"
#include "base/product.h"
#include "base/security.h"
#include "dbi/accattr.h"
#include "dbutil/dbu.h"
#include "dbutil/kstdbut.h"
#include "emi/emi.h"
#include "kestrion/server.h"
#include "kestrion/sqlrt.h"
#include "kivdb/kivdb.h"
#include "platform/host.h"
#include "svc/adminrec.h"
#include "testkit.h"

namespace kivdb_test {

struct Outcome {
    int code = -1;
    std::string out, err;
};

class KivdbTest : public ::testing::Test {
protected:
    std::optional<testkit::TempDir> home;
    std::optional<testkit::ScopedEnv> env_home, env_server, env_user;
    std::string dbs;  // a directory for database paths

    void SetUp() override {
        // The router first: it keeps the home it was started in as its own.
        const std::string addr = svctest::router().addr();
        home.emplace();
        env_home.emplace("KIV_HOME", home->path().c_str());
        env_server.emplace("KESTRIONSERVER", nullptr);
        prod_ResetCache();
        sqlrt_reset();
        kstdbut_reset();
        dbu_unload_acc_keys();
        emi_clear(0);
        Interrupt_clear_flag();
        for (const char* dir : {"etc", "kestrion", "lib", "bin"})
            mkdir(home->sub(dir).c_str(), 0700);
        testkit::write_file(home->sub("etc/_router.adr"), addr + "\n");
        testkit::write_file(home->sub("etc/release"), "1.0\n");
        testkit::write_file(home->sub("etc/dbschema.ver"), "0114\n");
        std::string err;
        ASSERT_TRUE(kst::server_initialise("tsrv", "", 0, &err)) << err;
        ASSERT_TRUE(kst::server_add_dbspace("tsrv", {"kiv", "", 0, false}, &err)) << err;
        registry("SOFTWARE\\KESTRION\\KDHOSTS\\tsrv", "HOST", "localhost");
        auto computer = host_computer_name();
        ASSERT_TRUE(computer);
        registry("SOFTWARE\\KESTRION\\Kestline\\" + kstdbut_server_of_computer(*computer) +
                     "\\Environment",
                 "KESTRIONSERVER", "tsrv");
        set_admin(Env_GetLogin());
        dbs = home->sub("dbs");
        ASSERT_EQ(mkdir(dbs.c_str(), 0700), 0);
    }
    void TearDown() override {
        if (dbu_is_open()) dbu_close();
        sqlrt_reset();
        kstdbut_reset();
        dbu_unload_acc_keys();
        emi_clear(0);
    }

    // Writes a value, creating the key and its parents.
    static void registry(const std::string& key, const char* name, const char* value) {
        for (std::size_t i = key.find('\\');; i = key.find('\\', i + 1)) {
            std::string part = key.substr(0, i);
            ASSERT_TRUE(Registry_Create("", HKEY_LOCAL_MACHINE, part, KEY_ALL_ACCESS, nullptr));
            if (i == std::string::npos) break;
        }
        ASSERT_TRUE(Registry_Write("", HKEY_LOCAL_MACHINE, key, name, REG_SZ, value));
    }
    static void set_admin(const std::string& user) {
        ASSERT_TRUE(prodadm_SaveAdminUserInfo("", user.c_str(), "secret"));
        prodadm_FreeAdminUserInfo();
    }

    // kivdb in this process, its outputs captured.
    static Outcome kivdb(std::vector<const char*> words) {
        words.insert(words.begin(), "kivdb");
        Outcome r;
        testkit::CaptureFd out(1), err(2);
        r.code = kivdb_run(static_cast<int>(words.size()), words.data());
        r.out = out.finish();
        r.err = err.finish();
        return r;
    }

    // A program of the home as a child, with stdin_text on its standard input.
    Outcome tool(const std::string& program, std::vector<std::string> args,
                 const std::string& stdin_text = "") {
        std::string in = home->sub("in.txt"), out = home->sub("out.txt"),
                    err = home->sub("err.txt");
        testkit::write_file(in, stdin_text);
        std::vector<char*> argv;
        args.insert(args.begin(), program);
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t pid = -1;
        Outcome r;
        EXPECT_EQ(posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ), 0)
            << program;
        posix_spawn_file_actions_destroy(&fa);
        int status = 0;
        if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
            r.code = WEXITSTATUS(status);
        r.out = testkit::read_file(out);
        r.err = testkit::read_file(err);
        return r;
    }

    std::string db(const std::string& name) const { return dbs + "/" + name; }
    static std::string file(const std::string& dbpath, const char* name) {
        return dbpath + "/db/" + name;
    }
    static bool server_has(const std::string& name) {
        return kst::db_find_file("tsrv", name).has_value();
    }
    // Opens a database of tsrv in the runtime and counts.
    static std::int64_t count(const std::string& dbname, const std::string& sql) {
        std::int64_t n = -1;
        EXPECT_TRUE(sqlrt_open_database(dbname + "@tsrv"));
        EXPECT_TRUE(sqlrt_select_into(sql, {}, {SqlOut(n)})) << sql;
        sqlrt_close_database();
        return n;
    }
    // Creates a database through the command, checked.
    void create(const std::string& path, std::vector<const char*> extra = {}) {
        std::vector<const char*> words = {"create", path.c_str()};
        words.insert(words.end(), extra.begin(), extra.end());
        Outcome r = kivdb(words);
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        kstdbut_reset();
    }
};

inline bool has(const std::string& text, const std::string& piece) {
    return text.find(piece) != std::string::npos;
}

}  // namespace kivdb_test
