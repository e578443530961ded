// The bytes of the wire and the address strings, without sockets.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <cstdio>
#include <cstring>

#include "crfc/rfc.h"
#include "crfc/rfcaddr.h"
#include "crfc/rfcframe.h"
#include "crfc/rfcproxy.h"
#include "crfc/rfctrace.h"
#include "crfc/router.h"
#include "emi/emi.h"

using namespace std::string_literals;

TEST(RfcFrame, RequestWithEmptyPayloadIsTheDocumentedBytes) {
    auto frame = rfc_format_msg(0, "request", "myhost:4000:10.0.0.5", "");
    ASSERT_TRUE(frame);
    // The length counts everything after the 15-byte head, the final NUL included: 39 here, and 15
    // + 39 = 54. The s suffix keeps that NUL, which a plain literal would lose in the comparison.
    EXPECT_EQ(*frame, "!RFC!,00000039;0,,0,request,rfc,myhost:4000:10.0.0.5;\0"s);
    EXPECT_EQ(frame->size(), 54u);
}

TEST(RfcFrame, RoundTripKeepsPayloadBytes) {
    // The payload holds the bytes that delimit the header: a NUL, a semicolon and a comma. The
    // parser may look for them only up to the semicolon after the sender; from there the length
    // decides.
    std::string payload = "a\0b;c,d\xff"s;
    auto frame = rfc_format_msg(-7, "reply", "h:1", payload);
    auto parsed = rfc_parse_msg(*frame);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->seq, -7);
    EXPECT_EQ(parsed->kind, RfcKind::Reply);
    EXPECT_EQ(parsed->protocol, "rfc");
    EXPECT_EQ(parsed->sender, "h:1");
    EXPECT_EQ(parsed->payload, payload);
}

TEST(RfcFrame, SequenceNumbersKeepTheirValue) {
    // The values sit on both sides of each change in width, above all 99999999 and 100000000,
    // where the number outgrows eight digits. INT32_MIN is there because its positive counterpart
    // does not fit 32 bits.
    for (std::int32_t seq : {0, 9, 10, 99, 100, 12345, 10000000, 99999999, 100000000, 1000000000,
                             -1, -10, -100000000, INT32_MAX, INT32_MIN}) {
        auto frame = rfc_format_msg(seq, "reply", "h:1", "x");
        ASSERT_TRUE(frame);
        // Offset 15 is the first byte after the head: six characters of prefix, eight digits and a
        // semicolon.
        EXPECT_EQ(frame->substr(15, frame->find(',', 15) - 15), std::to_string(seq));
        auto parsed = rfc_parse_msg(*frame);
        ASSERT_TRUE(parsed) << seq;
        EXPECT_EQ(parsed->seq, seq);
    }
    // Every digit in every place of the eight written at once, and lengths
    // across the length field's range.
    for (std::int64_t v = 0; v <= INT32_MAX; v += 7654321) {
        // The loop counts in 64 bits because the step past the last value, 2143209880 + 7654321 =
        // 2150864201, would overflow a 32-bit counter.
        const auto seq = static_cast<std::int32_t>(v);
        auto frame = rfc_format_msg(seq, "request", "h:1", "");
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->substr(15, frame->find(',', 15) - 15), std::to_string(seq));
    }
    for (std::size_t size : {0, 9, 10, 99, 1000, 12345, 99999}) {
        auto frame = rfc_format_msg(1, "reply", "h:1", std::string(size, 'p'));
        ASSERT_TRUE(frame);
        char length[16];
        // The rest of the header takes 20 bytes with the NUL, so an empty payload gives 00000020
        // and one of 99999 bytes gives 00100019.
        std::snprintf(length, sizeof length, "%08zu", frame->size() - 15);
        EXPECT_EQ(frame->substr(6, 8), length);
    }
}

