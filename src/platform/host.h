// The identity of this machine. A machine is known by its host name; the
// computer name is that name's first label, cut to the 15 characters that
// programs expect of it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

inline constexpr std::size_t HOST_COMPUTER_NAME_MAX = 15;

// The host name as the system reports it; nullopt with errno when it can't be had.
std::optional<std::string> host_name();
// The computer name of a host name: its first label, at most 15 characters;
// nullopt when that is empty.
std::optional<std::string> host_computer_name_of(std::string_view host);
// The computer name of this machine, the one every program uses; nullopt
// with errno when the host name can't be had or its first label is empty.
std::optional<std::string> host_computer_name();
// True when name denotes this machine: empty, "localhost", "." or the host
// name, its first label or the computer name (letter case ignored), with or
// without a leading "\\".
bool host_is_local(std::string_view name);
