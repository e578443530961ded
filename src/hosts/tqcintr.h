// The engine host program: prepares the process, loads the Taqen libraries
// named on the command line and runs one Taqen function, whose integer
// result becomes the exit code. The engine and the generic interpreter
// kiv_tqi share it; a host adds its own steps through TqcintrHost.
//
// Command line: switches, then the module, the function and any number of
// string arguments. Switches ("-" or "/" and the name, anywhere): "l" and
// "ls" load a library, "t" traces everything, "esd" names the socket the
// startup daemon passed, and for the engine "d" the database directory. A
// "-" or "/" alone ends the switches.
#pragma once

#include <string>

// What one host adds to the common start-up. Every member may stay nullptr.
struct TqcintrHost {
    // Loads a library into the process-wide object set; the default makes
    // the path absolute and adds every module of the file.
    bool (*load_library)(const std::string& path);
    // Takes the socket the startup daemon passed ("esd"); without it the
    // switch is refused.
    void (*set_daemon_sock)(int sock);
    // Installs the remote-call request handler and event-loop callback.
    void (*install_services)();
    // Told the module whose function the program runs, before it runs.
    void (*set_run_module)(const std::string& module);
    // The database steps of the engine: with open_database set, the switch
    // "d" names the database directory; open_database runs once the
    // libraries are loaded (false after its message ends the start-up) and
    // close_database after the function, whatever its outcome.
    bool (*open_database)(const std::string& dir);
    void (*close_database)();
};

// Exit codes.
inline constexpr int TQCINTR_FAILED = 1;

// Runs the program; returns the process exit code.
int tqcintr_main(int argc, char** argv, const TqcintrHost& host);

// The exit code of a Taqen result: 0 only for 0; every other integer gives
// a code in 1..255 (values above 255 give 255, negative ones 1), so that no
// failure ever reads as success.
int tqcintr_exit_code(int result);

// The out-of-memory callback of the memory contexts: waits 10 seconds and
// asks for a retry, for up to 300 seconds per failure.
int tqcintr_out_of_memory();

// Loads a library file into the process-wide object set (a relative path is
// made absolute first); false after a message.
bool tqcintr_load_library(const std::string& path);
