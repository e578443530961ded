// The checker and code generator: a parsed module to its object image.
#pragma once

#include "compiler/ast.h"
#include "compiler/objimage.h"

// Checks the module and generates its image; module_name names the image
// (the module header's name, or the attribute module's stand-in name).
// Throws CompileError at the first error.
ObjImage tqc_generate(const Module& module, const std::string& module_name);