TEST(RfcFrame, MalformedFramesAreRefused) {
    std::string good = *rfc_format_msg(3, "request", "h:1", "x");
    // A frame of the body, with its length right.
    auto framed = [](std::string body) {
        // Computes the length from the body, so that such a frame is refused for the defect in its
        // body and not for a wrong length. Taking a std::string keeps embedded NULs in the count.
        char head[16];
        std::snprintf(head, sizeof head, "!RFC!,%08zu;", body.size());
        return head + body;
    };
    // The limits are tried one step outside: 2147483648 and -2147483649 just miss the 32-bit
    // range. The eleven-digit sequence is refused for its width alone, since its value is only 1.
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"head only", good.substr(0, 15)},
        {"wrong prefix", "!RFX!" + good.substr(5)},
        {"length too short", good.substr(0, good.size() - 1)},
        {"no final NUL", good.substr(0, good.size() - 1) + "x"},
        {"ends at the sender's ;", "!RFC!,00000017;1,,0,reply,rfc,h;"s},
        {"no sender separator", "!RFC!,00000018;1,,0,reply,rfc,h:1\0"s},
        {"missing comma", "!RFC!,00000017;1,,0,replyrfc,h;\0"s},
        {"non-numeric sequence", "!RFC!,00000019;x,,0,reply,rfc,h:1;\0"s},
        {"empty sequence", framed(",,0,reply,rfc,h:1;x\0"s)},
        {"a lone minus as sequence", framed("-,,0,reply,rfc,h:1;x\0"s)},
        {"a plus sign", framed("+1,,0,reply,rfc,h:1;x\0"s)},
        {"a minus inside the sequence", framed("1-2,,0,reply,rfc,h:1;x\0"s)},
        {"eleven digits", framed("00000000001,,0,reply,rfc,h:1;x\0"s)},
        {"sequence above 32 bits", framed("2147483648,,0,reply,rfc,h:1;x\0"s)},
        {"sequence below 32 bits", framed("-2147483649,,0,reply,rfc,h:1;x\0"s)},
        {"length field zero", "!RFC!,00000000;"s},
        {"length with sign", "!RFC!,-0000001;x"s},
        {"a ; in a header field", framed("1,,0,re;ply,rfc,h:1;x\0"s)},
        {"a NUL in a header field", framed("1,,0,reply,r\0c,h:1;x\0"s)},
        {"a NUL in the sender", framed("1,,0,reply,rfc,h\0:1;x\0"s)},
    };
    for (const auto& c : cases) EXPECT_FALSE(rfc_parse_msg(c.bytes)) << c.what;
    // The reserved text may be long: a field of any length parses, and a ";"
    // or NUL anywhere in it refuses the frame.
    for (std::size_t n = 0; n <= 20; ++n) {
        std::string text(n, 't');
        // The reserved text is the second field, empty in the frames that rfc_format_msg() writes.
        // With n = 0 this is 12,,0,reply and so on.
        const std::string whole = framed("12," + text + ",0,reply,rfc,h:1;x\0"s);
        auto fine = rfc_parse_msg(whole);
        ASSERT_TRUE(fine) << n;
        EXPECT_EQ(fine->sender, "h:1");
        EXPECT_EQ(fine->payload, "x");
        for (std::size_t at = 0; at < n; ++at)
            for (char bad : {';', '\0'}) {
                // One byte is spoiled at a time, at each position, so that a scan working on
                // several bytes at once cannot miss one at the edge of a block.
                std::string broken = text;
                broken[at] = bad;
                EXPECT_FALSE(rfc_parse_msg(framed("12," + broken + ",0,reply,rfc,h:1;x\0"s)))
                    << n << " " << at;
            }
    }
    // A body holds at least its header fields and the final NUL, so a length of zero cannot be
    // right.
    EXPECT_FALSE(rfc_frame_body_length("!RFC!,00000000;"));
    EXPECT_EQ(rfc_frame_body_length("!RFC!,99999999;"), 99999999);
    EXPECT_EQ(rfc_frame_body_length("!RFC!,12345678;"), 12345678);
    EXPECT_EQ(rfc_frame_body_length("!RFC!,00000010;"), 10);
    // Bytes next to the digits, in every place of the field.
    for (std::size_t at = 6; at < 14; ++at)
        for (char bad : {'/', ':', '?', ' ', '\xB5', '\0'}) {
            // The slash and the colon are the direct neighbours of 0 and 9. The question mark
            // shares the upper four bits of the digits, and 0xB5 is the character 5 with the top
            // bit set, so a test of some of the bits alone would let one of them through.
            std::string head = "!RFC!,00000011;"s;
            head[at] = bad;
            EXPECT_FALSE(rfc_frame_body_length(head)) << at << " " << int(bad);
        }
}

