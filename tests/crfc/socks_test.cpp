// SOCKS 4 and 5 against a tiny scripted proxy on loopback.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "crfc/rfcproxy.h"
#include "crfc_testkit.h"

using namespace crfctest;

namespace {

// What the proxy reads and how it answers, one step per exchange.
struct Step {
    std::size_t expect;  // bytes of the request
    std::string answer;  // empty: close the connection
};

std::string read_n(int fd, std::size_t n) {
    std::string got;
    char buf[512];
    while (got.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) != 1) break;
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - got.size()), 0);
        if (r <= 0) break;
        got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
}

// A proxy serving one scripted dialogue per accepted connection; the bytes
// it read are kept per connection.
class Proxy {
public:
    explicit Proxy(std::vector<std::vector<Step>> dialogues) {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = loopback(0);
        bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::listen(listen_, 4);
        port_ = local_port(listen_);
        thread_ = std::thread([this, dialogues] {
            for (const auto& steps : dialogues) {
                pollfd p{listen_, POLLIN, 0};
                if (poll(&p, 1, 5000) != 1) return;
                int fd = accept(listen_, nullptr, nullptr);
                std::string seen;
                for (const auto& step : steps) {
                    seen += read_n(fd, step.expect);
                    if (step.answer.empty()) break;
                    send(fd, step.answer.data(), step.answer.size(), MSG_NOSIGNAL);
                }
                read_.push_back(seen);
                if (steps.back().answer.empty())
                    close(fd);
                else
                    kept_.push_back(fd);
            }
        });
    }
    ~Proxy() {
        if (thread_.joinable()) thread_.join();
        for (int fd : kept_) close(fd);
        close(listen_);
    }
    int port() const { return port_; }
    // The requests of each connection; valid once the dialogues are over.
    const std::vector<std::string>& read() {
        thread_.join();
        return read_;
    }

private:
    int listen_ = -1, port_ = 0;
    std::thread thread_;
    std::vector<std::string> read_;
    std::vector<int> kept_;
};

const sockaddr_in kTarget = [] {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.1", &sa.sin_addr);  // never reached: the proxy answers
    sa.sin_port = htons(4000);
    return sa;
}();

std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
}

bool connect_through(RfcProxyKind kind, int port, std::string user = "", std::string pw = "") {
    rfc_proxy() = RfcProxy{kind, "127.0.0.1", port, std::move(user), std::move(pw)};
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = do_connect(fd, kTarget);
    close(fd);
    rfc_proxy() = RfcProxy{};
    return ok;
}

const std::string kSocks4Request = bytes({4, 1, 0x0F, 0xA0, 192, 0, 2, 1, 0});
const std::string kSocks5Connect = bytes({5, 1, 0, 1, 192, 0, 2, 1, 0x0F, 0xA0});

}  // namespace

TEST(RfcSocks, Version4GrantedAndRefused) {
    Proxy granted({{{9, bytes({0, 90, 0, 0, 0, 0, 0, 0})}}});
    EXPECT_TRUE(connect_through(RfcProxyKind::Socks4, granted.port()));
    EXPECT_EQ(granted.read().at(0), kSocks4Request);

    Proxy refused({{{9, bytes({0, 91, 0, 0, 0, 0, 0, 0})}}});
    EXPECT_FALSE(connect_through(RfcProxyKind::Socks4, refused.port()));
}

TEST(RfcSocks, Version5WithUserAndPassword) {
    Proxy proxy({{{4, bytes({5, 2})},
                  {1 + 1 + 5 + 1 + 6, bytes({1, 0})},
                  {10, bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})}}});
    EXPECT_TRUE(connect_through(RfcProxyKind::Socks5, proxy.port(), "alice", "s3cret"));
    std::string expect =
        bytes({5, 2, 0, 2}) + bytes({1, 5}) + "alice" + bytes({6}) + "s3cret" + kSocks5Connect;
    EXPECT_EQ(proxy.read().at(0), expect);
}

TEST(RfcSocks, Version5Failures) {
    struct Case {
        const char* what;
        std::vector<Step> steps;
    } cases[] = {
        {"password refused", {{4, bytes({5, 2})}, {5, bytes({1, 1})}}},
        {"no acceptable method", {{4, bytes({5, 255})}}},
        {"GSS-API", {{4, bytes({5, 1})}}},
        {"connect refused", {{4, bytes({5, 0})}, {10, bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}}},
        {"proxy hangs up", {{4, ""}}},
    };
    for (const auto& c : cases) {
        Proxy proxy({c.steps});
        EXPECT_FALSE(connect_through(RfcProxyKind::Socks5, proxy.port(), "u", "p")) << c.what;
    }
}

TEST(RfcSocks, UnspecifiedKindFallsBackToVersion5OnAFreshConnection) {
    // The proxy refuses SOCKS 4 and closes; SOCKS 5 must come on a new
    // connection, not on the refused one.
    Proxy proxy({{{9, bytes({0, 91, 0, 0, 0, 0, 0, 0})}, {0, ""}},
                 {{4, bytes({5, 0})}, {10, bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0})}}});
    EXPECT_TRUE(connect_through(RfcProxyKind::Any, proxy.port()));
    const auto& seen = proxy.read();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], kSocks4Request);
    EXPECT_EQ(seen[1], bytes({5, 2, 0, 2}) + kSocks5Connect);
}

TEST(RfcSocks, LocalTargetsAreConnectedDirectly) {
    ensure_endpoint();
    // A proxy that nobody answers: a local target must not go there.
    rfc_proxy() = RfcProxy{RfcProxyKind::Socks5, "127.0.0.1", 9, "", ""};
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_TRUE(do_connect(fd, loopback(self_port())));
    close(fd);
    rfc_proxy() = RfcProxy{};
}
