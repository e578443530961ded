// The built-in method table. The rows are one table, transcribed from the
// method descriptions; the order groups them by family.
#include "tqc/image/methods.h"

#include "tqc/image/inst.h"
#include "tqc/value/dval.h"

#include <array>
#include <bitset>

namespace {

// clang-format off
constexpr TINST_METH kMethods[] = {
    {"length", BT_STRING, 0, OP_STRING, 0, {}, MM_BASE, BT_INTEGER},
    {"substr", BT_STRING, 1, OP_STRING, 0, {{"a", MM_BASE, BT_INTEGER}, {"b", MM_BASE, BT_INTEGER}}, MM_BASE, BT_STRING},
    {"parse", BT_STRING, 2, OP_STRING, 0, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_BOOLEAN}}, MM_ARRAY, BT_STRING},
    {"rest", BT_STRING, 3, OP_STRING, 0, {{"a", MM_BASE, BT_INTEGER}}, MM_BASE, BT_STRING},
    {"chop", BT_STRING, 4, OP_STRING, 1, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_STRING},
    {"replace", BT_STRING, 5, OP_STRING, 1, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_STRING}, {"c", MM_BASE, BT_BOOLEAN}}, MM_BASE, BT_STRING},
    {"index", BT_STRING, 6, OP_STRING, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_INTEGER},
    {"rindex", BT_STRING, 7, OP_STRING, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_INTEGER},
    {"regindex", BT_STRING, 8, OP_STRING, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_INTEGER},
    {"rregindex", BT_STRING, 9, OP_STRING, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_INTEGER},
    {"extract", BT_STRING, 10, OP_STRING, 1, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_BOOLEAN}}, MM_BASE, BT_STRING},
    {"split", BT_STRING, 11, OP_STRING, 0, {{"a", MM_BASE, BT_STRING}}, MM_ARRAY, BT_STRING},
    {"to_taqen", BT_STRING, 34, OP_STRING, 0, {}, MM_BASE, BT_GENERIC},
    {"hex2bin", BT_STRING, 160, OP_STRING, 0, {}, MM_BASE, BT_BINARY},
    {"getCharCount", BT_STRING, 201, OP_STRING, 0, {}, MM_BASE, BT_INTEGER},
    {"lengthInACP", BT_STRING, 202, OP_STRING, 0, {}, MM_BASE, BT_INTEGER},
    {"substr_in_chars", BT_STRING, 203, OP_STRING, 0, {{"a", MM_BASE, BT_INTEGER}, {"b", MM_BASE, BT_INTEGER}}, MM_BASE, BT_STRING},
    {"join", BT_ARRAY, 12, OP_ARRAY, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_STRING},
    {"push", BT_ARRAY, 13, OP_ARRAY, 1, {{"a", MM_ELEM, BT_VOID}}, MM_BASE, BT_INTEGER},
    {"pop", BT_ARRAY, 14, OP_ARRAY, 1, {}, MM_ELEM, BT_VOID},
    {"size", BT_ARRAY, 15, OP_ARRAY, 0, {}, MM_BASE, BT_INTEGER},
    {"min", BT_ARRAY, 16, OP_ARRAY, 0, {}, MM_BASE, BT_INTEGER},
    {"max", BT_ARRAY, 17, OP_ARRAY, 0, {}, MM_BASE, BT_INTEGER},
    {"insert", BT_ARRAY, 18, OP_ARRAY, 1, {{"a", MM_BASE, BT_INTEGER}, {"b", MM_ELEM, BT_VOID}}, MM_BASE, BT_INTEGER},
    {"delete", BT_ARRAY, 19, OP_ARRAY, 1, {{"a", MM_BASE, BT_INTEGER}}, MM_ELEM, BT_VOID},
    {"shift", BT_ARRAY, 20, OP_ARRAY, 1, {}, MM_ELEM, BT_VOID},
    {"unshift", BT_ARRAY, 21, OP_ARRAY, 1, {{"a", MM_ELEM, BT_VOID}}, MM_BASE, BT_INTEGER},
    {"clear", BT_ARRAY, 22, OP_ARRAY, 1, {}, MM_BASE, BT_VOID},
    {"sort", BT_ARRAY, 23, OP_ARRAY, 1, {}, MM_BASE, BT_VOID},
    {"concatenate", BT_ARRAY, 148, OP_ARRAY, 1, {{"a", MM_SELF, BT_VOID}}, MM_BASE, BT_VOID},
    {"index", BT_TABLE, 6, OP_TABLE, 0, {{"a", MM_BASE, BT_INTEGER}}, MM_KEY, BT_VOID},
    {"delete", BT_TABLE, 24, OP_TABLE, 1, {{"a", MM_KEY, BT_VOID}}, MM_VALUE, BT_VOID},
    {"exists", BT_TABLE, 25, OP_TABLE, 0, {{"a", MM_KEY, BT_VOID}}, MM_BASE, BT_BOOLEAN},
    {"clear", BT_TABLE, 26, OP_TABLE, 1, {}, MM_BASE, BT_VOID},
    {"set_default", BT_TABLE, 27, OP_TABLE, 1, {{"a", MM_VALUE, BT_VOID}}, MM_BASE, BT_VOID},
    {"keys", BT_TABLE, 28, OP_TABLE, 0, {}, MM_KEY_ARRAY, BT_VOID},
    {"values", BT_TABLE, 29, OP_TABLE, 0, {}, MM_VALUE_ARRAY, BT_VOID},
    {"size", BT_TABLE, 30, OP_TABLE, 0, {}, MM_BASE, BT_INTEGER},
    {"set_size", BT_TABLE, 147, OP_TABLE, 1, {{"a", MM_BASE, BT_INTEGER}}, MM_BASE, BT_VOID},
    {"length", BT_BINARY, 0, OP_BINARY, 0, {}, MM_BASE, BT_INTEGER},
    {"concatenate", BT_BINARY, 148, OP_BINARY, 1, {{"a", MM_BASE, BT_BINARY}}, MM_BASE, BT_BINARY},
    {"bin2hex", BT_BINARY, 159, OP_BINARY, 0, {}, MM_BASE, BT_STRING},
    {"slice", BT_BINARY, 161, OP_BINARY, 0, {{"a", MM_BASE, BT_INTEGER}, {"b", MM_BASE, BT_INTEGER}}, MM_BASE, BT_BINARY},
    {"sin", BT_FLOAT, 96, OP_FLOAT, 0, {}, MM_BASE, BT_FLOAT},
    {"cos", BT_FLOAT, 97, OP_FLOAT, 0, {}, MM_BASE, BT_FLOAT},
    {"tan", BT_FLOAT, 98, OP_FLOAT, 0, {}, MM_BASE, BT_FLOAT},
    {"asin", BT_FLOAT, 99, OP_FLOAT, 0, {}, MM_BASE, BT_FLOAT},
    {"acos", BT_FLOAT, 100, OP_FLOAT, 0, {}, MM_BASE, BT_FLOAT},
    {"atan", BT_FLOAT, 101, OP_FLOAT, 0, {}, MM_BASE, BT_FLOAT},
    {"log", BT_FLOAT, 102, OP_FLOAT, 0, {}, MM_BASE, BT_FLOAT},
    {"exp", BT_FLOAT, 103, OP_FLOAT, 0, {}, MM_BASE, BT_FLOAT},
    {"sqrt", BT_FLOAT, 104, OP_FLOAT, 0, {}, MM_BASE, BT_FLOAT},
    {"abs", BT_FLOAT, 105, OP_FLOAT, 0, {}, MM_BASE, BT_FLOAT},
    {"init", BT_INTEGER, 33, OP_INIT, 0, {}, MM_BASE, BT_BOOLEAN},
    {"init", BT_BOOLEAN, 33, OP_INIT, 0, {}, MM_BASE, BT_BOOLEAN},
    {"init", BT_ENUM, 33, OP_INIT, 0, {}, MM_BASE, BT_BOOLEAN},
    {"init", BT_BSITE, 33, OP_INIT, 0, {}, MM_BASE, BT_BOOLEAN},
    {"init", BT_COLL, 33, OP_INIT, 0, {}, MM_BASE, BT_BOOLEAN},
    {"init", BT_CONN, 33, OP_INIT, 0, {}, MM_BASE, BT_BOOLEAN},
    {"init", BT_CV, 33, OP_INIT, 0, {}, MM_BASE, BT_BOOLEAN},
    {"init", BT_PROC, 33, OP_INIT, 0, {}, MM_BASE, BT_BOOLEAN},
    {"init", BT_PROD, 33, OP_INIT, 0, {}, MM_BASE, BT_BOOLEAN},
    {"init", BT_TIME, 33, OP_INIT, 0, {}, MM_BASE, BT_BOOLEAN},
    {"init", BT_FLOAT, 33, OP_INIT, 0, {}, MM_BASE, BT_BOOLEAN},
    {"init", BT_STRING, 33, OP_INIT, 0, {}, MM_BASE, BT_BOOLEAN},
    {"init", BT_ARRAY, 33, OP_INIT, 0, {}, MM_BASE, BT_BOOLEAN},
    {"init", BT_TABLE, 33, OP_INIT, 0, {}, MM_BASE, BT_BOOLEAN},
    {"init", BT_GENERIC, 33, OP_INIT, 0, {}, MM_BASE, BT_BOOLEAN},
    {"init", BT_BINARY, 33, OP_INIT, 0, {}, MM_BASE, BT_BOOLEAN},
    {"to_ascii", BT_INTEGER, 33, OP_2ASC, 0, {}, MM_BASE, BT_STRING},
    {"to_ascii", BT_BOOLEAN, 33, OP_2ASC, 0, {}, MM_BASE, BT_STRING},
    {"to_ascii", BT_ENUM, 33, OP_2ASC, 0, {}, MM_BASE, BT_STRING},
    {"to_ascii", BT_BSITE, 33, OP_2ASC, 0, {}, MM_BASE, BT_STRING},
    {"to_ascii", BT_COLL, 33, OP_2ASC, 0, {}, MM_BASE, BT_STRING},
    {"to_ascii", BT_CONN, 33, OP_2ASC, 0, {}, MM_BASE, BT_STRING},
    {"to_ascii", BT_CV, 33, OP_2ASC, 0, {}, MM_BASE, BT_STRING},
    {"to_ascii", BT_PROC, 33, OP_2ASC, 0, {}, MM_BASE, BT_STRING},
    {"to_ascii", BT_PROD, 33, OP_2ASC, 0, {}, MM_BASE, BT_STRING},
    {"to_ascii", BT_TIME, 33, OP_2ASC, 0, {}, MM_BASE, BT_STRING},
    {"to_ascii", BT_FLOAT, 33, OP_2ASC, 0, {}, MM_BASE, BT_STRING},
    {"to_ascii", BT_STRING, 33, OP_2ASC, 0, {}, MM_BASE, BT_STRING},
    {"to_ascii", BT_ARRAY, 33, OP_2ASC, 0, {}, MM_BASE, BT_STRING},
    {"to_ascii", BT_TABLE, 33, OP_2ASC, 0, {}, MM_BASE, BT_STRING},
    {"to_ascii", BT_GENERIC, 33, OP_2ASC, 0, {}, MM_BASE, BT_STRING},
    {"to_ascii", BT_COMP, 33, OP_2ASC, 0, {}, MM_BASE, BT_STRING},
    {"to_ascii", BT_BINARY, 33, OP_2ASC, 0, {}, MM_BASE, BT_STRING},
    {"base_type", BT_GENERIC, 140, OP_GENERIC, 0, {}, MM_BASE, BT_STRING},
    {"first", BT_ENUM, 31, OP_PUSH, 0, {}, MM_SELF, BT_VOID},
    {"last", BT_ENUM, 32, OP_PUSH, 0, {}, MM_SELF, BT_VOID},
    {"attr_exists", BT_CV, 25, OP_CV, 0, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_BOOLEAN}}, MM_BASE, BT_BOOLEAN},
    {"identify", BT_CV, 35, OP_CV, 1, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_STRING}, {"c", MM_BASE, BT_STRING}, {"d", MM_BASE, BT_STRING}}, MM_BASE, BT_BOOLEAN},
    {"attr_value", BT_CV, 36, OP_CV, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_GENERIC},
    {"asm_root", BT_CV, 37, OP_CV, 0, {}, MM_BASE, BT_CV},
    {"type_cv", BT_CV, 38, OP_CV, 0, {}, MM_BASE, BT_CV},
    {"children", BT_CV, 44, OP_CV, 0, {{"a", MM_BASE, BT_CV}}, MM_ARRAY, BT_CV},
    {"parents", BT_CV, 45, OP_CV, 0, {{"a", MM_BASE, BT_CV}}, MM_ARRAY, BT_CV},
    {"asm_parents", BT_CV, 46, OP_CV, 0, {}, MM_ARRAY, BT_CV},
    {"binding_sites", BT_CV, 49, OP_CV, 0, {}, MM_ARRAY, BT_BSITE},
    {"attr_set_value", BT_CV, 50, OP_CV, 0, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_GENERIC}}, MM_BASE, BT_BOOLEAN},
    {"create", BT_CV, 51, OP_CV, 1, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_STRING}, {"c", MM_BASE, BT_STRING}, {"d", MM_BASE, BT_STRING}, {"e", MM_BASE, BT_CV}}, MM_BASE, BT_BOOLEAN},
    {"delete", BT_CV, 52, OP_CV, 0, {}, MM_BASE, BT_BOOLEAN},
    {"attributes", BT_CV, 53, OP_CV, 0, {{"a", MM_BASE, BT_BOOLEAN}}, MM_ARRAY, BT_STRING},
    {"model_types", BT_CV, 54, OP_CV, 0, {{"a", MM_BASE, BT_STRING}}, MM_ARRAY, BT_CV},
    {"attr_type_cv", BT_CV, 56, OP_CV, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_CV},
    {"attr_edit", BT_CV, 57, OP_CV, 0, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_BOOLEAN}}, MM_BASE, BT_BOOLEAN},
    {"next", BT_CV, 63, OP_CV, 1, {{"a", MM_BASE, BT_INTEGER}}, MM_BASE, BT_BOOLEAN},
    {"model", BT_CV, 64, OP_CV, 0, {}, MM_BASE, BT_CV},
    {"derive", BT_CV, 65, OP_CV, 1, {{"a", MM_BASE, BT_CV}, {"b", MM_BASE, BT_CV}, {"c", MM_BASE, BT_STRING}, {"d", MM_BASE, BT_STRING}, {"e", MM_BASE, BT_STRING}, {"f", MM_BASE, BT_STRING}, {"g", MM_BASE, BT_BOOLEAN}}, MM_BASE, BT_BOOLEAN},
    {"add_predecessor", BT_CV, 66, OP_CV, 0, {{"a", MM_BASE, BT_CV}}, MM_BASE, BT_BOOLEAN},
    {"delete_predecessor", BT_CV, 67, OP_CV, 0, {{"a", MM_BASE, BT_CV}}, MM_BASE, BT_BOOLEAN},
    {"predecessors", BT_CV, 69, OP_CV, 0, {}, MM_ARRAY, BT_CV},
    {"successors", BT_CV, 70, OP_CV, 0, {}, MM_ARRAY, BT_CV},
    {"attr_create", BT_CV, 71, OP_CV, 0, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_CV}}, MM_BASE, BT_BOOLEAN},
    {"attr_delete", BT_CV, 72, OP_CV, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_BOOLEAN},
    {"attr_edit_type", BT_CV, 73, OP_CV, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_INTEGER},
    {"ui_info", BT_CV, 76, OP_CV, 0, {}, MM_BASE, BT_GENERIC},
    {"set_ui_info", BT_CV, 77, OP_CV, 0, {{"a", MM_BASE, BT_GENERIC}}, MM_BASE, BT_BOOLEAN},
    {"attr_eval", BT_CV, 78, OP_CV, 0, {{"a", MM_BASE, BT_STRING}, {"b", MM_ARRAY, BT_GENERIC}}, MM_BASE, BT_GENERIC},
    {"ordered_bsites", BT_CV, 79, OP_CV, 0, {}, MM_ARRAY, BT_BSITE},
    {"attr_mod_time", BT_CV, 80, OP_CV, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_TIME},
    {"dflt_attr_value", BT_CV, 81, OP_CV, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_GENERIC},
    {"dflt_attr_set_value", BT_CV, 82, OP_CV, 0, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_GENERIC}}, MM_BASE, BT_BOOLEAN},
    {"dflt_attr_create", BT_CV, 83, OP_CV, 0, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_CV}}, MM_BASE, BT_BOOLEAN},
    {"dflt_attr_delete", BT_CV, 84, OP_CV, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_BOOLEAN},
    {"dflt_attr_edit", BT_CV, 85, OP_CV, 0, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_BOOLEAN}}, MM_BASE, BT_BOOLEAN},
    {"dflt_attr_mod_time", BT_CV, 87, OP_CV, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_TIME},
    {"dflt_create", BT_CV, 88, OP_CV, 1, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_STRING}, {"c", MM_BASE, BT_STRING}, {"d", MM_BASE, BT_STRING}, {"e", MM_BASE, BT_CV}}, MM_BASE, BT_BOOLEAN},
    {"dflt_delete", BT_CV, 89, OP_CV, 0, {}, MM_BASE, BT_BOOLEAN},
    {"dflt_derive", BT_CV, 90, OP_CV, 1, {{"a", MM_BASE, BT_CV}, {"b", MM_BASE, BT_CV}, {"c", MM_BASE, BT_STRING}, {"d", MM_BASE, BT_STRING}, {"e", MM_BASE, BT_STRING}, {"f", MM_BASE, BT_STRING}, {"g", MM_BASE, BT_BOOLEAN}}, MM_BASE, BT_BOOLEAN},
    {"dflt_set_status", BT_CV, 92, OP_CV, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_BOOLEAN},
    {"asm_members", BT_CV, 112, OP_CV, 0, {}, MM_ARRAY, BT_CV},
    {"attr_file", BT_CV, 114, OP_CV, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_STRING},
    {"dflt_attr_file", BT_CV, 115, OP_CV, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_STRING},
    {"attr_delete_file", BT_CV, 116, OP_CV, 0, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_STRING}}, MM_BASE, BT_BOOLEAN},
    {"dflt_attr_delete_file", BT_CV, 117, OP_CV, 0, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_STRING}}, MM_BASE, BT_BOOLEAN},
    {"attr_is_dependency", BT_CV, 118, OP_CV, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_BOOLEAN},
    {"attr_is_protected", BT_CV, 119, OP_CV, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_BOOLEAN},
    {"attr_compile", BT_CV, 120, OP_CV, 0, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_BOOLEAN}}, MM_BASE, BT_BOOLEAN},
    {"attr_owner", BT_CV, 122, OP_CV, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_CV},
    {"traverse", BT_CV, 133, OP_CV, 1, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_STRING}, {"c", MM_BASE, BT_STRING}, {"d", MM_BASE, BT_STRING}}, MM_BASE, BT_INTEGER},
    {"attr_set_name", BT_CV, 135, OP_CV, 0, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_STRING}}, MM_BASE, BT_BOOLEAN},
    {"attr_copy", BT_CV, 136, OP_CV, 0, {{"a", MM_BASE, BT_CV}, {"b", MM_ARRAY, BT_STRING}}, MM_BASE, BT_BOOLEAN},
    {"attr_string", BT_CV, 137, OP_CV, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_STRING},
    {"dflt_attr_string", BT_CV, 138, OP_CV, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_STRING},
    {"legal_states", BT_CV, 139, OP_CV, 0, {}, MM_ARRAY, BT_STRING},
    {"type_by_name", BT_CV, 141, OP_CV, 0, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_STRING}}, MM_BASE, BT_CV},
    {"fullname", BT_CV, 149, OP_CV, 0, {}, MM_BASE, BT_STRING},
    {"asm_children", BT_CV, 152, OP_CV, 0, {}, MM_ARRAY, BT_CV},
    {"tagged_bsites", BT_CV, 153, OP_CV, 0, {{"a", MM_BASE, BT_STRING}}, MM_ARRAY, BT_BSITE},
    {"copy_parts", BT_CV, 155, OP_CV, 0, {{"a", MM_BASE, BT_CV}, {"b", MM_BASE, BT_STRING}, {"c", MM_BASE, BT_INTEGER}}, MM_BASE, BT_BOOLEAN},
    {"dflt_attr_set_name", BT_CV, 156, OP_CV, 0, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_STRING}}, MM_BASE, BT_BOOLEAN},
    {"attr_set_mod_time", BT_CV, 157, OP_CV, 0, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_TIME}}, MM_BASE, BT_BOOLEAN},
    {"dflt_attr_set_mod_time", BT_CV, 158, OP_CV, 0, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_TIME}}, MM_BASE, BT_BOOLEAN},
    {"relate", BT_CV, 162, OP_CV, 0, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_CV}}, MM_BASE, BT_BOOLEAN},
    {"unrelate", BT_CV, 163, OP_CV, 0, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_CV}}, MM_BASE, BT_BOOLEAN},
    {"related_cvs", BT_CV, 164, OP_CV, 0, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_BOOLEAN}}, MM_ARRAY, BT_CV},
    {"relationships", BT_CV, 165, OP_CV, 0, {}, MM_ARRAY, BT_STRING},
    {"super_type", BT_CV, 166, OP_CV, 0, {}, MM_BASE, BT_CV},
    {"attribute_values", BT_CV, 167, OP_CV, 0, {{"a", MM_BASE, BT_BOOLEAN}, {"b", MM_ARRAY, BT_STRING}}, MM_ARRAY, BT_GENERIC},
    {"exists", BT_CV, 172, OP_CV, 0, {}, MM_BASE, BT_BOOLEAN},
    {"objectname", BT_CV, 173, OP_CV, 0, {}, MM_BASE, BT_STRING},
    {"dflt_objectname", BT_CV, 174, OP_CV, 0, {}, MM_BASE, BT_STRING},
    {"identify_fullname", BT_CV, 175, OP_CV, 1, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_BOOLEAN},
    {"displayname", BT_CV, 176, OP_CV, 0, {}, MM_BASE, BT_STRING},
    {"dflt_displayname", BT_CV, 177, OP_CV, 0, {}, MM_BASE, BT_STRING},
    {"sourcename", BT_CV, 178, OP_CV, 0, {}, MM_BASE, BT_STRING},
    {"attr_file_name", BT_CV, 179, OP_CV, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_STRING},
    {"dflt_attr_file_name", BT_CV, 180, OP_CV, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_STRING},
    {"attr_create_setval", BT_CV, 185, OP_CV, 0, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_CV}, {"c", MM_BASE, BT_GENERIC}}, MM_BASE, BT_BOOLEAN},
    {"dflt_attr_create_setval", BT_CV, 186, OP_CV, 0, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_CV}, {"c", MM_BASE, BT_GENERIC}}, MM_BASE, BT_BOOLEAN},
    {"bound_bsites", BT_CV, 187, OP_CV, 0, {{"a", MM_BASE, BT_CV}}, MM_ARRAY, BT_BSITE},
    {"all_predecessors", BT_CV, 188, OP_CV, 0, {}, MM_ARRAY, BT_CV},
    {"all_successors", BT_CV, 189, OP_CV, 0, {}, MM_ARRAY, BT_CV},
    {"is_predecessor_of", BT_CV, 190, OP_CV, 0, {{"a", MM_BASE, BT_CV}}, MM_BASE, BT_BOOLEAN},
    {"set_wa_times", BT_CV, 193, OP_CV, 0, {{"a", MM_BASE, BT_TIME}}, MM_BASE, BT_BOOLEAN},
    {"set_sync_times", BT_CV, 194, OP_CV, 0, {{"a", MM_BASE, BT_TIME}}, MM_BASE, BT_BOOLEAN},
    {"dflt_relate", BT_CV, 195, OP_CV, 0, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_CV}}, MM_BASE, BT_BOOLEAN},
    {"dflt_unrelate", BT_CV, 196, OP_CV, 0, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_CV}}, MM_BASE, BT_BOOLEAN},
    {"relate_nomodtime", BT_CV, 197, OP_CV, 0, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_CV}}, MM_BASE, BT_BOOLEAN},
    {"unrelate_nomodtime", BT_CV, 198, OP_CV, 0, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_CV}}, MM_BASE, BT_BOOLEAN},
    {"relation_create_time", BT_CV, 199, OP_CV, 0, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_CV}}, MM_BASE, BT_TIME},
    {"set_relation_create_time", BT_CV, 200, OP_CV, 0, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_CV}, {"c", MM_BASE, BT_TIME}}, MM_BASE, BT_BOOLEAN},
    {"dflt_attr_change_status", BT_CV, 86, OP_CV, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_BOOLEAN},
    {"processors", BT_CV, 113, OP_CV, 0, {}, MM_ARRAY, BT_PROC},
    {"collectors", BT_CV, 121, OP_CV, 0, {}, MM_ARRAY, BT_COLL},
    {"bgraph_cv", BT_CV, 150, OP_CV, 0, {}, MM_BASE, BT_CV},
    {"bg_elements", BT_CV, 151, OP_CV, 0, {}, MM_ARRAY, BT_CV},
    {"last", BT_BSITE, 32, OP_BSITE, 1, {{"a", MM_BASE, BT_CV}}, MM_BASE, BT_BOOLEAN},
    {"type_cv", BT_BSITE, 38, OP_BSITE, 0, {}, MM_BASE, BT_CV},
    {"tag", BT_BSITE, 39, OP_BSITE, 0, {}, MM_BASE, BT_STRING},
    {"descriptor", BT_BSITE, 40, OP_BSITE, 0, {}, MM_BASE, BT_STRING},
    {"is_bound", BT_BSITE, 41, OP_BSITE, 0, {{"a", MM_BASE, BT_CV}}, MM_BASE, BT_BOOLEAN},
    {"binding", BT_BSITE, 42, OP_BSITE, 0, {{"a", MM_BASE, BT_CV}}, MM_BASE, BT_CV},
    {"create", BT_BSITE, 51, OP_BSITE, 1, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_CV}, {"c", MM_BASE, BT_CV}, {"d", MM_BASE, BT_STRING}, {"e", MM_BASE, BT_BSITE}}, MM_BASE, BT_BOOLEAN},
    {"delete", BT_BSITE, 52, OP_BSITE, 0, {}, MM_BASE, BT_BOOLEAN},
    {"set_tag", BT_BSITE, 58, OP_BSITE, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_BOOLEAN},
    {"set_descriptor", BT_BSITE, 59, OP_BSITE, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_BOOLEAN},
    {"bind", BT_BSITE, 60, OP_BSITE, 0, {{"a", MM_BASE, BT_CV}, {"b", MM_BASE, BT_CV}}, MM_BASE, BT_BOOLEAN},
    {"set_next", BT_BSITE, 62, OP_BSITE, 0, {{"a", MM_BASE, BT_BSITE}}, MM_BASE, BT_BOOLEAN},
    {"next", BT_BSITE, 63, OP_BSITE, 0, {}, MM_BASE, BT_BSITE},
    {"candidates", BT_BSITE, 74, OP_BSITE, 0, {}, MM_ARRAY, BT_CV},
    {"labels", BT_BSITE, 75, OP_BSITE, 0, {}, MM_ARRAY, BT_STRING},
    {"ui_info", BT_BSITE, 76, OP_BSITE, 0, {}, MM_BASE, BT_GENERIC},
    {"set_ui_info", BT_BSITE, 77, OP_BSITE, 0, {{"a", MM_BASE, BT_GENERIC}}, MM_BASE, BT_BOOLEAN},
    {"dflt_candidates", BT_BSITE, 91, OP_BSITE, 0, {}, MM_ARRAY, BT_CV},
    {"dflt_bind", BT_BSITE, 94, OP_BSITE, 0, {{"a", MM_BASE, BT_CV}, {"b", MM_BASE, BT_CV}}, MM_BASE, BT_BOOLEAN},
    {"owner", BT_BSITE, 122, OP_BSITE, 0, {}, MM_BASE, BT_CV},
    {"previous", BT_BSITE, 134, OP_BSITE, 1, {}, MM_BASE, BT_BOOLEAN},
    {"rebind", BT_BSITE, 168, OP_BSITE, 0, {{"a", MM_BASE, BT_CV}, {"b", MM_BASE, BT_CV}}, MM_BASE, BT_BOOLEAN},
    {"dflt_rebind", BT_BSITE, 169, OP_BSITE, 0, {{"a", MM_BASE, BT_CV}, {"b", MM_BASE, BT_CV}}, MM_BASE, BT_BOOLEAN},
    {"get_bind_time", BT_BSITE, 181, OP_BSITE, 0, {{"a", MM_BASE, BT_CV}}, MM_BASE, BT_TIME},
    {"set_bind_time", BT_BSITE, 182, OP_BSITE, 0, {{"a", MM_BASE, BT_CV}, {"b", MM_BASE, BT_TIME}}, MM_BASE, BT_BOOLEAN},
    {"get_sync_time", BT_BSITE, 183, OP_BSITE, 0, {{"a", MM_BASE, BT_CV}}, MM_BASE, BT_TIME},
    {"set_sync_time", BT_BSITE, 184, OP_BSITE, 0, {{"a", MM_BASE, BT_CV}, {"b", MM_BASE, BT_TIME}}, MM_BASE, BT_BOOLEAN},
    {"set_wa_time", BT_BSITE, 191, OP_BSITE, 0, {{"a", MM_BASE, BT_CV}, {"b", MM_BASE, BT_TIME}}, MM_BASE, BT_BOOLEAN},
    {"get_wa_time", BT_BSITE, 192, OP_BSITE, 0, {{"a", MM_BASE, BT_CV}}, MM_BASE, BT_TIME},
    {"rebind_async", BT_BSITE, 204, OP_BSITE, 0, {{"a", MM_BASE, BT_CV}, {"b", MM_BASE, BT_CV}}, MM_BASE, BT_INTEGER},
    {"dflt_labels", BT_BSITE, 93, OP_BSITE, 0, {}, MM_ARRAY, BT_STRING},
    {"dflt_set_descriptor", BT_BSITE, 95, OP_BSITE, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_BOOLEAN},
    {"identify", BT_PROD, 35, OP_PROD, 1, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_BOOLEAN},
    {"type_cv", BT_PROD, 38, OP_PROD, 0, {}, MM_BASE, BT_CV},
    {"update_context", BT_PROD, 43, OP_PROD, 0, {}, MM_BASE, BT_BOOLEAN},
    {"create", BT_PROD, 51, OP_PROD, 1, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_CV}}, MM_BASE, BT_BOOLEAN},
    {"delete", BT_PROD, 52, OP_PROD, 0, {}, MM_BASE, BT_BOOLEAN},
    {"next", BT_PROD, 63, OP_PROD, 1, {{"a", MM_BASE, BT_INTEGER}}, MM_BASE, BT_BOOLEAN},
    {"dflt_delete", BT_PROD, 89, OP_PROD, 0, {}, MM_BASE, BT_BOOLEAN},
    {"build_status", BT_PROD, 123, OP_PROD, 0, {}, MM_BASE, BT_INTEGER},
    {"build_time", BT_PROD, 124, OP_PROD, 0, {}, MM_BASE, BT_TIME},
    {"constituents", BT_PROD, 125, OP_PROD, 0, {}, MM_ARRAY, BT_PROD},
    {"delete_ref", BT_PROD, 126, OP_PROD, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_BOOLEAN},
    {"get_ref", BT_PROD, 127, OP_PROD, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_GENERIC},
    {"hash_value", BT_PROD, 128, OP_PROD, 0, {}, MM_BASE, BT_INTEGER},
    {"is_valid", BT_PROD, 129, OP_PROD, 0, {}, MM_BASE, BT_BOOLEAN},
    {"set_build_status", BT_PROD, 130, OP_PROD, 0, {{"a", MM_BASE, BT_INTEGER}}, MM_BASE, BT_BOOLEAN},
    {"set_build_time", BT_PROD, 131, OP_PROD, 0, {{"a", MM_BASE, BT_TIME}}, MM_BASE, BT_BOOLEAN},
    {"update", BT_PROD, 132, OP_PROD, 0, {}, MM_BASE, BT_BOOLEAN},
    {"traverse", BT_PROD, 133, OP_PROD, 1, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_INTEGER},
    {"dflt_delete_ref", BT_PROD, 142, OP_PROD, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_BOOLEAN},
    {"dflt_get_ref", BT_PROD, 143, OP_PROD, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_GENERIC},
    {"dflt_is_valid", BT_PROD, 144, OP_PROD, 0, {}, MM_BASE, BT_BOOLEAN},
    {"dflt_update", BT_PROD, 145, OP_PROD, 0, {}, MM_BASE, BT_BOOLEAN},
    {"dflt_update_context", BT_PROD, 154, OP_PROD, 0, {}, MM_BASE, BT_BOOLEAN},
    {"access_time", BT_PROD, 170, OP_PROD, 0, {}, MM_BASE, BT_TIME},
    {"set_access_time", BT_PROD, 171, OP_PROD, 0, {{"a", MM_BASE, BT_TIME}}, MM_BASE, BT_BOOLEAN},
    {"type_cv", BT_COLL, 38, OP_COLL, 0, {}, MM_BASE, BT_CV},
    {"tag", BT_COLL, 39, OP_COLL, 0, {}, MM_BASE, BT_STRING},
    {"create", BT_COLL, 51, OP_COLL, 1, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_CV}}, MM_BASE, BT_BOOLEAN},
    {"delete", BT_COLL, 52, OP_COLL, 0, {}, MM_BASE, BT_BOOLEAN},
    {"set_tag", BT_COLL, 58, OP_COLL, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_BOOLEAN},
    {"ui_info", BT_COLL, 76, OP_COLL, 0, {}, MM_BASE, BT_GENERIC},
    {"set_ui_info", BT_COLL, 77, OP_COLL, 0, {{"a", MM_BASE, BT_GENERIC}}, MM_BASE, BT_BOOLEAN},
    {"connectors", BT_COLL, 106, OP_COLL, 0, {}, MM_ARRAY, BT_CONN},
    {"flavor", BT_COLL, 110, OP_COLL, 0, {}, MM_BASE, BT_STRING},
    {"owner", BT_COLL, 122, OP_COLL, 0, {}, MM_BASE, BT_CV},
    {"tag", BT_CONN, 39, OP_CONN, 0, {}, MM_BASE, BT_STRING},
    {"create", BT_CONN, 51, OP_CONN, 1, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_CV}}, MM_BASE, BT_BOOLEAN},
    {"delete", BT_CONN, 52, OP_CONN, 0, {}, MM_BASE, BT_BOOLEAN},
    {"set_tag", BT_CONN, 58, OP_CONN, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_BOOLEAN},
    {"ui_info", BT_CONN, 76, OP_CONN, 0, {}, MM_BASE, BT_GENERIC},
    {"set_ui_info", BT_CONN, 77, OP_CONN, 0, {{"a", MM_BASE, BT_GENERIC}}, MM_BASE, BT_BOOLEAN},
    {"connectee", BT_CONN, 107, OP_CONN, 0, {}, MM_BASE, BT_PROC},
    {"conn_type", BT_CONN, 111, OP_CONN, 0, {}, MM_BASE, BT_STRING},
    {"owner", BT_CONN, 122, OP_CONN, 0, {}, MM_BASE, BT_CV},
    {"create", BT_PROC, 51, OP_PROC, 1, {{"a", MM_BASE, BT_STRING}, {"b", MM_BASE, BT_CV}}, MM_BASE, BT_BOOLEAN},
    {"delete", BT_PROC, 52, OP_PROC, 0, {}, MM_BASE, BT_BOOLEAN},
    {"ui_info", BT_PROC, 76, OP_PROC, 0, {}, MM_BASE, BT_GENERIC},
    {"set_ui_info", BT_PROC, 77, OP_PROC, 0, {{"a", MM_BASE, BT_GENERIC}}, MM_BASE, BT_BOOLEAN},
    {"connectors", BT_PROC, 106, OP_PROC, 0, {}, MM_ARRAY, BT_CONN},
    {"method", BT_PROC, 108, OP_PROC, 0, {}, MM_BASE, BT_STRING},
    {"set_method", BT_PROC, 109, OP_PROC, 0, {{"a", MM_BASE, BT_STRING}}, MM_BASE, BT_BOOLEAN},
    {"owner", BT_PROC, 122, OP_PROC, 0, {}, MM_BASE, BT_CV},
};
// clang-format on

}  // namespace

