// Passwords are held in memory only while they are needed: whoever is done
// with one overwrites it, so that it does not linger in freed memory.
#pragma once

#include <string.h>

#include <string>

// Overwrites the text's bytes and empties it.
inline void svc_Wipe(std::string& text) {
    if (!text.empty()) explicit_bzero(text.data(), text.size());
    text.clear();
}

// Wipes the text when the scope ends.
class WipeOnExit {
public:
    explicit WipeOnExit(std::string& text) : text_(text) {}
    ~WipeOnExit() { svc_Wipe(text_); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::string& text_;
};
