// Passwords are held in memory only while they are needed: whoever is done
// with one overwrites it, so that it does not linger in freed memory.
#pragma once

#include <string.h>

#include <string>
#include <string_view>

// A one-time secret (of an engine, of a sync daemon): 128 bits from the
// kernel's random source as 32 hex digits; empty when the source fails.
std::string svc_MakeSecret();
// Compares without stopping at the first difference, so that the time of a
// refusal tells nothing of the secret.
bool svc_SameSecret(std::string_view a, std::string_view b);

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