// A row ties a receiver type and a method name to the opcode family and index that stand for the
// method in an instruction, together with its parameters and result. The span views the constant
// table itself, so nothing is copied, the caller frees nothing and row addresses stay valid for
// the whole run. Row order matters to the two searches below, which return the first row that
// fits. When adding a row, keep the pair of receiver and name unique, or the later of the two
// can't be found by name.
std::span<const TINST_METH> meth_table() {
    return kMethods;
}

// Name and receiver are both needed, since names repeat across types: "delete" is index 19 for
// BT_ARRAY, 24 for BT_TABLE and 52 for BT_CV. The name is compared whole and case-sensitively, so
// "Size" doesn't find "size". Parameters aren't looked at, so a method can't be overloaded by its
// arguments. The pointer returned leads into the constant table; the caller must not free it.
const TINST_METH* meth_lookup(int receiver, std::string_view name) {
    // The integer test comes first and spares the string comparison on rows of other types.
    for (const TINST_METH& m : kMethods)
        if (m.receiver == receiver && name == m.name) return &m;
    // A known name with the wrong receiver ends here too: "sort" has a row for BT_ARRAY, so asking
    // for it with BT_TABLE gives null. An empty name also ends here, as no row has one.
    return nullptr;
}

// Goes from the numbers in an instruction back to the row. Receiver and index alone can be
// ambiguous, because index 33 is shared by init (OP_INIT) and to_ascii (OP_2ASC) for types such as
// BT_STRING. Passing the family decides between them: OP_2ASC with 33 gives to_ascii. A negative
// family drops that test, and then the earlier row wins, which is init here. Zero is no such
// wildcard, since 0 is OP_POP, a real opcode.
const TINST_METH* meth_find_index(int receiver, int index, int family) {
    // The family may be given in either form. For BT_ARRAY, index 13 and OP_PARRAY, the push row
    // holds OP_ARRAY, so the direct comparison fails, but meth_proc_family(OP_ARRAY) is OP_PARRAY
    // and the row matches. The conversion is applied to the row's family and not to the argument,
    // because there is no mapping back from a procedure form to the ordinary one.
    for (const TINST_METH& m : kMethods)
        if (m.receiver == receiver && m.index == index &&
            (family < 0 || family == m.family || family == meth_proc_family(m.family)))
            return &m;
    // Null also comes back for the two nameless table indexes: BT_TABLE with 17 or 146 has no row,
    // although meth_family_has(OP_TABLE, 17) is true. Code that has checked an instruction with
    // meth_family_has therefore still has to test this result before using it.
    return nullptr;
}

