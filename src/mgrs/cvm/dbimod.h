// The Taqen C-call module "dbi": the engine's direct way into the database
// layer (open and close, transactions, bulk queries for the browsers, the
// permanent caches, name checks and key tables). Only the engine carries it.
#pragma once

#include <string>
#include <vector>

// The line that separates the attribute-cache lines from the version-cache
// lines in the text form of the permanent caches.
inline constexpr const char* DBI_PERM_CACHE_MARKER = "=== END OF AT CACHE ===";

// Adds the module's entries ("dbi:Dbi_...") to the C-call master list.
void Dbi_register_ccalls();

// The permanent caches as one list of lines; and back (false when no marker
// line was found or an import failed).
std::vector<std::string> Dbi_get_perm_cache();
bool Dbi_set_perm_cache(const std::vector<std::string>& lines);
