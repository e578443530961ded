// The connections of a remote synchronisation: the daemon's listening
// socket, its router registration and the gate its clients pass, the
// client's connection to a daemon, and asking a database's server to start
// a daemon on its host.
//
// A daemon serves one client: the first connection that presents the
// daemon's one-time secret (sync_secret.h). Others are refused and closed,
// and so is a connection that stays silent for the limit.
#pragma once

#include <string>
#include <string_view>

// A TCP socket bound to ip (empty: any address) and port (0: one the system
// picks), close-on-exec; -1 after a message on standard error.
int sync_create_socket(int port, const std::string& ip = {});
// Creates the daemon's listening socket on the loopback address, or on the
// address of host when one is named, and registers the daemon with the
// router (process "kiv_sync_files_d", host, SyncFilePort, policy
// one_per_machine). The port, or -1 after a message.
int sync_daemon_listen(const std::string& host);
// Waits up to limit seconds (<= 0: for ever) for the connection that
// presents secret, keeping the router registration alive meanwhile; every
// other connection is closed when it presents another text or stays silent
// for silence seconds (> 0). The client's socket; -1 when none came in
// time, -2 without a listening socket.
int sync_daemon_accept(int limit, int silence, std::string_view secret);
// Closes the listening socket.
void sync_daemon_close();

// Registers once as process "kiv_sync_files" with the database attribute.
bool sync_rfc_init(std::string_view database);
// A connection to host and port; -1 after a message.
int sync_connect(const std::string& host, int port);
// Asks the server of the database at source_dir (SyncFileHelper.startDaemon)
// for a daemon on its host and connects to it; the daemon's secret in
// secret. Only a server process and a daemon of the administrator are
// believed (sync_trust.h). -1 after a message.
int sync_start_remote_daemon(const std::string& source_dir, std::string& secret);
