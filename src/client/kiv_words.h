// The words of the command-line client `kiv`: its command table, the check
// of a command's words before anything runs, and the reading of the start
// options. Nothing here touches a session or the system.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What runs a command.
enum class KivRun {
    Help,     // prints the command list
    Start,    // starts a session
    Stop,     // relayed, then waits for the session to end
    Relay,    // relayed to the session as it stands
    Message,  // announces a text to the sessions of a database
    Missing,  // a command this system does not have: fails with the reason
};

struct KivCommand {
    std::string_view name;
    KivRun run;
    int min_words;  // words after the command's name
    int max_words;
    std::string_view usage;  // "kiv NAME WORDS"
    std::string_view what;   // one line for the command list
};

// The commands, in the order kiv help lists them.
const std::vector<KivCommand>& kiv_commands();
// The command of that name; nullptr when there is none.
const KivCommand* kiv_find_command(std::string_view name);
// The text of `kiv help`.
std::string kiv_help_text();

// Checks the words after "kiv" (the command's name first): the command, or
// nullopt with the one-line reason in *error ("unknown command", the usage).
// Start and message words are checked by their own readers.
std::optional<const KivCommand*> kiv_check_words(const std::vector<std::string>& words,
                                                 std::string* error);

// True when the word is an option: "-" or "/" and a name, except a word with
// one leading "/" and a further "/", which is a path (/srv/db).
bool kiv_is_option(std::string_view word);

// The start options read: the host's own command line without the password,
// and the password when "pw" gave one.
struct KivStartWords {
    std::vector<std::string> ci_args;      // options for kiv_ci, as "-d" "VALUE" ...
    std::optional<std::string> database;   // the value of d
    std::optional<std::string> pref_file;  // the value of f
    std::optional<std::string> password;
    int password_word = -1;  // the index of the password among the words
};

// Reads the words after "start": d, h, n, r, f and their values, the flags q
// and m go to the host; pw gives the password; nogui, deprecated and rc are
// accepted and change nothing. nullopt with the reason in *error for an
// unknown option, a missing value or a word that is no option.
std::optional<KivStartWords> kiv_read_start(const std::vector<std::string>& words,
                                            std::string* error);

// The message words: "-d" with "?NAME" (a database name) or a database path,
// then the text.
struct KivMessageWords {
    std::string database;  // as given, "?" included
    std::string text;
};
std::optional<KivMessageWords> kiv_read_message(const std::vector<std::string>& words,
                                                std::string* error);
