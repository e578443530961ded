// The built-in method table. The rows are one table, transcribed from the
// method descriptions; the order groups them by family.
#include "tqc/image/methods.h"

#include "tqc/image/inst.h"

#include <array>
#include <bitset>

namespace {

constexpr TINST_METH kMethods[] = {
    {"length", 12, 0, 41, 0, {}, 0, 1},
    {"substr", 12, 1, 41, 0, {{"a", 0, 1}, {"b", 0, 1}}, 0, 12},
    {"parse", 12, 2, 41, 0, {{"a", 0, 12}, {"b", 0, 2}}, 2, 12},
    {"rest", 12, 3, 41, 0, {{"a", 0, 1}}, 0, 12},
    {"chop", 12, 4, 41, 1, {{"a", 0, 12}}, 0, 12},
    {"replace", 12, 5, 41, 1, {{"a", 0, 12}, {"b", 0, 12}, {"c", 0, 2}}, 0, 12},
    {"index", 12, 6, 41, 0, {{"a", 0, 12}}, 0, 1},
    {"rindex", 12, 7, 41, 0, {{"a", 0, 12}}, 0, 1},
    {"regindex", 12, 8, 41, 0, {{"a", 0, 12}}, 0, 1},
    {"rregindex", 12, 9, 41, 0, {{"a", 0, 12}}, 0, 1},
    {"extract", 12, 10, 41, 1, {{"a", 0, 12}, {"b", 0, 2}}, 0, 12},
    {"split", 12, 11, 41, 0, {{"a", 0, 12}}, 2, 12},
    {"to_taqen", 12, 34, 41, 0, {}, 0, 15},
    {"hex2bin", 12, 160, 41, 0, {}, 0, 19},
    {"getCharCount", 12, 201, 41, 0, {}, 0, 1},
    {"lengthInACP", 12, 202, 41, 0, {}, 0, 1},
    {"substr_in_chars", 12, 203, 41, 0, {{"a", 0, 1}, {"b", 0, 1}}, 0, 12},
    {"join", 13, 12, 37, 0, {{"a", 0, 12}}, 0, 12},
    {"push", 13, 13, 37, 1, {{"a", 3, 17}}, 0, 1},
    {"pop", 13, 14, 37, 1, {}, 3, 17},
    {"size", 13, 15, 37, 0, {}, 0, 1},
    {"min", 13, 16, 37, 0, {}, 0, 1},
    {"max", 13, 17, 37, 0, {}, 0, 1},
    {"insert", 13, 18, 37, 1, {{"a", 0, 1}, {"b", 3, 17}}, 0, 1},
    {"delete", 13, 19, 37, 1, {{"a", 0, 1}}, 3, 17},
    {"shift", 13, 20, 37, 1, {}, 3, 17},
    {"unshift", 13, 21, 37, 1, {{"a", 3, 17}}, 0, 1},
    {"clear", 13, 22, 37, 1, {}, 0, 17},
    {"sort", 13, 23, 37, 1, {}, 0, 17},
    {"concatenate", 13, 148, 37, 1, {{"a", 1, 17}}, 0, 17},
    {"index", 14, 6, 39, 0, {{"a", 0, 1}}, 4, 17},
    {"delete", 14, 24, 39, 1, {{"a", 4, 17}}, 5, 17},
    {"exists", 14, 25, 39, 0, {{"a", 4, 17}}, 0, 2},
    {"clear", 14, 26, 39, 1, {}, 0, 17},
    {"set_default", 14, 27, 39, 1, {{"a", 5, 17}}, 0, 17},
    {"keys", 14, 28, 39, 0, {}, 6, 17},
    {"values", 14, 29, 39, 0, {}, 7, 17},
    {"size", 14, 30, 39, 0, {}, 0, 1},
    {"set_size", 14, 147, 39, 1, {{"a", 0, 1}}, 0, 17},
    {"length", 19, 0, 64, 0, {}, 0, 1},
    {"concatenate", 19, 148, 64, 1, {{"a", 0, 19}}, 0, 19},
    {"bin2hex", 19, 159, 64, 0, {}, 0, 12},
    {"slice", 19, 161, 64, 0, {{"a", 0, 1}, {"b", 0, 1}}, 0, 19},
    {"sin", 11, 96, 58, 0, {}, 0, 11},
    {"cos", 11, 97, 58, 0, {}, 0, 11},
    {"tan", 11, 98, 58, 0, {}, 0, 11},
    {"asin", 11, 99, 58, 0, {}, 0, 11},
    {"acos", 11, 100, 58, 0, {}, 0, 11},
    {"atan", 11, 101, 58, 0, {}, 0, 11},
    {"log", 11, 102, 58, 0, {}, 0, 11},
    {"exp", 11, 103, 58, 0, {}, 0, 11},
    {"sqrt", 11, 104, 58, 0, {}, 0, 11},
    {"abs", 11, 105, 58, 0, {}, 0, 11},
    {"init", 1, 33, 56, 0, {}, 0, 2},
    {"init", 2, 33, 56, 0, {}, 0, 2},
    {"init", 3, 33, 56, 0, {}, 0, 2},
    {"init", 4, 33, 56, 0, {}, 0, 2},
    {"init", 5, 33, 56, 0, {}, 0, 2},
    {"init", 6, 33, 56, 0, {}, 0, 2},
    {"init", 7, 33, 56, 0, {}, 0, 2},
    {"init", 8, 33, 56, 0, {}, 0, 2},
    {"init", 9, 33, 56, 0, {}, 0, 2},
    {"init", 10, 33, 56, 0, {}, 0, 2},
    {"init", 11, 33, 56, 0, {}, 0, 2},
    {"init", 12, 33, 56, 0, {}, 0, 2},
    {"init", 13, 33, 56, 0, {}, 0, 2},
    {"init", 14, 33, 56, 0, {}, 0, 2},
    {"init", 15, 33, 56, 0, {}, 0, 2},
    {"init", 19, 33, 56, 0, {}, 0, 2},
    {"to_ascii", 1, 33, 57, 0, {}, 0, 12},
    {"to_ascii", 2, 33, 57, 0, {}, 0, 12},
    {"to_ascii", 3, 33, 57, 0, {}, 0, 12},
    {"to_ascii", 4, 33, 57, 0, {}, 0, 12},
    {"to_ascii", 5, 33, 57, 0, {}, 0, 12},
    {"to_ascii", 6, 33, 57, 0, {}, 0, 12},
    {"to_ascii", 7, 33, 57, 0, {}, 0, 12},
    {"to_ascii", 8, 33, 57, 0, {}, 0, 12},
    {"to_ascii", 9, 33, 57, 0, {}, 0, 12},
    {"to_ascii", 10, 33, 57, 0, {}, 0, 12},
    {"to_ascii", 11, 33, 57, 0, {}, 0, 12},
    {"to_ascii", 12, 33, 57, 0, {}, 0, 12},
    {"to_ascii", 13, 33, 57, 0, {}, 0, 12},
    {"to_ascii", 14, 33, 57, 0, {}, 0, 12},
    {"to_ascii", 15, 33, 57, 0, {}, 0, 12},
    {"to_ascii", 16, 33, 57, 0, {}, 0, 12},
    {"to_ascii", 19, 33, 57, 0, {}, 0, 12},
    {"base_type", 15, 140, 61, 0, {}, 0, 12},
    {"first", 3, 31, 1, 0, {}, 1, 17},
    {"last", 3, 32, 1, 0, {}, 1, 17},
    {"attr_exists", 7, 25, 45, 0, {{"a", 0, 12}, {"b", 0, 2}}, 0, 2},
    {"identify", 7, 35, 45, 1, {{"a", 0, 12}, {"b", 0, 12}, {"c", 0, 12}, {"d", 0, 12}}, 0, 2},
    {"attr_value", 7, 36, 45, 0, {{"a", 0, 12}}, 0, 15},
    {"asm_root", 7, 37, 45, 0, {}, 0, 7},
    {"type_cv", 7, 38, 45, 0, {}, 0, 7},
    {"children", 7, 44, 45, 0, {{"a", 0, 7}}, 2, 7},
    {"parents", 7, 45, 45, 0, {{"a", 0, 7}}, 2, 7},
    {"asm_parents", 7, 46, 45, 0, {}, 2, 7},
    {"binding_sites", 7, 49, 45, 0, {}, 2, 4},
    {"attr_set_value", 7, 50, 45, 0, {{"a", 0, 12}, {"b", 0, 15}}, 0, 2},
    {"create",
     7,
     51,
     45,
     1,
     {{"a", 0, 12}, {"b", 0, 12}, {"c", 0, 12}, {"d", 0, 12}, {"e", 0, 7}},
     0,
     2},
    {"delete", 7, 52, 45, 0, {}, 0, 2},
    {"attributes", 7, 53, 45, 0, {{"a", 0, 2}}, 2, 12},
    {"model_types", 7, 54, 45, 0, {{"a", 0, 12}}, 2, 7},
    {"attr_type_cv", 7, 56, 45, 0, {{"a", 0, 12}}, 0, 7},
    {"attr_edit", 7, 57, 45, 0, {{"a", 0, 12}, {"b", 0, 2}}, 0, 2},
    {"next", 7, 63, 45, 1, {{"a", 0, 1}}, 0, 2},
    {"model", 7, 64, 45, 0, {}, 0, 7},
    {"derive",
     7,
     65,
     45,
     1,
     {{"a", 0, 7},
      {"b", 0, 7},
      {"c", 0, 12},
      {"d", 0, 12},
      {"e", 0, 12},
      {"f", 0, 12},
      {"g", 0, 2}},
     0,
     2},
    {"add_predecessor", 7, 66, 45, 0, {{"a", 0, 7}}, 0, 2},
    {"delete_predecessor", 7, 67, 45, 0, {{"a", 0, 7}}, 0, 2},
    {"predecessors", 7, 69, 45, 0, {}, 2, 7},
    {"successors", 7, 70, 45, 0, {}, 2, 7},
    {"attr_create", 7, 71, 45, 0, {{"a", 0, 12}, {"b", 0, 7}}, 0, 2},
    {"attr_delete", 7, 72, 45, 0, {{"a", 0, 12}}, 0, 2},
    {"attr_edit_type", 7, 73, 45, 0, {{"a", 0, 12}}, 0, 1},
    {"ui_info", 7, 76, 45, 0, {}, 0, 15},
    {"set_ui_info", 7, 77, 45, 0, {{"a", 0, 15}}, 0, 2},
    {"attr_eval", 7, 78, 45, 0, {{"a", 0, 12}, {"b", 2, 15}}, 0, 15},
    {"ordered_bsites", 7, 79, 45, 0, {}, 2, 4},
    {"attr_mod_time", 7, 80, 45, 0, {{"a", 0, 12}}, 0, 10},
    {"dflt_attr_value", 7, 81, 45, 0, {{"a", 0, 12}}, 0, 15},
    {"dflt_attr_set_value", 7, 82, 45, 0, {{"a", 0, 12}, {"b", 0, 15}}, 0, 2},
    {"dflt_attr_create", 7, 83, 45, 0, {{"a", 0, 12}, {"b", 0, 7}}, 0, 2},
    {"dflt_attr_delete", 7, 84, 45, 0, {{"a", 0, 12}}, 0, 2},
    {"dflt_attr_edit", 7, 85, 45, 0, {{"a", 0, 12}, {"b", 0, 2}}, 0, 2},
    {"dflt_attr_mod_time", 7, 87, 45, 0, {{"a", 0, 12}}, 0, 10},
    {"dflt_create",
     7,
     88,
     45,
     1,
     {{"a", 0, 12}, {"b", 0, 12}, {"c", 0, 12}, {"d", 0, 12}, {"e", 0, 7}},
     0,
     2},
    {"dflt_delete", 7, 89, 45, 0, {}, 0, 2},
    {"dflt_derive",
     7,
     90,
     45,
     1,
     {{"a", 0, 7},
      {"b", 0, 7},
      {"c", 0, 12},
      {"d", 0, 12},
      {"e", 0, 12},
      {"f", 0, 12},
      {"g", 0, 2}},
     0,
     2},
    {"dflt_set_status", 7, 92, 45, 0, {{"a", 0, 12}}, 0, 2},
    {"asm_members", 7, 112, 45, 0, {}, 2, 7},
    {"attr_file", 7, 114, 45, 0, {{"a", 0, 12}}, 0, 12},
    {"dflt_attr_file", 7, 115, 45, 0, {{"a", 0, 12}}, 0, 12},
    {"attr_delete_file", 7, 116, 45, 0, {{"a", 0, 12}, {"b", 0, 12}}, 0, 2},
    {"dflt_attr_delete_file", 7, 117, 45, 0, {{"a", 0, 12}, {"b", 0, 12}}, 0, 2},
    {"attr_is_dependency", 7, 118, 45, 0, {{"a", 0, 12}}, 0, 2},
    {"attr_is_protected", 7, 119, 45, 0, {{"a", 0, 12}}, 0, 2},
    {"attr_compile", 7, 120, 45, 0, {{"a", 0, 12}, {"b", 0, 2}}, 0, 2},
    {"attr_owner", 7, 122, 45, 0, {{"a", 0, 12}}, 0, 7},
    {"traverse", 7, 133, 45, 1, {{"a", 0, 12}, {"b", 0, 12}, {"c", 0, 12}, {"d", 0, 12}}, 0, 1},
    {"attr_set_name", 7, 135, 45, 0, {{"a", 0, 12}, {"b", 0, 12}}, 0, 2},
    {"attr_copy", 7, 136, 45, 0, {{"a", 0, 7}, {"b", 2, 12}}, 0, 2},
    {"attr_string", 7, 137, 45, 0, {{"a", 0, 12}}, 0, 12},
    {"dflt_attr_string", 7, 138, 45, 0, {{"a", 0, 12}}, 0, 12},
    {"legal_states", 7, 139, 45, 0, {}, 2, 12},
    {"type_by_name", 7, 141, 45, 0, {{"a", 0, 12}, {"b", 0, 12}}, 0, 7},
    {"fullname", 7, 149, 45, 0, {}, 0, 12},
    {"asm_children", 7, 152, 45, 0, {}, 2, 7},
    {"tagged_bsites", 7, 153, 45, 0, {{"a", 0, 12}}, 2, 4},
    {"copy_parts", 7, 155, 45, 0, {{"a", 0, 7}, {"b", 0, 12}, {"c", 0, 1}}, 0, 2},
    {"dflt_attr_set_name", 7, 156, 45, 0, {{"a", 0, 12}, {"b", 0, 12}}, 0, 2},
    {"attr_set_mod_time", 7, 157, 45, 0, {{"a", 0, 12}, {"b", 0, 10}}, 0, 2},
    {"dflt_attr_set_mod_time", 7, 158, 45, 0, {{"a", 0, 12}, {"b", 0, 10}}, 0, 2},
    {"relate", 7, 162, 45, 0, {{"a", 0, 12}, {"b", 0, 7}}, 0, 2},
    {"unrelate", 7, 163, 45, 0, {{"a", 0, 12}, {"b", 0, 7}}, 0, 2},
    {"related_cvs", 7, 164, 45, 0, {{"a", 0, 12}, {"b", 0, 2}}, 2, 7},
    {"relationships", 7, 165, 45, 0, {}, 2, 12},
    {"super_type", 7, 166, 45, 0, {}, 0, 7},
    {"attribute_values", 7, 167, 45, 0, {{"a", 0, 2}, {"b", 2, 12}}, 2, 15},
    {"exists", 7, 172, 45, 0, {}, 0, 2},
    {"objectname", 7, 173, 45, 0, {}, 0, 12},
    {"dflt_objectname", 7, 174, 45, 0, {}, 0, 12},
    {"identify_fullname", 7, 175, 45, 1, {{"a", 0, 12}}, 0, 2},
    {"displayname", 7, 176, 45, 0, {}, 0, 12},
    {"dflt_displayname", 7, 177, 45, 0, {}, 0, 12},
    {"sourcename", 7, 178, 45, 0, {}, 0, 12},
    {"attr_file_name", 7, 179, 45, 0, {{"a", 0, 12}}, 0, 12},
    {"dflt_attr_file_name", 7, 180, 45, 0, {{"a", 0, 12}}, 0, 12},
    {"attr_create_setval", 7, 185, 45, 0, {{"a", 0, 12}, {"b", 0, 7}, {"c", 0, 15}}, 0, 2},
    {"dflt_attr_create_setval", 7, 186, 45, 0, {{"a", 0, 12}, {"b", 0, 7}, {"c", 0, 15}}, 0, 2},
    {"bound_bsites", 7, 187, 45, 0, {{"a", 0, 7}}, 2, 4},
    {"all_predecessors", 7, 188, 45, 0, {}, 2, 7},
    {"all_successors", 7, 189, 45, 0, {}, 2, 7},
    {"is_predecessor_of", 7, 190, 45, 0, {{"a", 0, 7}}, 0, 2},
    {"set_wa_times", 7, 193, 45, 0, {{"a", 0, 10}}, 0, 2},
    {"set_sync_times", 7, 194, 45, 0, {{"a", 0, 10}}, 0, 2},
    {"dflt_relate", 7, 195, 45, 0, {{"a", 0, 12}, {"b", 0, 7}}, 0, 2},
    {"dflt_unrelate", 7, 196, 45, 0, {{"a", 0, 12}, {"b", 0, 7}}, 0, 2},
    {"relate_nomodtime", 7, 197, 45, 0, {{"a", 0, 12}, {"b", 0, 7}}, 0, 2},
    {"unrelate_nomodtime", 7, 198, 45, 0, {{"a", 0, 12}, {"b", 0, 7}}, 0, 2},
    {"relation_create_time", 7, 199, 45, 0, {{"a", 0, 12}, {"b", 0, 7}}, 0, 10},
    {"set_relation_create_time", 7, 200, 45, 0, {{"a", 0, 12}, {"b", 0, 7}, {"c", 0, 10}}, 0, 2},
    {"dflt_attr_change_status", 7, 86, 45, 0, {{"a", 0, 12}}, 0, 2},
    {"processors", 7, 113, 45, 0, {}, 2, 8},
    {"collectors", 7, 121, 45, 0, {}, 2, 5},
    {"bgraph_cv", 7, 150, 45, 0, {}, 0, 7},
    {"bg_elements", 7, 151, 45, 0, {}, 2, 7},
    {"last", 4, 32, 42, 1, {{"a", 0, 7}}, 0, 2},
    {"type_cv", 4, 38, 42, 0, {}, 0, 7},
    {"tag", 4, 39, 42, 0, {}, 0, 12},
    {"descriptor", 4, 40, 42, 0, {}, 0, 12},
    {"is_bound", 4, 41, 42, 0, {{"a", 0, 7}}, 0, 2},
    {"binding", 4, 42, 42, 0, {{"a", 0, 7}}, 0, 7},
    {"create",
     4,
     51,
     42,
     1,
     {{"a", 0, 12}, {"b", 0, 7}, {"c", 0, 7}, {"d", 0, 12}, {"e", 0, 4}},
     0,
     2},
    {"delete", 4, 52, 42, 0, {}, 0, 2},
    {"set_tag", 4, 58, 42, 0, {{"a", 0, 12}}, 0, 2},
    {"set_descriptor", 4, 59, 42, 0, {{"a", 0, 12}}, 0, 2},
    {"bind", 4, 60, 42, 0, {{"a", 0, 7}, {"b", 0, 7}}, 0, 2},
    {"set_next", 4, 62, 42, 0, {{"a", 0, 4}}, 0, 2},
    {"next", 4, 63, 42, 0, {}, 0, 4},
    {"candidates", 4, 74, 42, 0, {}, 2, 7},
    {"labels", 4, 75, 42, 0, {}, 2, 12},
    {"ui_info", 4, 76, 42, 0, {}, 0, 15},
    {"set_ui_info", 4, 77, 42, 0, {{"a", 0, 15}}, 0, 2},
    {"dflt_candidates", 4, 91, 42, 0, {}, 2, 7},
    {"dflt_bind", 4, 94, 42, 0, {{"a", 0, 7}, {"b", 0, 7}}, 0, 2},
    {"owner", 4, 122, 42, 0, {}, 0, 7},
    {"previous", 4, 134, 42, 1, {}, 0, 2},
    {"rebind", 4, 168, 42, 0, {{"a", 0, 7}, {"b", 0, 7}}, 0, 2},
    {"dflt_rebind", 4, 169, 42, 0, {{"a", 0, 7}, {"b", 0, 7}}, 0, 2},
    {"get_bind_time", 4, 181, 42, 0, {{"a", 0, 7}}, 0, 10},
    {"set_bind_time", 4, 182, 42, 0, {{"a", 0, 7}, {"b", 0, 10}}, 0, 2},
    {"get_sync_time", 4, 183, 42, 0, {{"a", 0, 7}}, 0, 10},
    {"set_sync_time", 4, 184, 42, 0, {{"a", 0, 7}, {"b", 0, 10}}, 0, 2},
    {"set_wa_time", 4, 191, 42, 0, {{"a", 0, 7}, {"b", 0, 10}}, 0, 2},
    {"get_wa_time", 4, 192, 42, 0, {{"a", 0, 7}}, 0, 10},
    {"rebind_async", 4, 204, 42, 0, {{"a", 0, 7}, {"b", 0, 7}}, 0, 1},
    {"dflt_labels", 4, 93, 42, 0, {}, 2, 12},
    {"dflt_set_descriptor", 4, 95, 42, 0, {{"a", 0, 12}}, 0, 2},
    {"identify", 9, 35, 60, 1, {{"a", 0, 12}}, 0, 2},
    {"type_cv", 9, 38, 60, 0, {}, 0, 7},
    {"update_context", 9, 43, 60, 0, {}, 0, 2},
    {"create", 9, 51, 60, 1, {{"a", 0, 12}, {"b", 0, 7}}, 0, 2},
    {"delete", 9, 52, 60, 0, {}, 0, 2},
    {"next", 9, 63, 60, 1, {{"a", 0, 1}}, 0, 2},
    {"dflt_delete", 9, 89, 60, 0, {}, 0, 2},
    {"build_status", 9, 123, 60, 0, {}, 0, 1},
    {"build_time", 9, 124, 60, 0, {}, 0, 10},
    {"constituents", 9, 125, 60, 0, {}, 2, 9},
    {"delete_ref", 9, 126, 60, 0, {{"a", 0, 12}}, 0, 2},
    {"get_ref", 9, 127, 60, 0, {{"a", 0, 12}}, 0, 15},
    {"hash_value", 9, 128, 60, 0, {}, 0, 1},
    {"is_valid", 9, 129, 60, 0, {}, 0, 2},
    {"set_build_status", 9, 130, 60, 0, {{"a", 0, 1}}, 0, 2},
    {"set_build_time", 9, 131, 60, 0, {{"a", 0, 10}}, 0, 2},
    {"update", 9, 132, 60, 0, {}, 0, 2},
    {"traverse", 9, 133, 60, 1, {{"a", 0, 12}}, 0, 1},
    {"dflt_delete_ref", 9, 142, 60, 0, {{"a", 0, 12}}, 0, 2},
    {"dflt_get_ref", 9, 143, 60, 0, {{"a", 0, 12}}, 0, 15},
    {"dflt_is_valid", 9, 144, 60, 0, {}, 0, 2},
    {"dflt_update", 9, 145, 60, 0, {}, 0, 2},
    {"dflt_update_context", 9, 154, 60, 0, {}, 0, 2},
    {"access_time", 9, 170, 60, 0, {}, 0, 10},
    {"set_access_time", 9, 171, 60, 0, {{"a", 0, 10}}, 0, 2},
    {"type_cv", 5, 38, 43, 0, {}, 0, 7},
    {"tag", 5, 39, 43, 0, {}, 0, 12},
    {"create", 5, 51, 43, 1, {{"a", 0, 12}, {"b", 0, 7}}, 0, 2},
    {"delete", 5, 52, 43, 0, {}, 0, 2},
    {"set_tag", 5, 58, 43, 0, {{"a", 0, 12}}, 0, 2},
    {"ui_info", 5, 76, 43, 0, {}, 0, 15},
    {"set_ui_info", 5, 77, 43, 0, {{"a", 0, 15}}, 0, 2},
    {"connectors", 5, 106, 43, 0, {}, 2, 6},
    {"flavor", 5, 110, 43, 0, {}, 0, 12},
    {"owner", 5, 122, 43, 0, {}, 0, 7},
    {"tag", 6, 39, 44, 0, {}, 0, 12},
    {"create", 6, 51, 44, 1, {{"a", 0, 12}, {"b", 0, 7}}, 0, 2},
    {"delete", 6, 52, 44, 0, {}, 0, 2},
    {"set_tag", 6, 58, 44, 0, {{"a", 0, 12}}, 0, 2},
    {"ui_info", 6, 76, 44, 0, {}, 0, 15},
    {"set_ui_info", 6, 77, 44, 0, {{"a", 0, 15}}, 0, 2},
    {"connectee", 6, 107, 44, 0, {}, 0, 8},
    {"conn_type", 6, 111, 44, 0, {}, 0, 12},
    {"owner", 6, 122, 44, 0, {}, 0, 7},
    {"create", 8, 51, 46, 1, {{"a", 0, 12}, {"b", 0, 7}}, 0, 2},
    {"delete", 8, 52, 46, 0, {}, 0, 2},
    {"ui_info", 8, 76, 46, 0, {}, 0, 15},
    {"set_ui_info", 8, 77, 46, 0, {{"a", 0, 15}}, 0, 2},
    {"connectors", 8, 106, 46, 0, {}, 2, 6},
    {"method", 8, 108, 46, 0, {}, 0, 12},
    {"set_method", 8, 109, 46, 0, {{"a", 0, 12}}, 0, 2},
    {"owner", 8, 122, 46, 0, {}, 0, 7},
};

}  // namespace

