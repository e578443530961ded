// The Taqen parser: tokens to the syntax tree of one module.
#pragma once

#include "compiler/ast.h"

// Parses the source file (and what it includes). With attribute set the
// source has no module header and every function is public. Throws
// CompileError at the first syntax error.
Module tqc_parse(const std::string& path, const std::vector<std::string>& include_dirs,
                 bool attribute);