TEST(RfcFrame, AddressMessage) {
    // Unlike a frame, the address message has no final NUL; its length of 15 is that of the
    // address text alone.
    EXPECT_EQ(rfc_format_address("h:4000:10.0.0.5"), "!RFC_ADDRESS!00000015;h:4000:10.0.0.5");
    EXPECT_EQ(rfc_address_length("!RFC_ADDRESS!00000015;"), 15);
    // Up to 612 characters are taken; longer, zero, or a wrong prefix not.
    EXPECT_EQ(rfc_address_length("!RFC_ADDRESS!00000512;"), 512);
    EXPECT_EQ(rfc_address_length("!RFC_ADDRESS!00000612;"), 612);
    EXPECT_FALSE(rfc_address_length("!RFC_ADDRESS!00000613;"));
    EXPECT_FALSE(rfc_address_length("!RFC_ADDRESS!00000000;"));
    EXPECT_FALSE(rfc_address_length("!RFC_ADDRESX!00000010;"));
    EXPECT_TRUE(rfc_address_acceptable("h:4000:10.0.0.5"));
    // A control character such as the tab is refused, and so is an address without a colon.
    EXPECT_FALSE(rfc_address_acceptable("h:4000\t10.0.0.5"));
    EXPECT_FALSE(rfc_address_acceptable("nocolon"));
}

TEST(RfcCallHeader, FormatAndParse) {
    // The first character is 0 when a result is wanted and 1 when not. The second is the letter a
    // plus the type number: 1 gives b and 17 gives r.
    EXPECT_EQ(*rfc_format_call_header(false, 1, "m", "f", 0, "u"), "0bm,f,0,u,");
    EXPECT_EQ(*rfc_format_call_header(true, 17, "router", "post_message", 5, ""),
              "1rrouter,post_message,5,,");
    // A comma would shift every later field.
    EXPECT_FALSE(rfc_format_call_header(false, 1, "m", "f", 0, "a,b"));
    // The type number has an upper limit as well; 20 lies beyond it, and no letter is written for
    // it.
    EXPECT_FALSE(rfc_format_call_header(false, 20, "m", "f", 0, "u"));

    auto h = rfc_parse_call_header("0bm,f,7,u,a1a2");
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->no_result);
    EXPECT_EQ(h->result_type, 1);
    EXPECT_EQ(h->module, "m");
    EXPECT_EQ(h->function, "f");
    EXPECT_TRUE(h->privilege_given);
    EXPECT_EQ(h->privilege, 7);
    EXPECT_EQ(h->user, "u");
    // Everything after the fourth comma is handed on unparsed. The arguments may hold commas of
    // their own, so the header must not be split any further.
    EXPECT_EQ(h->args, "a1a2");

    // Fields of every length up to a few words, commas anywhere in them.
    for (std::size_t n = 1; n <= 20; ++n) {
        // Module and function together always have 21 characters, so the comma between them moves
        // through every offset while neither is ever empty. The user runs from 0 to 8 characters;
        // an empty user is allowed.
        std::string module(n, 'm'), function(21 - n, 'f'), user(n % 9, 'u');
        const std::string text = "0b" + module + "," + function + ",0," + user + ",a1";
        auto g = rfc_parse_call_header(text);
        ASSERT_TRUE(g) << n;
        EXPECT_EQ(g->module, module);
        EXPECT_EQ(g->function, function);
        EXPECT_EQ(g->user, user);
        EXPECT_EQ(g->args, "a1");
        // Only two commas are left where four are needed, so the header is refused at every field
        // length.
        EXPECT_FALSE(rfc_parse_call_header("0b" + module + "," + function + ",0" + user)) << n;
    }
}

TEST(RfcCallHeader, PrivilegeFieldRules) {
    struct Case {
        const char* field;
        bool given;
        int value;
    } cases[] = {{"0", true, 0}, {"00", true, 0}, {"12", true, 12},
                 {"", false, 0}, {"x", false, 0}, {"-3", true, -3}};
    for (const auto& c : cases) {
        auto h = rfc_parse_call_header("0am,f,"s + c.field + ",u,");
        // A privilege that is missing or not a number does not refuse the header. It only leaves
        // privilege_given false, and the value is then not to be used.
        ASSERT_TRUE(h) << c.field;
        EXPECT_EQ(h->privilege_given, c.given) << c.field;
        if (c.given) {
            EXPECT_EQ(h->privilege, c.value) << c.field;
        }
    }
}

