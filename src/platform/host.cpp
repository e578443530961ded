#include "platform/host.h"

#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <climits>

namespace {

bool same_name(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::optional<std::string> host_name() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    return std::string(name);
}

std::optional<std::string> host_computer_name_of(std::string_view host) {
    std::string_view label = host.substr(0, host.find('.'));
    if (label.empty()) return std::nullopt;
    return std::string(label.substr(0, HOST_COMPUTER_NAME_MAX));
}

std::optional<std::string> host_computer_name() {
    auto host = host_name();
    if (!host) return std::nullopt;
    auto name = host_computer_name_of(*host);
    if (!name) errno = ENOENT;
    return name;
}

bool host_is_local(std::string_view name) {
    if (name.starts_with("\\\\")) name.remove_prefix(2);
    if (name.empty() || name == "." || same_name(name, "localhost")) return true;
    auto host = host_name();
    if (!host) return false;
    std::string_view full = *host;
    std::string_view label = full.substr(0, full.find('.'));
    return same_name(name, full) || same_name(name, label) ||
           same_name(name, host_computer_name_of(full).value_or(""));
}
