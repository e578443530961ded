// The computer name: one function, the host name's first label cut to 15
// characters, and "localhost" for this machine.
#include "platform/host.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(ComputerName, IsTheFirstLabelOfTheHostNameCutTo15) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"build-host.example.com", "build-host"},
        {"buildhost", "buildhost"},
        {"a-very-long-host-name.example.com", "a-very-long-hos"},
        {"fifteen-letters.lan", "fifteen-letters"},
        {"localhost", "localhost"},
        {".example.com", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [host, computer] : cases) EXPECT_EQ(host_computer_name_of(host), computer) << host;
}

TEST(ComputerName, OfThisMachineIsThatOfItsHostNameAndNamesIt) {
    auto host = host_name();
    ASSERT_TRUE(host);
    auto computer = host_computer_name();
    ASSERT_TRUE(computer);
    EXPECT_EQ(computer, host_computer_name_of(*host));
    for (std::string name : {*host, *computer, std::string("localhost"), std::string("LocalHost")})
        EXPECT_TRUE(host_is_local(name)) << name;
    EXPECT_FALSE(host_is_local(*computer + "x"));
}

}  // namespace
