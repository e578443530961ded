// kiv_receive: receives a distributed change package into a database on
// behalf of the product's administrator, by driving the command-line client
// kiv of a product home: it writes a preference file, starts a client
// session as the administrator, runs the client's "dcm" receive, stops the
// session and cleans up. Started as the system account, it runs itself
// again as the administrator and waits for that copy.
//
// Every failure prints one error message and gives a non-zero result; the
// exit code is never 0 after a failure. The administrator's password reaches
// the client in KIV_PASSWORD only, never on a command line or in a message.
#pragma once

#include "svc/runas.h"

#include <sys/types.h>
#include <optional>
#include <string>
#include <vector>

// What the options asked for.
struct ReceiveOptions {
    std::string host;
    std::string database;
    std::string database_id;
    std::string transfer_set;  // empty: none given
    std::string kiv_home;
    std::string dir;  // the receive directory
    bool debug = false;
    bool nowait = false;
    bool start_session = false;
    bool deprecated = false;
};

// Results of kiv_receive besides 0 and the client's wait status.
inline constexpr int RECEIVE_USAGE = 1;    // no argument, or words that don't parse
inline constexpr int RECEIVE_FAILED = -1;  // any other failure of the tool itself

// The entry of the program: the exit code.
int receive_main(int argc, char** argv);
// Prints the usage text on standard output.
void receive_usage();
// The whole run for the words after the program name: 0, RECEIVE_USAGE,
// RECEIVE_FAILED or the wait status of the client command that failed.
int kiv_receive(int argc, char** argv);
// The exit code of a result: 0 only for 0; a wait status gives the client's
// exit code (or signal number), anything else a non-zero code of its own.
int receive_exit_code(int result);

// Reads the option words into opts; false after printing why (the usage
// follows). Fills the defaults: the host (computer name) and database id
// ("none") of a session start, the receive directory.
bool receive_parse(const std::vector<std::string>& words, ReceiveOptions& opts);

// The client's command lines, as argument vectors. The start carries no
// password: the client takes it from KIV_PASSWORD.
std::vector<std::string> receive_start_argv(const ReceiveOptions& opts, const std::string& client,
                                            const std::string& pref_file);
std::vector<std::string> receive_dcm_argv(const ReceiveOptions& opts, const std::string& client);

// True when the process runs as the administrator; false after printing
// why ("User is not admin user (%s).\n" and the others).
bool receive_check_admin_user();

// The session driver: 0 when the package was received and the session
// stopped, or (with start_session) when the session runs and its address
// was printed. A failed receive stops the session and removes the
// preference file.
int receive_run(const ReceiveOptions& opts);

// ---- running as the administrator ------------------------------------------------

// The system identity that the administrator's logon stands for.
using AdminToken = SvcAdminToken;

// When the process runs as the system account, runs the tool again as the
// administrator with the same words and waits for it: its wait status, or
// RECEIVE_FAILED when it could not be run. nullopt when no re-run is due.
std::optional<int> receive_spawn_as_admin(int argc, char** argv);
// The administrator's logon and its check: svc/runas.h.
inline std::optional<AdminToken> get_admin_token() {
    return svc_get_admin_token();
}
inline bool receive_logon_user(const std::string& domain, const std::string& user,
                               const std::string& password, AdminToken* token) {
    return svc_logon_user(domain, user, password, token);
}
