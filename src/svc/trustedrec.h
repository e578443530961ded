// Router registrations that a tool may trust. Anybody may register a
// process with the router and describe it with any attributes; only the
// attribute "registered_by", which the router itself sets to the system user
// of the registering process (as the kernel names the owner of its socket),
// says who made a record. A tool that is about to hand its data to a daemon
// it found through the router trusts the daemon's address only when the
// home's administrator (or root) made the record.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "crfc/router.h"

// The attribute the router sets on every registration.
inline constexpr const char* ROUTER_REGISTERED_BY = "registered_by";

// Whether a registration (its attribute pairs) was made by a process of the
// home's administrator or of root.
bool svc_record_by_admin(const RouterPairs& record);

// The addresses of the processes matching attrs whose registration a process
// of the administrator or root made, in the router's order; others are left
// out. Nullopt when the router could not be asked.
std::optional<std::vector<std::string>> svc_locate_admin(const ROUTER_ATTRS& attrs);
