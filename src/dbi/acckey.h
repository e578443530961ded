// The engine's side of accelerated attributes: the key of one (attribute,
// value) pair in acckeys, the key column of one version when such an
// attribute changes, and the removal of keys no version uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "dbi/dbcv.h"

// The key of (name, value); 0 when there is none, -1 after a reported SQL
// failure. No value and the empty value are the same (stored as NULL).
std::int32_t dbcv_get_acc_key(std::string_view name, std::optional<std::string_view> value);
// Stores the key of the value in the version's key column for the attribute
// (creating the pair when new), or NULL without a value. An attribute that
// is not accelerated succeeds at once. Requires an engine transaction.
bool dbcv_update_acc_keys(CVID cvid, std::string_view name, std::optional<std::string_view> value);
// Deletes every key that no version refers to, one transaction per key
// column; a key taken up meanwhile stays.
bool dbcv_cleanup_acckeys();
