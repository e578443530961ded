// The files of a database directory. A database is a directory (the
// database path) with a "db" subdirectory; the files below are the ones the
// tools, the engine and the startup service agree on.
#pragma once

// The subdirectory that makes a path a database.
inline constexpr const char* DBDIR_DB = "db";
// db/DBINFO: VERSION, PLATFORM, DATABASE, HOSTNAME, ORHOST, DBPATH lines.
inline constexpr const char* DBDIR_DBINFO = "DBINFO";
// db/dbmode.inf: FILELIMIT and CASE lines.
inline constexpr const char* DBDIR_DBMODE = "dbmode.inf";
// db/kestriondb: the server-side name, then "turbo" and "kdsoctcp".
inline constexpr const char* DBDIR_KESTRIONDB = "kestriondb";
// db/DBLOCK: present while the database is protected from users.
inline constexpr const char* DBLOCK = "DBLOCK";
// db/restart_sessions: asks running sessions to restart.
inline constexpr const char* DBDIR_RESTART = "restart_sessions";
// _timetag: empty marker at the top of the database path.
inline constexpr const char* DBDIR_TIMETAG = "_timetag";
