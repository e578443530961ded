// The binding-site manager: the bindsite methods (creation, deletion,
// descriptor, tag, order, user-interface information, candidates, labels,
// queries and binding times), binding and unbinding of children in
// projects, and the member listing of a project.
//
// A site belongs to an owner version and has a type (a bstype version)
// whose method attributes may take over set_descriptor, candidates, labels
// and bind. Sites owned by the built-in model (subsystem TQ) are never
// bound, unbound or deleted (7807). Results: true for success, false with
// the reasons on the error stack; ids -1 for errors.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dbi/bsite.h"
#include "dbi/dbcv.h"
#include "tqc/value/dval.h"
#include "util/mtx.h"

inline constexpr BSID BSID_BAD = -1;

// Fills the binding-site part of the managers' peer table, registers the
// bindsite methods and the manager's cache.
void bsm_install();
// Forgets the method cache of the last binding-site type.
void bsm_uncache();

// ---- sites --------------------------------------------------------------------------

// A new site of owner before next (0: at the end); 0 when refused or for a
// null owner or type, -1 on an error.
BSID bsm_create(std::string_view tag, CVID owner, CVID type, std::string_view descriptor,
                BSID next);
// The creation used when versions are derived or copied: the checks first,
// the record with its descriptor in one step, no touch of the owner.
BSID bsm_create_copy(std::string_view tag, CVID owner, CVID type, std::string_view descriptor,
                     BSID next);
// Unbinds the site in every project (through bind), then deletes it.
bool bsm_delete(BSID site);
bool bsm_set_tag(BSID site, std::string_view tag);
bool bsm_set_descriptor(BSID site, std::string_view text);
// The descriptor change through the type's set_descriptor method, or the
// built-in change (nothing at creation, when it is already stored).
bool bsm_set_descriptor_hooked(BSID site, std::string_view text, bool at_creation);
// Moves the site before next (to the end when next is 0); next must have
// the same owner (7802).
bool bsm_set_next(BSID site, BSID next);
// Stores the serialised text of any value.
bool bsm_set_ui_info(BSID site, const DVAL* value);
// The stored value; void when none.
bool bsm_ui_info(BSID site, MTXID mtx, DVAL* result);
// The candidates of the type's method, or the versions the descriptor's
// parts match ("*" for empty parts); nullopt after messages (7800).
std::optional<std::vector<CVID>> bsm_candidates(BSID site);
std::optional<std::vector<CVID>> bsm_dflt_candidates(BSID site);
// The labels of the type's method, or the descriptor's four parts.
std::optional<std::vector<std::string>> bsm_labels(BSID site);
// The descriptor cut at its first three "/" into four parts.
std::vector<std::string> bsm_descriptor_parts(BSID site);

// ---- binding ------------------------------------------------------------------------

// Binds child at the site in the project (a null child unbinds), with the
// checks, the type's bind method, the touch and the audit.
bool bsm_bind(BSID site, CVID project, CVID child);
// bind without the project checks: bind access on the child, the
// bsite_bind rule and the type's bind method.
bool bsm_bind_hooked(BSID site, CVID project, CVID child);
// The built-in binding: store (or, for a bound site, rebind) or unbind.
bool bsm_dflt_bind(BSID site, CVID project, CVID child);
// Removes the binding at the site, and first the orphans its removal makes.
bool bsm_unbind_child(BSID site, CVID project);
// Unbinds every binding no longer reachable from the project's root (with
// the site's binding counted as gone).
bool bsm_remove_orphans(BSID site, CVID project);
// The built-in rebind: moves the bindings below the old child to the
// matching sites of the new one and replaces the child.
bool bsm_dflt_rebind(BSID site, CVID project, CVID child);

// Starts a rebind as a job of the scheduler: the job's number, 0 when the
// checks refuse or the job cannot be made.
int bsm_rebind_async(BSID site, CVID project, CVID child);
// Starts a rebind and waits for it; its boolean.
bool bsm_rebind(BSID site, CVID project, CVID child);

// The job functions of the Taqen scheduler. Until the engine registers them,
// rebind jobs are run by a local table that completes every job at once
// (a pre_rebind or post_rebind method that starts a scheduler job then
// fails the rebind with 7800).
using BsmJobMonitor = void (*)(int job, DVAL* result, std::span<const unsigned char> data);
struct BsmJobs {
    int (*create_pseudo)() = nullptr;
    bool (*set_monitor)(int job, BsmJobMonitor fn, std::span<const unsigned char> data) = nullptr;
    bool (*set_result)(int job, DVAL* result) = nullptr;
    bool (*wait)(int job, DVAL* result) = nullptr;
    bool (*wait_all)(std::span<const int> jobs, std::span<DVAL*> results) = nullptr;
};
void bsm_set_jobs(const BsmJobs& jobs);

// ---- project member information --------------------------------------------------------

// Records of eight texts (nine with the binding-site column) for every
// member of the project and requested attribute; nullopt on failure.
std::optional<std::vector<std::string>> bsm_project_member_info(
    CVID project, std::string_view root, const std::vector<std::string>& attrs,
    const std::vector<std::string>& cache_templates, const std::vector<std::string>& path_templates,
    bool with_site);
// The cache-file list of the last request; nullopt before the first.
std::optional<std::vector<std::string>> bsm_project_cachefile_info();
// Expands %name, %{name} and %% with the keywords of the listing.
std::string bsm_expand_template(std::string_view text);
void bsm_set_keyword(std::string_view name, std::string_view value);
std::uint32_t bsm_keyword_hash(std::string_view name);