// A served process reads one header after the other: each reads as it
// would alone, whatever came before it.
TEST(RfcCallHeader, ServedHeadersReadAsTheyStand) {
    // Neighbours often differ in a single part, such as the arguments, the user's length, the
    // privilege, the flag or the type, and the first header returns several times. Cut-off headers
    // stand between good ones, so a refused header must neither be answered from the one before
    // nor spoil the one after.
    const std::string sequence[] = {
        "0bm,f,7,u,a1",  "0bm,f,7,u,a2a3", "0bm,f,7,u,",   "0bm,f,7,u,,x", "0bm,f,7,uv,a1",
        "0bm,f,7,u,a1",  "0bm,f,8,u,a1",   "1bm,f,7,u,a1", "0cm,f,7,u,a1", "0bm,g,7,u,a1",
        "0bmm,f,7,u,a1", "0bm,f",          "0bm,f,7,u,a1", "0bm,f,7,u",    "0bm,f,-2,u,l1,x",
        "0bm,f,x,u,a1",  "0bm,f,7,u,a1"};
    // Rfc_parse_call_header() changes the active privilege of the process, so the old value is
    // kept and put back at the end.
    const std::int32_t privilege = Rfc_get_active_privilege();
    for (const std::string& text : sequence) {
        auto alone = rfc_parse_call_header(text);
        auto served = Rfc_parse_call_header(text);
        ASSERT_EQ(served.has_value(), alone.has_value()) << text;
        // Both parsers refused the header, so there are no fields to compare.
        if (!alone) continue;
        EXPECT_EQ(served->no_result, alone->no_result) << text;
        EXPECT_EQ(served->result_type, alone->result_type) << text;
        EXPECT_EQ(served->module, alone->module) << text;
        EXPECT_EQ(served->function, alone->function) << text;
        EXPECT_EQ(served->privilege_given, alone->privilege_given) << text;
        EXPECT_EQ(served->privilege, alone->privilege) << text;
        EXPECT_EQ(served->user, alone->user) << text;
        EXPECT_EQ(served->args, alone->args) << text;
        // The fields are the payload's own bytes, not a kept copy's.
        EXPECT_EQ(served->args.data() + served->args.size(), text.data() + text.size()) << text;
        // The served parser also makes the given privilege the active one, and it must do so for a
        // repeated header too.
        if (alone->privilege_given) {
            EXPECT_EQ(Rfc_get_active_privilege(), alone->privilege) << text;
        }
    }
    Rfc_set_active_privilege(privilege);
}

TEST(RfcCallHeader, MalformedHeadersAreRefused) {
    // Among these are a header lacking just its last comma, a flag that is neither 0 nor 1, a
    // letter beyond the known types, and an empty module or function.
    for (const char* bad :
         {"", "0", "0bm,f,0,u", "2bm,f,0,u,", "0zm,f,0,u,", "0b,f,0,u,", "0bm,,0,u,", "0bmfu"})
        EXPECT_FALSE(rfc_parse_call_header(bad)) << bad;
}

TEST(RfcAddress, EqualityPortsAndParts) {
    // Two addresses match when their ports are equal and they share a host name or an IP. A dotted
    // address in the host's place counts as an IP, so it matches the third field of the other
    // side.
    EXPECT_TRUE(Rfc_addrs_equal("10.0.0.5:4000", "myhost:4000:10.0.0.5"));
    EXPECT_TRUE(Rfc_addrs_equal("myhost:4000", "myhost:4000:1.2.3.4"));
    EXPECT_FALSE(Rfc_addrs_equal("myhost:4000", "myhost:4001"));
    // An equal port is not enough when neither name nor IP agrees.
    EXPECT_FALSE(Rfc_addrs_equal("a:4000:1.1.1.1", "b:4000:2.2.2.2"));
    // Without a port the two are compared as plain text.
    EXPECT_TRUE(Rfc_addrs_equal("plain", "plain"));
    EXPECT_FALSE(Rfc_addrs_equal("plain", "other"));
    // Null equals only null.
    EXPECT_TRUE(Rfc_addrs_equal(nullptr, nullptr));
    EXPECT_FALSE(Rfc_addrs_equal("a:1", nullptr));

    // -1 stands for no port, since no port number is negative.
    EXPECT_EQ(Rfc_get_addr_port("myhost"), -1);
    EXPECT_EQ(Rfc_get_addr_port("myhost:4000:10.0.0.5"), 4000);
    // A dotted IP is not a host name, so the host comes back empty.
    EXPECT_EQ(Rfc_addr_host("10.0.0.5:4000"), "");
    EXPECT_EQ(Rfc_addr_host("myhost:4000"), "myhost");
    EXPECT_EQ(Rfc_addr_prefix("myhost:4000"), "myhost");
    // An address that already begins with an IP is returned unchanged, even though another IP
    // follows.
    EXPECT_EQ(Rfc_addr_to_ip("10.0.0.5:4000:1.2.3.4"), "10.0.0.5:4000:1.2.3.4");
    EXPECT_EQ(Rfc_addr_to_ip("localhost:4000"), "127.0.0.1:4000");
}