namespace {

// The indexes of each family opcode, its procedure form included.
using FamilyIndexes = std::array<std::bitset<256>, 256>;

// Condenses the table into one set of 256 bits per opcode, so that checking an instruction costs
// one bit test and no walk over the rows. The receiver is lost on the way: the init rows of the
// different types all fall on the single bit 33 of OP_INIT. A set bit therefore says that the
// family knows the index, not that a particular type has the method; meth_find_index answers that.
const FamilyIndexes& family_indexes() {
    // The lambda runs once, on the first call, and C++ makes other threads that arrive meanwhile
    // wait until the table is complete. Building on first use also keeps the result independent of
    // the order in which globals are initialized. Later calls just return the reference.
    static const FamilyIndexes table = [] {
        // Starts with all bits clear, so an opcode that is no row's family, such as OP_JUMP, ends
        // with an empty set and accepts no index.
        FamilyIndexes t{};
        // Unlike the two searches, this loop doesn't depend on row order: a bit may be set
        // repeatedly and in whatever sequence, and just the pairs that occur count. Regrouping the
        // table leaves the result as it is.
        for (const TINST_METH& m : kMethods) {
            // An enum's first() and last() compile to a push of a constant:
            // no call, and the push's count byte is no method index.
            if (m.family == OP_PUSH) continue;
            // Both numbers must lie in 0 to 255: the array subscript isn't range-checked, and
            // bitset::set throws std::out_of_range for a larger position. The highest index in the
            // table is 204 (rebind_async), and the families are opcodes of at most OP_LAST, which
            // is 66. A method index also has to fit the eight-bit count byte that carries it in an
            // instruction.
            t[static_cast<std::size_t>(m.family)].set(static_cast<std::size_t>(m.index));
            // The same index is entered under the procedure form. For push the row gives OP_ARRAY
            // and 13, so bit 13 is set for OP_ARRAY and then for OP_PARRAY. A family without a
            // separate form comes back unchanged from meth_proc_family; for OP_CV this sets the
            // same bit a second time, with no effect, so no test is needed here.
            t[static_cast<std::size_t>(meth_proc_family(m.family))].set(
                static_cast<std::size_t>(m.index));
        }
        // The table family's two methods without a name, which the compiler
        // uses to walk a table: the key of an entry that stays on the stack
        // (146) and the last entry number (17).
        for (int index : {146, 17}) {
            // The rows supply 6, 24 to 30 and 147 for this family; without the two added bits
            // meth_family_has would refuse the instructions that walk a table. The number 17 also
            // belongs to max, but that row counts for the array family and sets nothing here.
            // Indexes are separate in each family, so the two uses don't clash.
            t[OP_TABLE].set(static_cast<std::size_t>(index));
            // The opcodes are named directly here and meth_proc_family isn't consulted, so the
            // procedure form has to be entered as well to keep both sets equal.
            t[OP_PTABLE].set(static_cast<std::size_t>(index));
        }
        return t;
    }();
    return table;
}

}  // namespace

