// Saved current directories: the set of one process, the path stack and the
// path store.
#include <cerrno>
#include <vector>

#include "base/path.h"
#include "platform/fs.h"

namespace {

std::vector<std::string> g_stack;
// Slot i holds handle i + 1; freed slots are reused, lowest first, so that
// handles stay small.
std::vector<std::optional<std::string>> g_store;

std::optional<std::string>* slot_of(int handle) {
    if (handle < 1 || static_cast<std::size_t>(handle) > g_store.size() ||
        !g_store[static_cast<std::size_t>(handle) - 1]) {
        errno = EINVAL;
        return nullptr;
    }
    return &g_store[static_cast<std::size_t>(handle) - 1];
}

}  // namespace

std::string Path_GetCurrent() {
    return fs_getcwd().value_or("");
}

std::string Path_GetCurrentSet() {
    return Path_GetCurrent();
}

bool Path_SetCurrentSet(std::string_view set) {
    bool ok = false;
    while (!set.empty()) {
        std::size_t end = set.find('\n');
        std::string line(set.substr(0, end));
        set = end == std::string_view::npos ? std::string_view() : set.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        ok = fs_chdir(line.c_str());
    }
    return ok;
}

bool Path_InitStack() {
    return true;
}

bool Path_PushCurrent() {
    std::string set = Path_GetCurrentSet();
    if (set.empty()) return false;
    g_stack.push_back(std::move(set));
    return true;
}

bool Path_PopCurrent() {
    if (g_stack.empty()) {
        errno = ENOENT;
        return false;
    }
    std::string set = std::move(g_stack.back());
    g_stack.pop_back();
    return Path_SetCurrentSet(set);
}

bool Path_Pop() {
    if (g_stack.empty()) {
        errno = ENOENT;
        return false;
    }
    g_stack.pop_back();
    return true;
}

bool Path_InitStorage() {
    return true;
}

int Path_SaveCurrent() {
    std::string set = Path_GetCurrentSet();
    if (set.empty()) return -1;
    for (std::size_t i = 0; i < g_store.size(); ++i) {
        if (!g_store[i]) {
            g_store[i] = std::move(set);
            return static_cast<int>(i) + 1;
        }
    }
    g_store.emplace_back(std::move(set));
    return static_cast<int>(g_store.size());
}

bool Path_RestoreCurrent(int handle) {
    auto* slot = slot_of(handle);
    return slot && Path_SetCurrentSet(**slot);
}

bool Path_Free(int handle) {
    auto* slot = slot_of(handle);
    if (!slot) return false;
    slot->reset();
    while (!g_store.empty() && !g_store.back()) g_store.pop_back();
    return true;
}
