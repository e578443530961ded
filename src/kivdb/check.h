// Checking a database: the server's consistency tool on its pages and
// tables, then the reference check of the product's tables. The database is
// protected while it is checked, and is left protected when errors were found.
#pragma once

#include <string_view>

// True when the check found nothing; with lock the database is locked
// while the server's steps run.
bool kivdbch_check(std::string_view dbpath, bool lock);
