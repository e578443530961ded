// The start that the database benchmarks share: a private home with the
// server "bsrv", and in it a repository database holding every table and
// index of the schema, listed in its directory's kestriondb file.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "dba/dbschema.h"
#include "kestrion/server.h"
#include "kestrion/sqlrt.h"

namespace bench {

// What a benchmark does with a failure (print, then end the process) and how
// it runs one statement (the same, on failure).
struct RepoHomeOps {
    void (*die)(const std::string& what);
    void (*run)(const std::string& sql);
};

// Makes the home in a new directory below tmp_root and points the process at
// it, creates the database name with the schema and the control row of the
// release, runs more while it is open, and lays out <home>/<name>/db. Returns
// the home's directory; the database's directory is <home>/<name>.
inline std::string make_repo_home(const std::string& tmp_root, const std::string& name,
                                  const RepoHomeOps& ops, const std::function<void()>& more) {
    std::string tmpl = tmp_root + "/kivbench.XXXXXX";
    if (!mkdtemp(tmpl.data())) ops.die("mkdtemp");
    setenv("KIV_HOME", tmpl.c_str(), 1);
    setenv("KESTRIONSERVER", "bsrv", 1);
    sqlrt_reset();
    std::string err;
    if (!kst::server_initialise("bsrv", "", 0, &err)) ops.die(err);
    ops.run("create database " + name + " with log");
    for (const auto& t : dbschema_tables()) ops.run(*dbtbl_create_text(t.id));
    for (const auto& i : dbschema_indexes())
        if (!i.name.empty()) ops.run(dbidx_create_text(i));
    ops.run("insert into control ( id , nextid , info ) values ( 1 , 0 , '1.0' )");
    if (more) more();
    sqlrt_close_database();
    std::string path = tmpl + "/" + name;
    mkdir(path.c_str(), 0700);
    mkdir((path + "/db").c_str(), 0700);
    std::FILE* f = std::fopen((path + "/db/kestriondb").c_str(), "w");
    std::fprintf(f, "%s@bsrv\n", name.c_str());
    std::fclose(f);
    return tmpl;
}

}  // namespace bench
