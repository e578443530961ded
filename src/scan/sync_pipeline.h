// The parts of a synchronisation and the pump that drives them.
//
// Parts hold references to the parts they were built with, never own them:
// the caller keeps each part alive while the pump runs and frees them in the
// order sink, source, visitor, remover.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "scan/sync_types.h"

enum class SyncCompare { Attributes, Content };

// Hands every entry of source to sink, then lets the sink finish. 0 when the
// source ended normally and every part succeeded; -1 (errno set) otherwise.
int sync_pump(SyncSource& source, SyncSink& sink);

// Walks root in pre-order with lstat inside it (the root itself may be a
// link to a directory). Names whose status can't be read, and special
// files, go to the visitor's skip. A directory that can't be read ends the
// walk with -1.
std::unique_ptr<SyncSource> sync_scanner_new(std::string_view root, SyncVisitor& visitor);
// Passes source's entries through and, when freed, prints format (one %d,
// "Scanned %d files\n") with their number on standard output.
std::unique_ptr<SyncSource> sync_counter_new(std::string format, SyncSource& source);

// Brings dest_root in line with each entry under source_root: copies what is
// missing or differs (when copy is set), replaces a name whose kind changed,
// and gives each directory its mode once its contents are done. The root is
// taken as named; a change whose path would lead through a link below it is
// left undone with a message.
std::unique_ptr<SyncSink> sync_comparator_new(std::string_view source_root,
                                              std::string_view dest_root, SyncCompare mode,
                                              bool copy);
// Accepts every entry.
std::unique_ptr<SyncSink> sync_null_sink_new();

// Removes, through remover, each name of a destination directory that the
// source did not list, when the source leaves that directory. Destination
// directories are opened from their parents without following links: a
// link where the source has a directory lists nothing, so nothing it
// points to is removed.
std::unique_ptr<SyncVisitor> sync_dest_tracker_new(std::string_view dest_root,
                                                   SyncRemover& remover);
std::unique_ptr<SyncVisitor> sync_null_visitor_new();
// Deletes with sync_remove ("Delete %s\n" in verbose mode); failures are
// reported and do not stop the synchronisation.
std::unique_ptr<SyncRemover> sync_deleter_new();

// True (after a message) when the two roots are one directory or one lies
// inside the other, which would make a synchronisation copy into its own
// source or delete it.
bool sync_roots_overlap(std::string_view source_root, std::string_view dest_root);
