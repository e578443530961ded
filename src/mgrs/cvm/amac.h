// Attribute macros: the modules compiled from method attributes.
//
// A method attribute's Taqen source is compiled by the product's compiler
// (bin/kiv_tqc of the home) into a module named "attr:<id>", loaded from a
// memory file ("<prefix>:attr:<id>") into the process's object set. The
// compiled bytes are also kept in the database as a 4-byte big-endian length
// and the object, so that later engines load them without compiling.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tqc/value/dval.h"
#include "util/mtx.h"

struct TQCARGS;

// The module name of an attribute: "attr:<id>".
std::string amac_module_name(std::int32_t atid);
// Compiles the source and loads it, replacing a loaded module of the
// attribute; the module index, -1 after writing "Taqen compile failed!!"
// (the caller reports 13703). modify_time is the attribute's, remembered
// with the module.
int amac_compile(MTXID mtx, std::string_view source, std::int32_t atid,
                 std::int32_t modify_time = 0);
// Loads a module from its stored form, replacing a loaded one; the index,
// -1 when the bytes are damaged.
int amac_load_stored(MTXID mtx, std::string_view stored, std::int32_t atid,
                     std::int32_t modify_time = 0);
// The loaded module of the attribute, or -1 (after unloading it, so that the
// caller loads or compiles again) when there is none or it may be stale: it
// was marked by amac_forget, the attribute changed after the time remembered
// at loading, or the given source differs from the one it was compiled from.
// A module loaded without a remembered time counts as current only when it
// was loaded in a later second than the change.
int amac_find_module(std::int32_t atid, std::int32_t modify_time, std::string_view source = {});
// Marks the attribute's module stale, so that the next amac_find_module
// unloads it (a forced recompilation).
void amac_forget(std::int32_t atid);
// Calls function of the module with argument checking.
bool amac_call(MTXID mtx, int module, std::string_view function, TQCARGS* args, DVAL* result);
// The stored form of a loaded attribute module; nullopt when it has none.
std::optional<std::string> amac_module_bytes(int module);
// Loads the module "name" from the memory file.
bool amac_load_module(MTXID mtx, std::string_view memfile, std::string_view name);
// Every value passes the check of a data attribute's type.
bool amac_check_value(const DVAL* value, std::string_view type_spec);
// The compiler's argument vector: <home>/bin/kiv_tqc -a, -I for each include
// directory and <home>/include, -o object, source.
std::vector<std::string> amac_command(std::string_view home,
                                      const std::vector<std::string>& includes,
                                      std::string_view object, std::string_view source);
