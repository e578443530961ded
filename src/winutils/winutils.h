// The desktop client's native helpers, behind the JNI exports of
// com.marrowind.cm.util.KivWinUtils: raising a window, the executable's
// path, and a file's hidden flag. Texts cross as UTF-16LE; paths here are
// UTF-8.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Longest file name accepted, in UTF-16 units (the terminator excluded).
inline constexpr std::size_t WINUTIL_MAX_NAME_UNITS = 4097;

// UTF-16LE bytes to UTF-8; an odd last byte is dropped, an unpaired
// surrogate reads as U+FFFD.
std::string winutils_utf16le_to_utf8(std::string_view bytes);
// UTF-8 to UTF-16LE bytes; a malformed byte reads as U+FFFD.
std::string winutils_utf8_to_utf16le(std::string_view text);

// The full path of the running executable; nullopt when it can't be read.
std::optional<std::string> winutils_module_file_name();

// Sets or clears the file's hidden flag. On a FAT volume that is the file's
// hidden attribute (the other attributes stay); elsewhere the only hidden
// flag is a name that begins with ".", which this can't change: the answer
// is then true only when the name already is as asked. False for a file that
// can't be opened.
bool winutils_set_file_hidden(const std::string& path, bool hidden);

// Brings the top-level window with this class and title (nullopt: any) to
// the front of the X display named by DISPLAY, restoring it when iconified.
// True when it then has the input focus; false without a display, without
// such a window, or in a build without X11.
bool winutils_force_foreground(const std::optional<std::string>& window_class,
                               const std::optional<std::string>& title);
