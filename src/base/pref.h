// Preference files: ini-style files of sections and keys.
//
// The store (PREF) is an in-memory model of sections and keys that reads and
// writes such files and answers typed queries. Each key carries a write
// flag: a save writes the flagged keys only, so that only what the user
// changed goes back to the user's file. Section and key names ignore letter
// case; values are compared exactly. Comment lines are kept as keys named
// "#Comment" in file order.
//
// The product preferences are one store per process, built by pref_Init
// from built-in defaults, the caller's defaults, the home's etc/kiv.ini and
// the user's file (whose keys are flagged), and written back to the user's
// file by pref_Write.
//
// Failures return false or nullopt and leave the reason in errno; nothing is
// printed or pushed on the error-message stack.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Write-flag modes of the set operations. Any other value leaves the flag as
// it was (a new key gets 0).
enum PrefMode : int {
    PREF_NOSAVE = 0,          // clears the flag
    PREF_SAVE = 1,            // sets it
    PREF_SAVE_IF_CHANGED = 2  // sets it when an existing key gets another value
};

// What Pref_GetType finds.
enum PrefType : int {
    PREF_TYPE_MISSING = 0,
    PREF_TYPE_TEXT = 1,
    PREF_TYPE_BOOLEAN = 2,  // "TRUE" or "FALSE" in any case
    PREF_TYPE_INTEGER = 3,  // an optional sign and decimal digits
    PREF_TYPE_REAL = 4,     // any other decimal number, such as 0.5 or 1e3
};

inline constexpr std::string_view PREF_COMMENT = "#Comment";
inline constexpr std::size_t PREF_NAME_MAX = 1024;  // longer names are cut
inline constexpr std::size_t PREF_LINE_MAX = 4096;  // longer lines are read in pieces

struct PREF_KEY {
    std::string name;
    std::string value;
    bool write = false;
};

struct PREF_SECTION {
    std::string name;
    std::vector<PREF_KEY> keys;  // in order of insertion
};

struct PREF {
    std::vector<PREF_SECTION> sections;  // in order of creation
};

// A section, key and value; a null value creates the section alone.
struct PrefEntry {
    const char* section;
    const char* key;
    const char* value;
};

// ---- The store -------------------------------------------------------------

// Makes a new store holding the entries, set with mode 0.
bool Pref_Create(PREF& out, std::initializer_list<PrefEntry> entries = {});
// Reads a file into the store, every key set with mode. Keys before the
// first section header go to default_section, or are dropped without one.
// false when the file can't be opened; the store is then as it was.
bool Pref_Load(PREF& pref, const char* file, const char* default_section, int mode);
// Writes the flagged keys of the sections that have some, replacing the file
// safely (written beside it and renamed over it; a link's target is
// replaced). An empty file when nothing is flagged. false when the file
// can't be written; the old file and the store are then as they were.
bool Pref_Save(const PREF& pref, const char* file);
// Sets every flagged key of source in dest with mode 1.
bool Pref_Merge(PREF& dest, const PREF& source);

std::optional<std::string> Pref_Get(const PREF& pref, std::string_view section,
                                    std::string_view key);
std::string Pref_GetDflt(const PREF& pref, std::string_view section, std::string_view key,
                         std::string_view dflt);
// The value's leading decimal number ("%d" reading; 0 when none), else 0 or dflt.
int Pref_GetInteger(const PREF& pref, std::string_view section, std::string_view key);
int Pref_GetIntegerDflt(const PREF& pref, std::string_view section, std::string_view key, int dflt);
double Pref_GetReal(const PREF& pref, std::string_view section, std::string_view key, double dflt);
// True when the value is "TRUE" in any case; a missing key gives false or dflt.
bool Pref_GetBoolean(const PREF& pref, std::string_view section, std::string_view key);
bool Pref_GetBooleanDflt(const PREF& pref, std::string_view section, std::string_view key,
                         bool dflt);

// Creates the section when missing and, with a value, sets the key: a key
// set anew moves to the end of its section. A "#Comment" key is always added.
bool Pref_Set(PREF& pref, std::string_view section, std::string_view key, const char* value,
              int mode);
bool Pref_SetInteger(PREF& pref, std::string_view section, std::string_view key, int value,
                     int mode);
bool Pref_SetReal(PREF& pref, std::string_view section, std::string_view key, double value,
                  int mode);
bool Pref_SetBoolean(PREF& pref, std::string_view section, std::string_view key, bool value,
                     int mode);
// Removes a key; true also when there is none.
bool Pref_RemoveKey(PREF& pref, std::string_view section, std::string_view key);

bool Pref_IsSection(const PREF& pref, std::string_view section);
bool Pref_IsThere(const PREF& pref, std::string_view section, std::string_view key);
// The number of keys of the section, comments included; 0 when it is missing.
int Pref_GetCount(const PREF& pref, std::string_view section);
// Name "=" value / name / value of the key at index (from 0) of the section;
// nullopt when out of range.
std::optional<std::string> Pref_GetOffset(const PREF& pref, std::string_view section, int index);
std::optional<std::string> Pref_GetOffsetName(const PREF& pref, std::string_view section,
                                              int index);
std::optional<std::string> Pref_GetOffsetValue(const PREF& pref, std::string_view section,
                                               int index);
PrefType Pref_GetType(const PREF& pref, std::string_view section, std::string_view key);
// Name "=" value of every key of the section in order; empty when it is missing.
std::vector<std::string> Pref_GetSection(const PREF& pref, std::string_view section);

// ---- The product preferences -----------------------------------------------

// Names the user's preference file: the absolute form of path, or without
// one kiv.ini in the user's home directory; exported as KIV_PREF_FILE.
bool pref_SetFileName(const char* path);
// The user's preference file named so far; "" before any.
std::string pref_GetFileName();
// Builds the process's store afresh: the built-in defaults, the caller's
// entries (mode 0), etc/kiv.ini of the product home (mode 0), then the
// user's file (mode 1, so that its keys are written back), the last two with
// default section "Options". false when the local host name can't be had.
bool pref_Init(std::initializer_list<PrefEntry> entries = {});
// Pref_Save of the whole store to file, or to the user's file when file is
// null or empty.
bool pref_Write(const char* file);

// In terminal mode (prod_GetModeTty() == 1) the key "Cli." + key of the same
// section is preferred when it exists.
std::optional<std::string> pref_Get(std::string_view section, std::string_view key);
bool pref_IsThere(std::string_view section, std::string_view key);
bool pref_GetBoolean(std::string_view section, std::string_view key);
bool pref_GetBooleanDflt(std::string_view section, std::string_view key, bool dflt);
int pref_GetInteger(std::string_view section, std::string_view key);
PrefType pref_GetType(std::string_view section, std::string_view key);
int pref_GetCount(std::string_view section);
bool pref_Set(std::string_view section, std::string_view key, const char* value, int mode);
bool pref_SetBoolean(std::string_view section, std::string_view key, bool value, int mode);
bool pref_SetInteger(std::string_view section, std::string_view key, int value, int mode);
std::optional<std::string> pref_GetOffset(std::string_view section, int index);
std::optional<std::string> pref_GetOffsetName(std::string_view section, int index);
std::optional<std::string> pref_GetOffsetValue(std::string_view section, int index);
std::vector<std::string> pref_GetSection(std::string_view section);
// Makes Options/database end in the name "db" (appending "/db", flagged),
// the form the database layer wants; a save writes it without "/db" again.
bool pref_FixDatabaseOption();
