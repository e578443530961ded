// Public-key work through the product's Java helpers: they run as child
// processes on the home's Java runtime and talk over pipes in frames of five
// decimal digits of length and the payload. On them stand the process's key
// pair, the password exchange of an engine start, the user's password file
// and signed messages.
//
// Every message goes to the standard error stream (progress ones only with
// verbosity); nothing is pushed on the error stack. Passwords and private
// keys never reach a command line or a message, and are wiped once used.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"

// Frames of this length or more are never written.
inline constexpr std::size_t CRYPTER_FRAME_LIMIT = 100000;
// Keys and exchanged frames are at most this long.
inline constexpr std::size_t CRYPTER_KEY_MAX = 1024;
// A stored host password is at most this long.
inline constexpr std::size_t CRYPTER_KIVRC_PASSWORD_MAX = 39;

// The verbosity: its decimal text is the first argument of the key and
// password helpers; progress messages are printed only when it is not 0.
void crypter_set_verbose(int level);
int crypter_verbose();

// A pipe between this process and a helper; both ends close-on-exec. false
// after printing "unable to create pipe (errno)".
struct CrypterPipe {
    Fd read_end;
    Fd write_end;
};
bool crypter_create_pipe(CrypterPipe& pipe);

// The argument vector that runs a helper class: the home's jre/bin/java,
// "-cp", the home's etc and lib/kivjava.jar, the class and its arguments.
std::vector<std::string> crypter_command(std::string_view java_class,
                                         const std::vector<std::string>& args);
// Starts the helper with its standard input on the read end of `in` and its
// standard output on the write end of `out` (this process's own when null),
// and closes those ends here. Its pid, or -1 after a message.
pid_t crypter_launch(std::string_view java_class, const std::vector<std::string>& args,
                     CrypterPipe* in, CrypterPipe* out);

// One frame: false (and nothing written) for a payload of 100000 bytes or
// more, or when the write fails.
bool crypter_write_msg(int fd, std::string_view payload);
// The payload of one frame of at most max bytes; nullopt when the input
// ends, the length is not five digits or exceeds max, or the read fails.
std::optional<std::string> crypter_read_msg(int fd, std::size_t max);
// One key frame (at most 1024 bytes).
std::optional<std::string> crypter_read_key(int fd);

// The key pair of the process.
bool crypter_make_keys();   // a new pair from the generator; true when read
bool crypter_have_keys();   // a pair is held
bool crypter_load_keys();   // the user's ~/.kivpks, else the home's etc/kivpks, else a new pair
void crypter_clear_keys();  // drops (and wipes) the held pair
// The held public key; empty without a pair.
const std::string& crypter_public_key();
// Reads a key file; true when its keys are now held. A file of 11 bytes or
// less, or whose size differs from 10 plus both lengths, is refused.
bool crypter_read_key_file(const std::string& path);
// Writes the held pair (made when none is held) to a key file of the owner
// alone, replacing it atomically; true on success.
bool crypter_write_key_file(const std::string& path);

// The password exchange on an engine-start connection, in startup-daemon
// frames tagged "!WEBUIE!". Client side: sends our public key, takes the
// service's nonce and key, and sends the password sealed for the service.
bool crypter_encrypt_password(int conn, std::string_view password);
// Service side, with a key pair held: the client's password, shorter than
// size; nullopt when the exchange fails or the nonce does not come back.
std::optional<std::string> crypter_decrypt_password(int conn, std::size_t size);

// Stores the host's password in the user's password file; true only when
// both frames were written and the helper ended with 0.
bool crypter_kivrc_write(std::string_view host, std::string_view password);
// The host's stored password (at most 39 characters); nullopt when none is
// stored or the helper fails.
std::optional<std::string> crypter_kivrc_read(std::string_view host);

// The signed form of the message under the key, shorter than size; nullopt
// on failure. The signing helper stays running between calls.
std::optional<std::string> crypter_create_signed_message(std::string_view key,
                                                         std::string_view message,
                                                         std::size_t size);
// The message a signed form carries, when it was signed with the key, is at
// most max bytes long and shorter than size; nullopt otherwise.
std::optional<std::string> crypter_read_signed_message(std::string_view key,
                                                       std::string_view signed_message,
                                                       std::size_t size, std::size_t max);
// Ends the two signing helpers (they are also ended at process exit).
void crypter_stop_signers();

// The fixed reversible transformation of a signing answer into its signed
// form, and back.
std::string crypter_scramble_signed(std::string_view answer);
std::string crypter_unscramble_signed(std::string_view signed_form);
