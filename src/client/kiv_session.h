// The client's side of a session: where the session is, and the relay of a
// command's words to it. A session is a kiv_ci process that serves
// ciserver:kiv_command to processes of its own system user; its answer is
// the exit code ("0" or "1") followed by "o:" lines for standard output and
// "e:" lines for standard error, in order.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The user's own directory of session files: $HOME/.kiv (the password
// database's home when HOME is unset).
std::string kiv_user_dir();
// The file that names the user's last session: kiv_user_dir()/session.
std::string kiv_session_file();

// The session's address: KIV_ADDR when set and not empty, else the first
// line of the session file; nullopt when neither names one.
std::optional<std::string> kiv_session_addr();

// Sends the words to the session at addr and waits for its answer; nullopt
// (and nothing on the error stack) when the session cannot be reached, is
// not a process of this host running as this user, or gave no answer of
// the expected form.
std::optional<std::vector<std::string>> kiv_relay(const std::string& addr,
                                                  const std::vector<std::string>& words);

// Writes an answer's lines to standard output and standard error, each line
// followed by a line end, and returns its exit code (1 for an answer that
// starts with anything but "0").
int kiv_print_answer(const std::vector<std::string>& answer);

// Waits until the connection to the session at addr is gone, at most
// seconds; false when it still stands.
bool kiv_wait_session_end(const std::string& addr, int seconds);
