// `kiv start`: runs the client host kiv_ci for a new session and waits until
// the session is ready or has failed.
//
// The password reaches kiv_ci in the environment variable KIV_PASSWORD,
// never on its command line. kiv_ci gets the write end of a pipe named by
// KIV_READY_FD and writes one line there, the session's address, once the
// session is ready; it closes the pipe without a line when it fails. Its
// standard streams go to the user-interface log (KIV_UILOG, by default
// $HOME/.kiv/kiv_ci.log); what a failed start appended to that log is copied
// to standard error.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "client/kiv_words.h"

// The password for the session: KIV_PASSWORD when set, else the one the
// words gave, else a prompt "password: " on the terminal without echo.
// nullopt with *failed false when none is there to be had (no terminal);
// nullopt with *failed true when the prompt failed (end of input, an
// interrupt).
std::optional<std::string> kiv_start_password(const KivStartWords& words, bool* failed);

// Reads one line from the terminal without echo after showing the prompt;
// nullopt when there is no terminal (*no_tty set), at the end of input or on
// an interrupt. The terminal's settings are restored in every case.
std::optional<std::string> kiv_prompt_password(const char* prompt, bool* no_tty);

// Runs kiv_ci of the product home with the options and the password, and
// waits for the ready line (at most wait_seconds). The session's address,
// or nullopt after copying the log's new lines and a reason to standard
// error.
std::optional<std::string> kiv_start_session(const KivStartWords& words,
                                             const std::optional<std::string>& password,
                                             int wait_seconds = 300);
