// Remote file copy: files and directory trees between this machine and other
// hosts, in the record protocol of the remote copy program, over a remote
// command connection. The client side copies local files to a remote target,
// remote files to a local target, or between two remote hosts; the two
// server entries serve the process that a remote "rcp -f" (send) or
// "rcp -t" (receive) starts, on the socket of its standard input.
//
// A remote file is "[user@]host<sep>path", where <sep> is the configured
// host separator and comes before any "/"; anything else is a local path.
// Remote connections authenticate with the passwords the process has
// remembered (Net_AddPassword).
//
// Results: in dry-run mode the number of files that would be copied, else
// the number of messages reported; -1 when the copy could not start or had
// to stop. Messages go to standard error; the last one is handed back.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "svc/netpass.h"

struct RcpOptions {
    int port = NET_DEFAULT_PORT;  // of the remote-command service
    bool preserve = false;        // -p: times and mode travel with the files
    bool recursive = false;       // -r: directories are copied
    // -b: this system has no text mode, so files are always copied byte for
    // byte; the flag is accepted for the peers that send it.
    bool binary = false;
    bool skip_same = false;  // -s: leave a file alone when time and size match
    bool dry_run = false;    // -n: count the files, transfer nothing
    char host_separator = ':';
    // -d: the target must be a directory. rcp_copy sets it itself when it is
    // given more than one source; the receiving server takes it from its
    // command line.
    bool directory_target = false;
};

// Copies the sources (all arguments but the last) to the target (the last).
int rcp_copy(const RcpOptions& options, const std::vector<std::string>& args,
             std::string* last_message = nullptr);
// Sends the sources to the peer on standard input's socket.
int rcp_serve_send(const RcpOptions& options, const std::vector<std::string>& sources,
                   std::string* last_message = nullptr);
// Receives files from the peer on standard input's socket into the one
// target.
int rcp_serve_receive(const RcpOptions& options, const std::vector<std::string>& target,
                      std::string* last_message = nullptr);

// ---- pieces with rules of their own ------------------------------------------------

// Position of the host separator in a file argument: the first separator
// before any "/", npos for a local path (also when the host would be empty).
std::size_t rcp_find_host_separator(std::string_view arg, char separator);
// True for a non-empty name of letters, digits, "_" and "-".
bool rcp_check_user_name(std::string_view user);
// A file of the given size and modification time is the same as the time
// record's: equal sizes and equal times, or, for an odd recorded time, times
// at most one second apart.
bool rcp_same_time(long long local_size, long long local_mtime, long long size,
                   long long record_mtime);
// A path quoted for the remote shell: every character the shell would
// interpret is escaped, except the wildcards "*", "?", "[" and "]".
std::string rcp_remote_quote(std::string_view path);
