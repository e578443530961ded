// What the runtime's tests share: a server in a private home with a
// database holding the repository's tables, and a second connection in its
// own process.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kestrion/server.h"
#include "kestrion/sqlrt.h"
#include "platform/process.h"
#include "server_home.h"
#include "testkit.h"

namespace kst_test {

// The repository's tables as the schema defines them, storage clauses included.
inline std::vector<std::string> schema_statements() {
    std::string compver =
        "create table compver (id serial(10001), status varchar(16,6), create_time integer, "
        "modify_time integer, owner varchar(32,12), is_asm integer, is_model integer, subsystem "
        "varchar(48,12), cvtype varchar(16,12), name varchar(180,18), version varchar(96,12), "
        "is_product integer, ui_info text, release integer, has_cvtype integer, has_model "
        "integer, has_super_type integer";
    // Adds acc_key_0 to acc_key_19. The leading comma continues the column list, which is why the
    // text above ends without a bracket and the next line closes it.
    for (int i = 0; i < 20; ++i) compver += ", acc_key_" + std::to_string(i) + " integer";
    compver += ") extent size 512 next size 1024 lock mode row;";
    // The statements run in this order, so the tables must come before the indexes that name them.
    return {
        "create table attrib (id serial(10001), name varchar(32,18), modify_time integer, "
        "textval text, binval byte, strval varchar(72,12), intval integer, floatval float, "
        "is_attr_of integer, has_attype integer) extent size 4096 next size 16384 lock mode row;",
        "create table bind (has_asm integer, has_bound_bs integer, has_child integer, has_parent "
        "integer, create_time integer, sync_time integer, wa_time integer) extent size 1024 next "
        "size 8192 lock mode row;",
        "create table bsite (id serial(10001), tag varchar(32,8), info varchar(255,32), ui_info "
        "text, is_bsite_of integer, has_bstype integer, has_next_bs integer) extent size 256 next "
        "size 2048 lock mode row;",
        compver,
        "create table control (id serial(10001), nextid integer, info varchar(255,81)) lock mode "
        "row;",
        "create table relate (name varchar(32,32), from_cv integer, to_cv integer, create_time "
        "integer) extent size 256 next size 2048 lock mode row;",
        "create table release (id serial(10001), name varchar(250,250)) extent size 512 next "
        "size 1024 lock mode row;",
        "create table acckeys (acc_key serial(10001), attr_name varchar(32,18), attr_value "
        "lvarchar(700)) extent size 512 next size 1024 lock mode row;",
        "create unique index attrib_is_attr_of on attrib (is_attr_of, name)",
        "create unique index cv_name on compver (name, cvtype, subsystem, version)",
        "create unique index control_id on control (id)",
        "create index bind_bsasm on bind (has_bound_bs, has_asm)",
        "create unique index acckeys_name_value on acckeys (attr_name, attr_value)",
    };
}

// A home with the server "tsrv" on-line and the database proj1 open.
class ServerTest : public ServerHomeTest {
protected:
    void SetUp() override {
        start_server();
        // A fatal failure inside start_server() returns from that function alone. Without this
        // check SetUp would go on and send SQL to a server that is not there.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(sqlrt_exec_immediate("create database proj1 with log")) << status_text();
        for (const auto& s : schema_statements())
            ASSERT_TRUE(sqlrt_exec_immediate(s)) << s << ": " << status_text();
        // Comes last, once the schema stands. A statement that meets a lock held by the second
        // connection then waits for it instead of failing at once.
        ASSERT_TRUE(sqlrt_exec_immediate("set lock mode to wait"));
    }
    // Runs even after a failed SetUp, so the reset also covers a start that got only part of the
    // way.
    void TearDown() override { sqlrt_reset(); }

    static std::int64_t count(const std::string& sql) {
        // No count can be -1, so a query that failed is not mistaken for an empty table.
        std::int64_t n = -1;
        EXPECT_TRUE(sqlrt_select_into(sql, {}, {SqlOut(n)})) << sql << ": " << status_text();
        return n;
    }
};

// A second connection: the peer program, driven one command a line.
class Peer {
public:
    Peer() {
        // Two pipes: "in" carries commands to the peer, "out" brings its answers back. The names
        // are from the peer's side, so this process writes to in_w and reads from out_r.
        Fd in_r, in_w, out_r, out_w;
        EXPECT_TRUE(plat_pipe(in_r, in_w));
        EXPECT_TRUE(plat_pipe(out_r, out_w));
        pid_ = plat_spawn({KST_TEST_PEER}, ChildIo{in_r.get(), out_w.get(), -1});
        EXPECT_GT(pid_, 0);
        // release() gives the descriptor up to the stream, which closes it in the destructor.
        // Without it the descriptor would have two owners.
        to_ = fdopen(in_w.release(), "w");
        from_ = fdopen(out_r.release(), "r");
    }
    // A copy would close the same streams and wait for the same process a second time.
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    ~Peer() {
        // The streams are closed before the wait: the closed command pipe is the peer's end of
        // input. Waiting first could hang, with the peer still waiting for a command.
        std::fclose(to_);
        std::fclose(from_);
        if (pid_ > 0) plat_wait(pid_);
    }
    // Sends a command; its answer comes from answer().
    void send(const std::string& line) {
        std::fprintf(to_, "%s\n", line.c_str());
        // A stream on a pipe is buffered. Without the flush the command would stay in this
        // process, and answer() would block for a reply to something never sent.
        std::fflush(to_);
    }
    // "<sqlcode> <isam> [value]"
    std::string answer() {
        char buf[512];
        // Blocks until the peer has written a line. "EOF" means that it has closed its output, for
        // example because it ended. An answer of more than 511 characters would be split, and its
        // rest returned by the next call.
        if (!std::fgets(buf, sizeof buf, from_)) return "EOF";
        std::string s(buf);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
    // For commands that answer straight away. When the peer is to block on a lock, a test calls
    // send(), releases the lock and then calls answer(). Each command needs its answer read, or
    // later answers are matched to the wrong commands.
    std::string run(const std::string& line) {
        send(line);
        return answer();
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

}  // namespace kst_test
