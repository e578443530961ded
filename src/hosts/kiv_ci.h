// kiv_ci: the client command interpreter host. Its C part prepares a user's
// session: the command line and the preferences, the virtual machine with
// the client libraries, the user's identity and password, and the check of
// engine host, user and database through the startup service. The session
// itself is Taqen code (module ciserver), which starts the engine and serves
// the session until it ends.
//
// This header is the part of the host that needs no remote-call endpoint:
// options, preferences, validation, message output and input. The program
// (kiv_ci.cpp and its neighbours) adds the virtual machine, the C calls it
// offers to Taqen and the engine start.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "emi/emi.h"

inline constexpr std::size_t CI_PASSWORD_SIZE = 513;  // buffer with its terminator
inline constexpr std::size_t CI_PASSWORD_KEEP = 511;  // what "pw" keeps of its value
inline constexpr std::size_t CI_START_ARGS_MAX = 256;
inline constexpr std::size_t CI_DATABASE_MAX = 512;
inline constexpr std::size_t CI_USER_MAX = 32;

inline constexpr int CI_SEVERITY = EMI_WARNING;

// Input modes of ci_read_input.
enum CiInputMode : int { CI_INPUT_PASSWORD = 0, CI_INPUT_LINE = 1 };

// Answers of the cached trusted-client check.
enum CiTrust : int { CI_TRUST_UNKNOWN = 0, CI_TRUST_YES = 1, CI_TRUST_NO = 2 };

// The host's process-wide state (one instance, main thread only).
struct CiState {
    std::string first_libs;   // words of "l", then Options/libraries
    std::string second_libs;  // words of "ls"
    std::string password;     // the session password; wiped at exit
    bool password_given = false;
    bool prompt_at_start = false;
    bool engine_daemon = false;
    bool web = false;
    bool attached = false;  // messages also go to uiemi:Ui_message
    bool trusted_check = true;
    int trusted_state = CI_TRUST_UNKNOWN;
    std::optional<std::string> env_password;  // KIV_PASSWORD, taken at start
    // The session values read at start-up.
    std::string user;
    std::string home;
    std::string host;
    std::string database;
    std::string eng_home;
    std::string ui_database_dir;
    bool quiet = false;
    std::string start_args;
};

CiState& ci_state();

// ---- command line and preferences ---------------------------------------------------

// Takes KIV_PASSWORD out of the environment at once (no program started
// later sees it) and keeps it for the session when no "pw" option is given.
void ci_take_env_password(CiState& st);

// Parses and applies the options, then builds the preferences and marks the
// given values for saving. False after 15601 (a parse error, with the
// parser's text) or 15620 (preferences); the caller flushes.
bool ci_parse_options(CiState& st, int* argc, char** argv);

// The words left on the command line from argument 1, joined by single
// blanks and cut at CI_START_ARGS_MAX characters.
std::string ci_start_args(int argc, char** argv);

// The client-side path of a database: with ui_dir set, ui_dir joined with
// the last two components of the database path; else the path itself.
std::string ci_client_database(std::string_view database, std::string_view ui_dir);

// Makes Options/database end in "db" and stores the client-side path as
// Options/ui_database for the session.
void ci_resolve_database();

// The home directory of the session: the preference UNIX information/Home
// when it is a directory or can be made one; else the user's home.
std::string ci_home_directory();

// ---- validation ------------------------------------------------------------------

// What validation needs of the outside world; the program gives the startup
// service's client, tests give their own.
struct CiServices {
    // res_ValidateDBDir(0, host, user, password, database, run area).
    std::function<int(const std::string& host, const std::string& user, std::string* password,
                      const std::string& database, const std::string& run_area)>
        validate;
    // res_CheckEss: 1 when the host has a startup service.
    std::function<int(const std::string& host)> check_ess;
    // Forgets the remembered passwords and remembers the session's one.
    std::function<void(const std::string& password)> remember_password;
    // ci_read_input in its two modes.
    std::function<std::optional<std::string>(int mode, const char* prompt)> read_input;
};

// Reads the session values (user, engine host, database, run area,
// ui_database_dir, KIV_QUIET_MODE) from the preferences into st.
void ci_read_session_values(CiState& st);

// The password prompts and the validation loop, given whether the client is
// trusted. Every failure pushes its message and flushes it; false then.
bool ci_validate(CiState& st, const CiServices& services, bool trusted);

// True when the engine-daemon flag is set or Options/engine_daemon is TRUE.
bool ci_engine_daemon(const CiState& st);

// ---- message output and input -------------------------------------------------------

// The log form of a message: the severity's prefix ("Fatal: ", "Serious: ",
// "Warning: ", none for 3 and 4), the text, and "" when it ends with a line
// end, "\n" when it ends with ".", else ".\n".
std::string ci_format_message(std::string_view text, int severity);

// Shows a message: to uiemi:Ui_message once the interface is attached (a
// failed call flushes the stack to the log and exits with 1), then to the
// log. Severity 0 ends the program with exit code 1.
void ci_ui_message(std::string_view text, int severity);
// The output handler of severities 0 to 4; always 0.
int ci_message_handler(int severity, int code, const char* text);
// Installs ci_message_handler for severities 0 to 4.
void ci_install_message_handlers();

// Reads a line (CI_INPUT_LINE, ciutil:readline) or a password (any other
// mode, ciutil:quiet_read_password) after the prompt; the answer without
// its final line end. nullopt when the call fails or the answer does not
// fit a buffer of size characters with its terminator.
std::optional<std::string> ci_read_input(int mode, const char* prompt,
                                         std::size_t size = CI_PASSWORD_SIZE);

// Reads one line from the user's terminal (/dev/tty) after writing the
// prompt there; without echo the terminal's echo is switched off and
// restored. nullopt with errno when there is no terminal (ENXIO and the
// like) or the input ended before a line (ENODATA).
std::optional<std::string> ci_tty_read_line(std::string_view prompt, bool echo);
