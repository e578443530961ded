// The engine's own model, installed on the first open of a database.
//
// A new database holds only the root model, which the managers cannot work
// in: it has no statuses, roles or project type. The first engine therefore
// adds, in one transaction, the model kiv/model/kiv/1 with the built-in
// types bound into it beside the types project (an assembly), dir, symlink
// and ascii, and the administration version kiv/admin/kiv/1 that holds the
// role definitions. Every object type of the model starts its versions in
// the status working. Two engines may open a new database at once: the
// loser's transaction fails on the unique version names and it takes the
// winner's model. A model installed by an older engine is brought up to
// date (first statuses, the private code of working) once, the same way.
#pragma once

#include <string_view>

#include "dbi/dbcv.h"

inline constexpr std::string_view MODEL_SUBSYSTEM = "kiv";
inline constexpr std::string_view MODEL_STATIC_STATUS = "released";
// The roles of the model: every account of the home is a developer; the
// administrator may also take the administrator's role.
inline constexpr std::string_view MODEL_DEVELOPER_ROLE = "developer";
inline constexpr std::string_view MODEL_ADMIN_ROLE = "kiv_admin";

// Installs the model unless it is there, or brings an older one up to
// date; the model's id, 0 after messages (the status table of access
// control must name "released", and for an older model "working", first).
CVID model_install();
// The model and the administration version; 0 when not installed.
CVID model_cv();
CVID model_admin_cv();
// The role definitions written to the administration version.
std::string_view model_role_definitions();

// Registers the C-call module "eng": Eng_install_model(), Eng_admin_cv()
// and Eng_reporting() (1 while the managers call repevent), all integer.
void model_register_ccalls();
