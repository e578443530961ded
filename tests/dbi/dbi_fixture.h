// What the database layer's tests share: a server in a private home, a
// database with the repository schema made from the schema tables, and an
// engine session open on it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "../kestrion/server_home.h"
#include "dba/dbschema.h"
#include "dbi/dbcv.h"
#include "dbi/dbs.h"
#include "emi/emi.h"
#include "kestrion/server.h"
#include "kestrion/sqlrt.h"
#include "testkit.h"

namespace dbi_test {

using kst_test::status_text;

// Writes a file, creating nothing else.
inline void write_file(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr) << path;
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

// Creates the database "name" with every table and index of the schema and
// the release row; leaves it open in the runtime.
inline void create_repository(const std::string& name) {
    ASSERT_TRUE(sqlrt_exec_immediate("create database " + name + " with log")) << status_text();
    for (const auto& t : dbschema_tables()) {
        auto text = dbtbl_create_text(t.id);
        ASSERT_TRUE(text && sqlrt_exec_immediate(*text)) << *text << ": " << status_text();
    }
    for (const auto& i : dbschema_indexes()) {
        if (i.name.empty()) continue;
        std::string text = dbidx_create_text(i);
        ASSERT_TRUE(sqlrt_exec_immediate(text)) << text << ": " << status_text();
    }
    ASSERT_TRUE(
        sqlrt_exec_immediate("insert into control ( id , nextid , info ) values ( 1 , 0 , '1.0' )"))
        << status_text();
}

// A home with the server "tsrv", the repository proj1 and its database path
// <home>/proj1 holding db/kestriondb; the session is open.
class DbiTest : public kst_test::ServerHomeTest {
protected:
    std::string dbpath;

    // Called before the session opens, e.g. to write a mode file.
    virtual void before_open() {}

    void SetUp() override {
        start_server();
        if (HasFatalFailure()) return;
        create_repository("proj1");
        dbpath = home.path() + "/proj1";
        ASSERT_EQ(mkdir(dbpath.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dbpath + "/db").c_str(), 0700), 0);
        write_file(dbpath + "/db/kestriondb", "proj1@tsrv\n");
        before_open();
        ASSERT_TRUE(dbs_init(dbpath + "/db"));
        ASSERT_TRUE(dbs_open(dbpath)) << emi_gettop(0);
    }
    void TearDown() override {
        if (dbt_depth() > 0) dbt_cancel(1);
        dbs_set_perm_cache_mode(false);
        dbs_close();
        sqlrt_clear_injections();
        sqlrt_reset();
        emi_clear(0);
    }

    static std::int64_t count(const std::string& sql) {
        std::int64_t n = -1;
        EXPECT_TRUE(sqlrt_select_into(sql, {}, {SqlOut(n)})) << sql << ": " << status_text();
        return n;
    }

    // Creates and commits a version; its id.
    static CVID make_cv(const std::string& name, const std::string& version = "1",
                        const std::string& cvtype = "file", const std::string& status = "10") {
        DbcvNew cv;
        cv.subsystem = "sub";
        cv.cvtype = cvtype;
        cv.name = name;
        cv.version = version;
        cv.owner = "ann";
        cv.status = status;
        cv.create_time = 1000;
        int level = dbt_start();
        EXPECT_GT(level, 0);
        CVID id = dbcv_create(cv);
        EXPECT_GT(id, 0) << emi_gettop(0);
        EXPECT_TRUE(dbt_commit(level));
        return id;
    }
};

}  // namespace dbi_test