// Tells whether an opcode and a method index go together, in the ordinary and the procedure form
// alike. OP_TABLE accepts 24 (delete), while OP_ARRAY refuses it, since the array rows hold 12 to
// 23 and 148. OP_PUSH is refused with 31 and 32, although the enum methods first and last carry
// those numbers, because their rows are skipped when the sets are built. The first call pays for
// building the sets.
bool meth_family_has(int opcode, int index) {
    // The range tests stand before the lookup and && stops at the first that fails, so a negative
    // or oversized value gives false and doesn't reach the unchecked subscript. An opcode from 67
    // to 255 passes the tests but meets an empty set, so bytes above OP_LAST are refused as well.
    return opcode >= 0 && opcode < 256 && index >= 0 && index < 256 &&
           family_indexes()[static_cast<std::size_t>(opcode)].test(static_cast<std::size_t>(index));
}

// A row doesn't store this number; it is the count of leading entries that have a name. An
// initializer that lists fewer parameters leaves the remaining entries zeroed, name included, and
// the first of those ends the count. The string method substr gives 2, length gives 0, and derive
// for BT_CV gives 7 (a to g). Parameters must therefore be listed without gaps and each with a
// name: an unnamed entry in the middle would hide the ones after it.
int meth_param_count(const TINST_METH& meth) {
    // In the loop the bound is tested before the name. A row that used all METH_MAXPARAMS entries
    // has no empty one to stop at, and this order ends the count without reading past the array.
    int n = 0;
    while (n < METH_MAXPARAMS && meth.params[n].name != nullptr) ++n;
    return n;
}

