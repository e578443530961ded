// The remote-execution server: the listening socket published to the router
// as "essport", one connection per client, the login and the commands.
//
// Wire format (little-endian 4-byte replies): the client sends
// "KIV_ESS HEADER", NUL, a version byte (1 or 2), NUL, the user name and NUL,
// the password and NUL, and gets one reply (0 admitted, 7 refused). Then
// each command is "Name:" and its argument ended by NUL, answered by one
// reply; an unknown command gets none.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kiv_ess/ess.h"
#include "platform/process.h"

// Replies of the protocol.
enum EssReply : std::int32_t {
    RES_OK = 0,
    RES_FAILED = 1,
    RES_LOGON_REFUSED = 7,
    RES_BAD_DBDIR = 8,
    RES_TOO_LONG = 10,
    RES_LOCKED = 11,
    RES_VERSION = 12,
};

// The marker file whose presence protects a database directory.
inline constexpr const char* ESS_DBLOCK = "DBLOCK";
// The variable through which a started program learns whom the service
// admitted; it is set after everything the client asked for.
inline constexpr const char* ESS_USER_VAR = "KIV_ESS_USER";

// The login of one connection, fed with the bytes as they arrive.
struct EssLogin {
    enum State { Refused = 0, Header = 1, User = 2, Password = 3, Ready = 4 };
    State state = Header;
    std::string buf;  // received and not yet consumed
    std::string user;
    std::string password;
    ~EssLogin();
};

enum class LoginStep {
    More,         // wait for more bytes
    BadHeader,    // not our protocol: close without an answer
    BadVersion,   // our protocol, a version we don't speak: close without an answer
    Credentials,  // user and password are in; the caller decides and answers
};

// Appends the bytes and advances the login. Consumed bytes are wiped, so the
// password does not linger in the buffer.
LoginStep ess_LoginFeed(EssLogin& login, std::string_view bytes);

// Takes the complete NUL-terminated commands from the start of buf, leaving
// an incomplete last one; the taken bytes are wiped.
std::vector<std::string> ess_TakeCommands(std::string& buf);

// The value of key ("VERSION", no "=") in dir/DBINFO: the rest of its line
// (InfoRule::Line); nullopt when the file or the key is missing.
std::optional<std::string> ess_DbInfoValue(std::string_view dir, std::string_view key);

// The database that an engine started for the directory named would open.
// reply is RES_OK with dir the database's resolved directory, RES_LOCKED
// when the directory named or the database holds DBLOCK, or RES_BAD_DBDIR
// when either is missing, the DBINFO names no database, the database does
// not name itself, or it or its DBINFO is not the administrator's (admin,
// or root) alone to write.
struct EssDbCheck {
    std::int32_t reply;
    std::string dir;
};
EssDbCheck ess_CheckDatabase(std::string_view named, uid_t admin);

// The variable that tells a started engine which database the service
// validated; the engine opens no other.
inline constexpr const char* ESS_DBPATH_VAR = "KIV_ESS_DBPATH";

// The credential fingerprint of the logon guard.
std::uint32_t ess_HashCredentials(std::string_view domain, std::string_view user,
                                  std::string_view password);

// The argument vector of an engine start: the engine of the home's
// bin/util with the database directory, the three libraries, a "-" that
// ends its switches, the module and function, and the three words.
std::vector<std::string> ess_EngineArgv(std::string_view home, std::string_view dbdir,
                                        std::string_view first, std::string_view dbhost,
                                        std::string_view last);
