// The connections of a remote synchronisation: the daemon's listening
// socket and its router registration, the client's connection to a daemon,
// and asking a database's server to start a daemon on its host.
//
// The daemon serves whoever connects: it has no login, and lists any
// directory its user can read.
#pragma once

#include <string>
#include <string_view>

// A TCP socket bound to any address and port (0: one the system picks),
// close-on-exec; -1 after a message on standard error.
int sync_create_socket(int port);
// Creates the daemon's listening socket and registers the daemon with the
// router (process "kiv_sync_files_d", host, SyncFilePort, policy
// one_per_machine). The port, or -1.
int sync_daemon_listen();
// Waits up to limit seconds (<= 0: for ever) for one client, keeping the
// router registration alive meanwhile. The connected socket; -1 when no
// client came or accept failed; -2 without a listening socket.
int sync_daemon_accept(int limit);
// Closes the listening socket.
void sync_daemon_close();

// Registers once as process "kiv_sync_files" with the database attribute.
bool sync_rfc_init(std::string_view database);
// A connection to host and port; -1 after a message.
int sync_connect(const std::string& host, int port);
// Asks the server of the database at source_dir (SyncFileHelper.startDaemon)
// for a daemon on its host and connects to it; -1 after a message.
int sync_start_remote_daemon(const std::string& source_dir);