// Maps a family opcode to its procedure form. The pairs are written out since no fixed offset
// links them: OP_PARRAY is one below OP_ARRAY (36 and 37), but OP_PBINARY is one above OP_BINARY
// (65 and 64). The mapping runs one way: a procedure form falls to the default and comes back as
// it is, so applying the function twice gives the same as once. Both family_indexes and
// meth_find_index build on it, so a pair added here reaches both.
int meth_proc_family(int family) {
    switch (family) {
        case OP_STRING:
            return OP_PSTRING;
        case OP_ARRAY:
            return OP_PARRAY;
        case OP_TABLE:
            return OP_PTABLE;
        case OP_BINARY:
            return OP_PBINARY;
        // Returning the argument lets callers use the result without a test. A family whose
        // procedure form had no case above would come out here unchanged, and its procedure opcode
        // would then get no bits in family_indexes and no match in meth_find_index.
        default:
            return family;
    }
}

// Gives a printable name for just four receiver types. The words don't always follow the
// constants: BT_CV reads as "compver" and BT_BSITE as "bindsite". They are string literals, so the
// pointer stays valid for the whole run and isn't freed. These names play no part in meth_lookup,
// which compares the numeric receiver.
const char* meth_type_name(int receiver) {
    switch (receiver) {
        case BT_CV:
            return "compver";
        case BT_BSITE:
            return "bindsite";
        case BT_ARRAY:
            return "array";
        case BT_TABLE:
            return "table";
        // Null is a normal answer here, for instance for BT_STRING or BT_PROD, which have methods
        // in the table but no name in this switch. A caller has to test for it before printing, as
        // a null pointer for %s is undefined behavior in printf.
        default:
            return nullptr;
    }
}
