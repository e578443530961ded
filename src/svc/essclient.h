// The client of the engine startup service: finds a host's service through
// the router (process "kiv_ess", its "essport" and "host"), logs on with a
// user's name and password, validates a database directory and starts an
// engine, copying the engine's console output to standard output.
//
// Results are the protocol's status codes (ResStatus); nothing is pushed on
// the error stack. Passwords are never printed and are wiped once used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "svc/rexec.h"

enum ResStatus : int {
    RES_STATUS_OK = 0,
    RES_STATUS_REFUSED = 1,
    RES_STATUS_NO_HOST = 3,
    RES_STATUS_NO_USER = 4,
    RES_STATUS_CONNECTION = 5,
    RES_STATUS_LOGON = 7,
    RES_STATUS_BAD_DBDIR = 8,
    RES_STATUS_NO_UI_DIR = 9,
    RES_STATUS_START_REFUSED = 10,
    RES_STATUS_LOCKED = 11,
    RES_STATUS_VERSION = 12,
};

// How to reach the host: 0 ask the router (a registered startup service
// gives 1, none gives 2), 1 the startup service, 2 remote command execution
// on the port of the registry's "RexecPort" (512 when unset). Another mode
// is status 3.
enum ResMode : int { RES_MODE_AUTO = 0, RES_MODE_ESS = 1, RES_MODE_REXEC = 2 };

struct EssLocation {
    std::string host;  // the name to connect to
    std::uint16_t port = 0;
};

// The startup service registered for the host (its "ComputerName" or "host"
// equal without regard to case); nullopt when there is none or the router
// can't be asked.
std::optional<EssLocation> res_FindEss(std::string_view host);
// 1 when the host has a startup service, else 2.
int res_CheckEss(std::string_view host);

// Connects and logs on; on 0 the logged-on socket goes to *sock (when given,
// else it is closed). A refusal (1 or 7) is 7.
int res_EssConnect(const EssLocation& where, std::string_view user, std::string_view password,
                   int* sock);

// Checks the database directory on the host: dbpath with "/db" appended
// unless its last component is "db". A refused logon is retried with the
// login and password that the user's .netrc gives for the host; when that
// works, *password becomes the one found. ui_dir is used by remote command
// execution only.
int res_ValidateDBDir(int mode, std::string_view host, std::string_view user, std::string* password,
                      std::string_view dbpath, std::string_view ui_dir);

// Starts an engine: logs on (with the .netrc retry), passes every entry of
// env but KIV_HOME with "SetEnv:", sends "StartEngine:" with the command
// line and, once the service accepts, copies the engine's output to
// standard output until it closes the connection. A failed read is 5.
int res_StartEngine(int mode, std::string_view host, std::string_view user, std::string* password,
                    std::string_view command, const std::vector<std::string>& env);

// ---- remote command execution ---------------------------------------------------

// The port of remote command execution.
int res_RexecPort();
// The directory check over remote command execution: 3 unknown host, 4
// unknown user, 7 no working password (the given one, then the stored
// ones), 8 the database directory (with "/db", as sent to a service) is not
// a directory there, 9 neither is ui_dir (when not empty), else 0.
int res_RexecValidateDBDir(std::string_view host, std::string_view user,
                           const std::string& password, std::string_view dbpath,
                           std::string_view ui_dir);
// Runs the engine's command line in a shell session of the user (with the
// environment entries), else with res_GetCredentials; copies its output
// to standard output. 0 once it ran, 5 when no session could be started.
int res_RexecStartEngine(std::string_view host, std::string_view user, const std::string& password,
                         std::string_view command, const std::vector<std::string>& env);
// After the single-sign-on step passed the password, starts the session
// with the change-tracking service user's name and password; false (with
// the reason on standard error when the record is missing) otherwise.
bool res_GetCredentials(NetSessionPtr* session, std::string_view host, std::string_view password,
                        int port, std::string_view command, const std::vector<std::string>& env);

// The directory sent by res_ValidateDBDir for a database path.
std::string res_DbDirOf(std::string_view dbpath);
// The bytes of the login record.
std::string res_LoginRecord(std::string_view user, std::string_view password);
