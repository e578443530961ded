// The list of accelerated attributes: each has a key number n naming the
// column acc_key_n of compver, first the default attributes (control rows
// 10 to 49), then the user-defined ones (control rows 50 to 99). And the
// builder that fills acckeys and one key column from the attribute rows.
//
// The lists are loaded once per process; the operations that change them
// write the control rows first and keep the copy in step. Errors of these
// administration operations are printed to standard error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrion/sqlrt.h"

// The key columns of compver: acc_key_0 to acc_key_19.
inline constexpr int DBU_KEY_COLUMNS = 20;
inline constexpr int DBU_MAX_DEFAULT_KEYS = 40;
inline constexpr int DBU_MAX_USER_KEYS = 50;

// Loads both lists unless loaded; every other operation calls it first.
void dbu_load_acc_keys();
// Forgets the loaded lists, so that the next call reads the control rows.
void dbu_unload_acc_keys();
// The built-in default names, keys 0 to 8.
const std::vector<std::string>& dbu_builtin_acc_attrs();
// The highest default key number (-1 when none), and the highest key number.
int dbu_get_max_default_acckeys();
int dbu_get_max_acckeys();
// The key number of an accelerated attribute (exact match), -1 when none.
int dbu_get_acc_key_number(std::string_view name);
// The name of a key number; the key must not exceed dbu_get_max_acckeys().
const std::string& dbu_get_acc_key_name(int key);

// Sets default n (0 to 39, at most one past the last, and a key column must
// be left for it); false with a message.
bool dbu_set_default_acc_key(int n, std::string_view name);
bool dbu_clear_default_acc_keys();
// Clears the defaults, then sets the built-in ones.
bool dbu_reset_default_acc_keys();
// Appends a user-defined name; refused (nothing stored) when its key number
// would pass the last key column or the list is full.
bool dbu_add_user_acc_key(std::string_view name);
bool dbu_remove_user_acc_keys();
// Replaces the user-defined names by a comma list and builds their keys.
bool dbu_set_user_acc_keys(std::string_view list);
// "BUILT-IN: a,b USER DEFINED: c,d"; nullopt when it would not fit in size
// bytes (terminator included).
std::optional<std::string> dbu_list_acc_keys(std::size_t size);
// Fills acckeys for the attribute and stores the key of every version's value
// in acc_key_n, committing in batches; false after a printed error.
bool dbu_build_acc_key(std::string_view name, int n);
// A fetched text value as the text it holds, up to its terminating NUL;
// "" for NULL.
std::string dbi_blob_string(const DbLocator& locator);
