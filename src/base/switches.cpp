#include "base/switches.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "platform/assert.h"

namespace {

constexpr const char* kInternalError = "Switch API internal error!";

struct SwitchState {
    std::vector<Switch_Found> parsed;
    std::size_t position = 0;  // of the walk; parsed.size() when it ended
};

SwitchState& state() {
    static SwitchState s;
    return s;
}

std::optional<Switch_Found> at(std::size_t position) {
    const SwitchState& s = state();
    if (position >= s.parsed.size()) return std::nullopt;
    return s.parsed[position];
}

// The declaration a word names, or nullptr.
const Switch_Decl* declared(const char* word, std::initializer_list<Switch_Decl> switches) {
    if ((word[0] != '-' && word[0] != '/') || Switch_IsPathWord(word)) return nullptr;
    const char* name = word + 1;
    for (const Switch_Decl& decl : switches)
        if (std::strcmp(decl.name, name) == 0) return &decl;
    return nullptr;
}

void set_error(std::string* error, std::string text) {
    if (error) *error = std::move(text);
}

}  // namespace

bool Switch_Parse(int* argc, char** argv, std::string* error,
                  std::initializer_list<Switch_Decl> switches) {
    for (const Switch_Decl& decl : switches) {
        KIV_ASSERT(decl.id != -1 && decl.name != nullptr);
        KIV_ASSERT(std::strlen(decl.name) <= SWITCH_MAX_NAME);
    }
    int index = 1;
    while (index < *argc) {
        const char* word = argv[index];
        if (std::strcmp(word, "-") == 0 || std::strcmp(word, "/") == 0) {
            Switch_RemoveArg(argc, argv, index);
            break;
        }
        const Switch_Decl* decl = declared(word, switches);
        if (!decl) {
            ++index;
            continue;
        }
        Switch_RemoveArg(argc, argv, index);
        std::string value;
        if (decl->flags & SWITCH_VALUE) {
            if (index >= *argc) {
                set_error(error, std::string("Switch '") + decl->name + "' requires a value!");
                errno = ENOENT;
                return false;
            }
            value = argv[index];
            Switch_RemoveArg(argc, argv, index);
        }
        if (!Switch_AddParsed(decl->id, value, decl->flags & SWITCH_UNIQUE)) {
            set_error(error, kInternalError);
            return false;
        }
        if (decl->value) *decl->value = std::move(value);
    }
    return true;
}

std::optional<Switch_Found> Switch_GetFirst() {
    state().position = 0;
    return at(0);
}

std::optional<Switch_Found> Switch_GetNext() {
    SwitchState& s = state();
    if (s.position < s.parsed.size()) ++s.position;
    return at(s.position);
}

std::optional<Switch_Found> Switch_GetCurrent() {
    return at(state().position);
}

bool Switch_AddParsed(int id, std::string_view value, bool unique) {
    auto& parsed = state().parsed;
    try {
        Switch_Found found{id, std::string(value)};
        parsed.reserve(parsed.size() + 1);  // nothing below can fail
        if (unique) std::erase_if(parsed, [id](const Switch_Found& f) { return f.id == id; });
        parsed.push_back(std::move(found));
        return true;
    } catch (const std::bad_alloc&) {
        errno = ENOMEM;
        return false;
    }
}

void Switch_RemoveArg(int* argc, char** argv, int index) {
    KIV_ASSERT(index >= 0 && index < *argc);
    for (int i = index; i < *argc - 1; ++i) argv[i] = argv[i + 1];
    --*argc;
    argv[*argc] = nullptr;
}

bool Switch_IsPathWord(const char* word) {
    return word && word[0] == '/' && word[1] != '/' && std::strchr(word + 1, '/') != nullptr;
}
