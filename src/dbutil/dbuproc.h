// The programs that the database tools run: where they are found (the
// product's util and dbutil directories, the server's bin directory) and
// how they are run (a pipeline of argument vectors, or one of the server's
// tools with its question answered and its outputs kept for the report).
// Nothing here goes through a shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

// A program of the util or dbutil directory; nullopt after "The file %s
// cannot be found.  The database <what> cannot continue.\n".
std::optional<std::string> dbu_util_program(const char* name, const char* what);
std::optional<std::string> dbu_dbutil_program(const char* name, const char* what);
// The path of name in dir when it is an executable file there, else
// nullopt; no message (callers word their own).
std::optional<std::string> dbu_find_program(const std::optional<std::string>& dir,
                                            const char* name);

// Runs the argument vectors as one pipeline, the first reading in (-1: our
// standard input), the last writing out (-1: our standard output), and waits
// for every stage. True only when every stage exited with status 0; each
// failed stage is reported with "%s failed during kivdb <what>.\n".
bool dbu_run_pipeline(const std::vector<std::vector<std::string>>& stages, int in, int out,
                      const char* what);

// Runs one of the server's tools after setting the server's environment,
// with a single newline on its standard input for the question it may ask
// and its two outputs held in unnamed files. On failure: "%s failed.\n",
// then both outputs under "*** \"stdout: ***" and "*** \"stderr: ***".
// True when the tool ended with status 0.
bool dbu_run_server_tool(const std::vector<std::string>& argv);
