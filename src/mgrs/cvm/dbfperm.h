// The ownership check of the database tree: it must belong to the product's
// administrator (or to root) and grant nothing to its group or to others,
// so that users reach the repository only through the engine. Both
// operations write their reasons to standard error and push nothing.
#pragma once

#include <string_view>

// True when the directory's owner is the administrator or root and the
// directory is secure.
bool dbfperm_check_owner(std::string_view path);
// Makes the administrator the owner of the whole tree and secures it.
bool dbfperm_set_owner(std::string_view path);