TEST(RfcAddress, SplitAndDottedIp) {
    auto p = rfc_split_addr("myhost:4000:10.0.0.5:192.168.1.7");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->host, "myhost");
    EXPECT_EQ(p->port, 4000);
    EXPECT_EQ(p->ips, (std::vector<std::string>{"10.0.0.5", "192.168.1.7"}));
    // With a dotted address in first place the host stays empty and that address becomes the first
    // of the IPs, ahead of those listed after the port.
    p = rfc_split_addr("10.0.0.5:4000:10.0.0.6");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->host, "");
    EXPECT_EQ(p->ips, (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));

    EmiTag tag;
    for (const char* bad : {"", "nocolon", "h:port", "h:70000"}) {
        EXPECT_FALSE(rfc_split_addr(bad)) << bad;
        // Popping takes the message off again, so the next round sees its own message and not this
        // one.
        EXPECT_EQ(emi_pop(tag), MSG_RFC_BAD_ADDRESS) << bad;
    }
    EXPECT_FALSE(rfc_split_addr("h:1:" + std::string(600, '1')));
    emi_clear(tag);

    for (const char* ip : {"10.0.0.5", "1.2.3.4"}) EXPECT_TRUE(rfc_is_dotted_ip(ip)) << ip;
    // Exactly four numbers are needed: too few, too many, an empty part, a trailing dot and
    // letters are all refused.
    for (const char* not_ip : {"10.0.0", ".1.2.3", "1..2.3", "1.2.3.4.", "a.b.c.d", "1.2.3.4.5"})
        EXPECT_FALSE(rfc_is_dotted_ip(not_ip)) << not_ip;
}

TEST(RfcAddress, IpTextOfEveryOctetWidth) {
    // Each octet in its own place, with one, two and three digits.
    struct Case {
        std::uint8_t octets[4];
        const char* text;
    } cases[] = {
        {{0, 0, 0, 0}, "0.0.0.0"},
        {{127, 0, 0, 1}, "127.0.0.1"},
        {{9, 10, 99, 100}, "9.10.99.100"},
        {{100, 99, 10, 9}, "100.99.10.9"},
        {{255, 255, 255, 255}, "255.255.255.255"},
        {{192, 0, 2, 255}, "192.0.2.255"},
        {{10, 255, 0, 99}, "10.255.0.99"},
    };
    for (const auto& c : cases) {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        // The port is filled in to show that it does not get into the text.
        sa.sin_port = htons(4000);
        // The octets are copied as they stand, because s_addr is in network byte order and the
        // first octet comes first in memory on any machine.
        std::memcpy(&sa.sin_addr.s_addr, c.octets, 4);
        EXPECT_EQ(rfc_ip_text(sa), c.text);
    }
}

TEST(RfcAddress, LocalIpTest) {
    EXPECT_TRUE(Rfc_ip_is_local("127.0.0.1"));
    EmiTag tag;
    EXPECT_FALSE(Rfc_ip_is_local("192.0.2.1"));  // a documentation address
    // Popped here, so that the check for an empty stack below speaks for the quiet variant alone.
    EXPECT_EQ(emi_pop(tag), MSG_RFC_IP_NOT_LOCAL);
    EXPECT_FALSE(rfc_ip_is_local_quiet("192.0.2.1"));
    EXPECT_TRUE(emi_empty(tag));
}

