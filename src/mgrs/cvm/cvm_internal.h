// What the files of the version manager share and nobody else uses.
#pragma once

#include <string>
#include <vector>

#include "mgrs/cvm/cvm.h"

// Drops the type cache and forgets the meta types (a new database).
void cvm_names_reset();
// Registers the type cache with the managers' caches.
void cvm_names_install();

// The rule arguments of a relation's security check, from its target.
struct RuleArgs;
bool cvm_relation_rule_args(CVID target, std::string_view name, RuleArgs* args);

// The version's own attributes minus the built-in ones; nullopt on error.
std::optional<std::vector<std::string>> cvm_own_attrs(CVID cv);
