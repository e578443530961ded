// Engine start through the startup daemon: the daemon's frames, the engine
// environment forwarded with a start, the copier of the engine's console
// output into the engine log, and the engine's side of the hand-over.
//
// A frame is an 8-character tag, its body length as 8 decimal digits and the
// body itself (no terminator); an empty body is the 16 header bytes alone.
// The frame functions print what went wrong on standard error and push
// nothing; the handshake that uses them fails without a stack message.
//
// The client's side of a start (Rfc_connect_esd_engine) needs the password
// exchange of the crypter, which sits above this layer; it lives with the
// startup-service client (svc/esdstart.h) and uses what is declared here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crfc/rfc.h"

inline constexpr std::string_view ESD_TAG_STDOUT = "!STDOUT!";
inline constexpr std::string_view ESD_TAG_ENGINE = "!ENGINE!";
inline constexpr std::string_view ESD_TAG_FAILED = "!FAILED!";
inline constexpr std::string_view ESD_TAG_WEBUIE = "!WEBUIE!";
inline constexpr std::string_view ESD_TAG_ENDNOW = "!ENDNOW!";

inline constexpr std::size_t ESD_TAG_LEN = 8;
inline constexpr std::size_t ESD_HEAD_LEN = 16;
// The largest body the 8-digit length can announce.
inline constexpr std::size_t ESD_BODY_MAX = 99999999;

// The preference section whose key=value pairs a start forwards.
inline constexpr std::string_view ESD_ENV_SECTION = "Engine environment variables";

// Time limits of the handshake, in seconds; tests shorten them.
struct EsdLimits {
    // The longest wait for one frame or the daemon's sync line; the daemon
    // may take this long to bring an engine up.
    int frame_wait = 600;
};
EsdLimits& esd_limits();

// One received frame.
struct EsdFrame {
    std::string tag;   // the 8 tag characters
    std::string body;  // exactly the announced bytes
};

// Sends every byte, retrying interrupted sends; false (errno) on any other
// error or when the peer stops reading for the layer's send limit.
bool esd_send_all(int sock, std::string_view bytes);
// Sends one frame; false after printing "[pid] failed to send header ..." or
// "[pid] Failed to send message of length ...". A tag is cut or padded with
// blanks to 8 characters; a body longer than ESD_BODY_MAX is not sent.
bool esd_send_msg(int sock, std::string_view tag, std::string_view body);
inline bool esd_send_str(int sock, std::string_view tag, std::string_view text) {
    return esd_send_msg(sock, tag, text);
}
// Reads one frame whose body is shorter than size bytes; what names the
// frame in the messages. nullopt after printing why: a short header, a length
// that is not 8 digits or does not fit ("message length %d too long"), or a
// short body.
std::optional<EsdFrame> esd_read_msg(int sock, std::size_t size, const char* what);

// Stores the current values of KIV_DEBUG, KIV_TRACE, KIV_ENG_TRACE,
// RFC_DUMP and ESD_DUMP, those that are set, in the engine-environment
// section of the process's preferences.
void esd_save_engine_env();
// Saves the environment (above), then sends each key=value of the section,
// except KIV_HOME, as an "!ENGINE!" frame, and an empty "!ENGINE!" frame to
// end them. False when a send failed.
bool esd_send_engine_env(int sock);

// The engine log of a start: KIV_ENGLOG when set and not empty, else
// kiv_eng.log in the user's home directory.
std::string esd_engine_log_path();
// Copies what arrives on sock into the log file, appending, on a thread of
// its own until the peer closes the connection or it fails; the thread then
// ends and the file stays open. Takes sock (and closes it later). One copier
// at a time: a running one is stopped first. False (6553 pushed, sock
// closed) when the log cannot be opened.
bool esd_start_log_copier(int sock, const std::string& path);
// Stops the copier (cutting its connection), waits for it and closes its
// socket and file. Also done at process exit.
void esd_stop_log_copier();
// True while the copier's thread is copying.
bool esd_log_copier_running();

// Makes sock, over which a started engine has sent its "!WEBUIE!" frame, the
// remote-call connection to that engine: reads the engine's address message
// (within the layer's address wait), registers the connection with cb and
// arg, and sends the own address. False after a message; sock is closed and
// nothing stays registered.
bool esd_adopt_engine_conn(int sock, RfcConnCallback cb, void* arg);

// A TCP connection to the daemon at addr through the layer's connect (proxy
// included); -1 after a message. The connection is not registered.
int esd_open_daemon(const char* addr);

// Engine side: when the process was started by a daemon and still holds its
// socket, sends "!WEBUIE!" with "SUCCESS" and the own address on it; true at
// once when no daemon started the process.
bool Rfc_send_webui_success();
// Sends "!FAILED!" with the text on sock.
bool Rfc_send_ESD_engine_failed_msg(int sock, std::string_view text);
// Asks the daemon at addr to end: "!ENDNOW!" with the body "!ENDNOW!" on a
// connection of its own. False when it cannot be reached or the send fails.
bool Rfc_terminate_esd(const char* addr);