TEST(RfcFirewall, FirstLineForms) {
    auto p = rfc_parse_firewall_line("SOCKS5:proxy1:1080:alice:s3cret");
    EXPECT_EQ(p.kind, RfcProxyKind::Socks5);
    EXPECT_EQ(p.host, "proxy1");
    EXPECT_EQ(p.port, 1080);
    EXPECT_EQ(p.user, "alice");
    EXPECT_EQ(p.password, "s3cret");

    // The keyword is taken in either case, and the user and password may be left out.
    p = rfc_parse_firewall_line("socks4:10.1.1.1:1080");
    EXPECT_EQ(p.kind, RfcProxyKind::Socks4);
    EXPECT_EQ(p.host, "10.1.1.1");
    EXPECT_EQ(p.user, "");

    // Without a version number the kind is Any. The port is not optional: the next line lacks it
    // and yields None, as an unknown form does.
    EXPECT_EQ(rfc_parse_firewall_line("SOCKS:10.1.1.1:1080").kind, RfcProxyKind::Any);
    EXPECT_EQ(rfc_parse_firewall_line("SOCKS:10.1.1.1").kind, RfcProxyKind::None);
    EXPECT_EQ(rfc_parse_firewall_line("proxy=10.1.1.1:1080").kind, RfcProxyKind::None);
}

TEST(RfcTrace, SecretCallsAreMasked) {
    std::string payload = "0crouter,post_message,0,u,l5,adminl6,hunter";
    auto frame = rfc_format_msg(1, "request", "h:1", payload);
    std::string shown = rfc_frame_for_trace(*frame);
    // The masking covers the arguments only. Module and function stay readable, so the trace still
    // shows which call was made.
    EXPECT_EQ(shown.find("hunter"), std::string::npos) << shown;
    EXPECT_NE(shown.find("<masked>"), std::string::npos);
    EXPECT_NE(shown.find("post_message"), std::string::npos);
    auto attach = rfc_format_msg(2, "request", "h:1", "0bengine_startup,Eng_attach,0,u,l6,0f3a9c");
    EXPECT_EQ(rfc_frame_for_trace(*attach).find("0f3a9c"), std::string::npos);

    // An ordinary call keeps its arguments, so the masking depends on the function called and is
    // not applied to every request.
    auto plain = rfc_format_msg(1, "request", "h:1", "0bt,add,0,u,a1a2");
    EXPECT_NE(rfc_frame_for_trace(*plain).find("a1a2"), std::string::npos);
    auto reply = rfc_format_msg(1, "reply", "h:1", "l3,key");
    // A reply does not name the function it answers, so the caller has to say through the second
    // argument that it must be masked.
    EXPECT_EQ(rfc_frame_for_trace(*reply, true).find("l3,key"), std::string::npos);
}

TEST(RouterLists, PairsAndRecords) {
    auto pairs = Router_SplitPairs({"k1", "v1", "k2", "v2"});
    ASSERT_TRUE(pairs);
    EXPECT_EQ(*pairs, (RouterPairs{{"k1", "v1"}, {"k2", "v2"}}));
    // A key without its value refuses the whole list instead of dropping the last entry.
    EXPECT_FALSE(Router_SplitPairs({"k1", "v1", "lonely"}));
    EXPECT_TRUE(Router_SplitPairs({})->empty());

    auto records = Router_SplitRecords({"key1", "value1", "== next ==", "key2", "value2"});
    ASSERT_TRUE(records);
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0], (RouterPairs{{"key1", "value1"}}));
    EXPECT_EQ((*records)[1], (RouterPairs{{"key2", "value2"}}));
    // An empty list gives no records, not one empty record.
    EXPECT_TRUE(Router_SplitRecords({})->empty());
    // The pairs are checked within each record. The list has four entries, an even number, but its
    // first record is a key alone.
    EXPECT_FALSE(Router_SplitRecords({"k", "== next ==", "k2", "v2"}));

    ROUTER_ATTRS attrs;
    attrs.process = "kiv_seng";
    attrs.pid = "42";
    attrs.extra = {{"essport", "7000"}};
    // The extra pairs come first, then the named fields that were set. The user was left empty and
    // does not appear.
    EXPECT_EQ(Router_AttrList(attrs),
              (std::vector<std::string>{"essport", "7000", "process", "kiv_seng", "pid", "42"}));
}
