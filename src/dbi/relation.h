// Named, directed relations between versions (table relate). A row (from,
// to, name, create_time) says that from stands in the relation "name" to to;
// the relation "successor" is the version history.
//
// A relation is valid only when both ids are neither 0 nor -1 and the name
// has 1 to 32 characters; operations given anything else answer false (or
// none) without touching the database. Writes require an engine transaction.
// SQL failures are reported on the error stack under the operation's name;
// the reads then answer false, nullopt or an empty result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dbi/dbcv.h"

inline constexpr std::string_view DBRE_SUCCESSOR = "successor";
inline constexpr std::size_t DBRE_NAME_MAX = 32;

// True when the row (from, name, to) exists.
bool dbre_relate_exists(CVID from, std::string_view name, CVID to);
// The create time of the row; nullopt when there is none, the time is NULL or
// the read failed.
std::optional<std::int32_t> dbre_relation_create_time(CVID from, std::string_view name, CVID to);
bool dbre_set_relation_create_time(CVID from, std::string_view name, CVID to, std::int32_t time);
// Creates the row unless it exists (another engine may create it at the same
// time); true when it exists afterwards, confirmed by reading it back. A name
// over 32 characters is refused with message 14511.
bool dbre_relate_create(CVID from, std::string_view name, CVID to);
bool dbre_relate_new(CVID from, std::string_view name, CVID to);
// True when the row exists or was created.
bool dbre_relate(CVID from, std::string_view name, CVID to);
// Deletes the row; a missing row is no failure.
bool dbre_unrelate(CVID from, std::string_view name, CVID to);
// Deletes every relation from or to the version and touches its modify time.
bool dbre_unrelate_all(CVID cvid);

// The "successor" relation from the predecessor to the version.
bool dbre_add_pred(CVID cvid, CVID pred);
bool dbre_add_pred_new(CVID cvid, CVID pred);
bool dbre_delete_pred(CVID cvid, CVID pred);

// Outgoing: the to_cv of the rows from cvid; else the from_cv of the rows to
// cvid; in creation order. nullopt on an SQL failure.
std::optional<IdList> dbre_related_cvs(CVID cvid, std::string_view name, bool outgoing);
std::optional<IdList> dbre_predecessors(CVID cvid);
std::optional<IdList> dbre_successors(CVID cvid);
// The closure over "successor": cvid first, then every reached version once,
// breadth first. nullopt on an SQL failure.
std::optional<IdList> dbre_all_predecessors(CVID cvid);
std::optional<IdList> dbre_all_successors(CVID cvid);
// True when to is reachable from from over "successor" relations.
bool dbre_is_predecessor_of(CVID from, CVID to);
// The distinct relation names of the rows from or to cvid, in name order.
std::optional<std::vector<std::string>> dbre_relationships(CVID cvid);

struct RelateRow {
    CVID from = 0;
    CVID to = 0;
    std::string name;
    bool operator==(const RelateRow&) const = default;
};
// The rows matching every given condition (0 or an empty name: any), ordered
// by from, to and name; nullopt on an SQL failure.
std::optional<std::vector<RelateRow>> dbre_query_relationships(CVID from, CVID to,
                                                               std::string_view name);
// Frees the statement that dbre_query_relationships keeps prepared.
void dbre_free_relate_qid();
