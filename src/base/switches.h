// Command-line switches: declared switches are taken out of a program's
// argument vector and recorded, in command-line order, in a process-wide list
// that the program then walks. Words that are not declared switches stay in
// the vector for the program's own use.
//
// A switch is a word made of "-" or "/" and a declared name, exactly and in the
// same case. A word that is "-" or "/" alone ends the switches and is removed.
// A word with one leading "/" and a further "/" ("/srv/db1", "/data/") is a
// path, never a switch.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

enum Switch_Flags : int {
    SWITCH_FLAG = 0,    // stands alone; its value is ""
    SWITCH_VALUE = 1,   // takes the next word as its value
    SWITCH_UNIQUE = 2,  // a later occurrence replaces the earlier one
};

inline constexpr std::size_t SWITCH_MAX_NAME = 32;

// One declared switch.
struct Switch_Decl {
    int id;
    const char* name;              // without its "-" or "/", at most 32 characters
    int flags;                     // Switch_Flags, or-ed
    std::string* value = nullptr;  // when given, receives each occurrence's value
};

// One recorded switch.
struct Switch_Found {
    int id;
    std::string value;
};

// Removes the declared switches (with their values) from argv, records them
// and updates *argc; argv[*argc] becomes nullptr. Recorded switches stay
// recorded across parses. False when a value switch is the last word: *error
// (when given) receives "Switch '%s' requires a value!" with its name, errno
// is ENOENT, and the words before it have already been taken out. A list that
// cannot grow gives "Switch API internal error!".
bool Switch_Parse(int* argc, char** argv, std::string* error,
                  std::initializer_list<Switch_Decl> switches);

// Walks the recorded switches in order; nullopt when there is none (more).
std::optional<Switch_Found> Switch_GetFirst();
std::optional<Switch_Found> Switch_GetNext();
// The recorded switch at the walk position.
std::optional<Switch_Found> Switch_GetCurrent();

// Records one switch; a unique one first drops an earlier record of its id.
// False when the list cannot grow.
bool Switch_AddParsed(int id, std::string_view value, bool unique);
// Removes argv[index] (0 <= index < *argc): later words move down and *argc
// decreases; argv[*argc] becomes nullptr.
void Switch_RemoveArg(int* argc, char** argv, int index);

// True for a word with one leading "/" and a further "/": such a word is a
// path argument, never a switch or an option.
bool Switch_IsPathWord(const char* word);