std::span<const TINST_METH> meth_table() {
    return kMethods;
}

const TINST_METH* meth_lookup(int receiver, std::string_view name) {
    for (const TINST_METH& m : kMethods)
        if (m.receiver == receiver && name == m.name) return &m;
    return nullptr;
}

const TINST_METH* meth_find_index(int receiver, int index, int family) {
    for (const TINST_METH& m : kMethods)
        if (m.receiver == receiver && m.index == index &&
            (family < 0 || family == m.family || family == meth_proc_family(m.family)))
            return &m;
    return nullptr;
}

namespace {

// The indexes of each family opcode, its procedure form included.
using FamilyIndexes = std::array<std::bitset<256>, 256>;

const FamilyIndexes& family_indexes() {
    static const FamilyIndexes table = [] {
        FamilyIndexes t{};
        for (const TINST_METH& m : kMethods) {
            // An enum's first() and last() compile to a push of a constant:
            // no call, and the push's count byte is no method index.
            if (m.family == OP_PUSH) continue;
            t[static_cast<std::size_t>(m.family)].set(static_cast<std::size_t>(m.index));
            t[static_cast<std::size_t>(meth_proc_family(m.family))].set(
                static_cast<std::size_t>(m.index));
        }
        // The table family's two methods without a name, which the compiler
        // uses to walk a table: the key of an entry that stays on the stack
        // (146) and the last entry number (17).
        for (int index : {146, 17}) {
            t[OP_TABLE].set(static_cast<std::size_t>(index));
            t[OP_PTABLE].set(static_cast<std::size_t>(index));
        }
        return t;
    }();
    return table;
}

}  // namespace

bool meth_family_has(int opcode, int index) {
    return opcode >= 0 && opcode < 256 && index >= 0 && index < 256 &&
           family_indexes()[static_cast<std::size_t>(opcode)].test(static_cast<std::size_t>(index));
}

int meth_param_count(const TINST_METH& meth) {
    int n = 0;
    while (n < METH_MAXPARAMS && meth.params[n].name != nullptr) ++n;
    return n;
}

int meth_proc_family(int family) {
    switch (family) {
        case 41:
            return 40;  // STRING -> PSTRING
        case 37:
            return 36;  // ARRAY -> PARRAY
        case 39:
            return 38;  // TABLE -> PTABLE
        case 64:
            return 65;  // BINARY -> PBINARY
        default:
            return family;
    }
}

const char* meth_type_name(int receiver) {
    switch (receiver) {
        case 7:
            return "compver";
        case 4:
            return "bindsite";
        case 13:
            return "array";
        case 14:
            return "table";
        default:
            return nullptr;
    }
}
