// Transactions of the object managers and event reporting.
//
// The managers never call the database layer's transactions directly: they
// nest levels through mgrs_start_tx / mgrs_commit_tx / mgrs_cancel_tx, which
// add one thing: events raised inside a transaction wait with the engine's
// Taqen module "repevent" until the outermost level commits, and are thrown
// away when it is cancelled. An event raised outside any transaction is
// delivered at once.
//
// A cancelled outermost level also drops the managers' caches, so that no
// type, method lookup or access answer read inside the rolled-back work
// outlives it. A refused commit cancels its level, pushes 15400 and fails;
// the engine goes on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dbi/bsite.h"
#include "dbi/dbcv.h"

// ---- Transactions ------------------------------------------------------------------

// Starts a level nested in the current one; its handle (the depth), 0 when
// refused (a cancelled level is pending) or when the database failed. The
// managers' own levels write: they hold the write lock from their start
// (dbt_start_write), so that their checks read what another engine
// committed last. A level that may only read passes false and waits for
// no writer.
int mgrs_start_tx(bool write = true);
// Commits the level. False after cancelling it with 15400 pushed; when the
// outermost level commits, the queued events are delivered.
bool mgrs_commit_tx(int handle);
// Cancels the level and every level inside it; when no level remains open,
// the queued events are deleted and the managers' caches dropped.
bool mgrs_cancel_tx(int handle);
bool mgrs_in_tx();
// True while the managers are calling repevent; its entry points are public
// Taqen functions, and this tells the managers' calls from a peer's.
bool mgrs_reporting();

// A level that is cancelled on scope exit unless committed.
class MgrsTx {
public:
    MgrsTx() : handle_(mgrs_start_tx()) {}
    // A level that opens later, with start().
    struct Deferred {};
    explicit MgrsTx(Deferred) : handle_(0) {}
    MgrsTx(const MgrsTx&) = delete;
    MgrsTx& operator=(const MgrsTx&) = delete;
    ~MgrsTx() { cancel(); }
    bool ok() const { return handle_ > 0; }
    // Opens a deferred level; false when refused.
    bool start() {
        if (handle_ <= 0) handle_ = mgrs_start_tx();
        return handle_ > 0;
    }
    int handle() const { return handle_; }
    // Commits (false: the level was cancelled, 15400 pushed).
    bool commit() {
        int h = handle_;
        handle_ = 0;
        return h > 0 && mgrs_commit_tx(h);
    }
    void cancel() {
        if (handle_ > 0) mgrs_cancel_tx(handle_);
        handle_ = 0;
    }

private:
    int handle_;
};

// ---- Events ----------------------------------------------------------------------------

// The kinds of events, as repevent receives them.
enum MgrsEvent : int {
    EV_ATTR_CREATED = 0,
    EV_ATTR_DELETED = 1,
    EV_ATTR_RENAMED = 2,  // old and new name joined by a newline
    EV_ATTR_SET = 3,
    EV_PRED_ADDED = 4,  // on the successor, the predecessor second
    EV_CV_CREATED = 5,
    EV_CV_DELETED = 6,  // the full name as the name
    EV_PRED_REMOVED = 7,
    EV_CV_DERIVED = 8,  // on the source, the new version second
    EV_STATUS = 9,
    EV_CV_UI_INFO = 10,
    EV_BINDING = 11,     // on the project, a text of numbers joined by ":"
    EV_BS_CREATED = 12,  // on the owner, the new site second
    EV_BS_DELETED = 13,  // on the owner, the site second
    EV_BS_DESCRIPTOR = 14,
    EV_BS_TAG = 15,
    EV_BS_NEXT = 16,
    EV_BS_UI_INFO = 17,
    EV_ATTR_MOD_TIME = 30,
    EV_REL_ADDED_SOURCE = 32,  // "<target id>:<name>"
    EV_REL_REMOVED_SOURCE = 33,
    EV_REL_ADDED_TARGET = 34,  // "<source id>:<name>"
    EV_REL_REMOVED_TARGET = 35,
    EV_SUCC_ADDED = 36,  // on the predecessor, the successor second
    EV_SUCC_REMOVED = 37,
};

// Reports an event: the object (base type BT_CV or BT_BSITE), then a second
// object when second_bt is BT_CV or BT_BSITE, else the name (void when the
// name is nullopt). Attribute events (0, 1, 3, 30) whose name the model's
// no_or_event_attrs lists are dropped. Never fails the caller.
void mgrs_report_event(int kind, int obj_bt, std::int32_t obj, int second_bt, std::int32_t second,
                       std::optional<std::string_view> name);
// The common forms: an event about a version with a name or nothing, and
// one with a second object.
void mgrs_event(int kind, CVID cv, std::optional<std::string_view> name = std::nullopt);
void mgrs_event_bs(int kind, BSID bs);
void mgrs_event2(int kind, int obj_bt, std::int32_t obj, int second_bt, std::int32_t second);

// Forgets the event filter text read from the model (for tests and a newly
// opened database).
void mgrs_reset_event_filter();

// True when name stands in text delimited by the text's ends or white space.
bool mgrs_listed(std::string_view text, std::string_view name);
// Cuts a four-part name (a full name, a descriptor) at its first three "/";
// the last part keeps the rest, and parts past the end are empty.
std::array<std::string, 4> mgrs_four_parts(std::string_view text);

// ---- Caches ---------------------------------------------------------------------------

// The managers' caches, dropped in this order after the database layer's.
enum class MgrsCache { Cvm, Bsm, Am, Acs, Count };
// Registers the function that empties one manager's caches (null: none).
void mgrs_set_uncache(MgrsCache which, void (*fn)());
// Drops one manager's caches.
void mgrs_uncache_one(MgrsCache which);
// Drops the database layer's caches, then those of the binding-site manager,
// the attribute manager and access control. The version manager's type
// cache stays: it checks each entry it answers.
void mgrs_uncache();
// Drops every manager's caches, the type cache included (what a rollback
// can have made stale).
void mgrs_uncache_managers();
