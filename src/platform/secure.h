// Secure objects: files and directories guarded by their owner and mode bits
// (a registry key is guarded by its directory). A secured object grants
// nothing to others, nor to its group unless the group keeps its access; a
// secured directory so guards everything below it.
//
// Symbolic links are never followed or changed: an object that is a link
// fails with ELOOP, and tree walks pass links by. Operations that fail
// return false and leave the reason in errno; nothing here prints.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string_view>

// Access rights that can be granted. Full control and change both give
// reading and writing (and searching a directory); reading alone gives
// reading (and searching).
enum ScAccess : int {
    SC_ACCESS_FULL = 0,
    SC_ACCESS_READ = 1,
    SC_ACCESS_CHANGE = 2,
};

// Whom a right is granted to: a system user or a system group.
struct ScGrantee {
    enum Class { User, Group } cls = User;
    unsigned id = 0;
};

// Resolves an account name: a system user, else a system group, else an
// account or group of the home's account file in state_dir, which act as the
// process's own user. ENOENT when the name is none of these.
std::optional<ScGrantee> sc_grantee(std::string_view state_dir, std::string_view name);

// True when the object grants nothing to others (nor to its group unless
// keep_group). A directory that is secure guards its whole tree.
bool sc_is_secure(const char* path, bool keep_group);
// Takes every right of others (and of the group unless keep_group) from the
// object, or with tree from a directory and everything below it.
bool sc_make_secure(const char* path, bool keep_group, bool tree);
// Gives others and the group back the rights that the process's umask allows.
bool sc_make_unsecure(const char* path);
// Makes the user the owner of the object, or with tree of a directory and
// everything below it; the group is kept. Only the superuser may give an
// object away.
bool sc_set_owner(const char* path, uid_t uid, bool tree);
// Grants the right to the grantee on the object, or with tree on a directory
// and everything below it. A user gets it through the owner's bits and must
// be the owner (else ENOTSUP: the bits name one user); a group becomes the
// object's group, which takes the place of the group it had.
bool sc_add_access(const char* path, const ScGrantee& who, ScAccess access, bool tree);
