// What the test peer programs (fake routers and hosts that the messaging,
// service and synchronisation tests start) share: the serialised forms of
// reply values, and the main loop of a peer that prints its address and
// serves until its standard input closes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "crfc/rfc.h"
#include "tqc/value/dval.h"

namespace testkit::rfc {

// The serialised form of a value, of a scalar of base type bt, of a text
// and of a list of texts, as a reply carries them.
std::string raw(const DVAL& cell);
std::string raw_scalar(int bt, int v);
std::string raw_string(std::string_view text);
std::string raw_strings(const std::vector<std::string>& list);
// The text of a string argument.
std::string text_of(const DVAL& cell);

// Initialises an endpoint for at most connections peers, listens on a port
// of its own, prints its address as the first line of standard output and
// serves requests with handler until standard input closes (then the
// process exits 0). Returns only when the endpoint cannot be set up: 2 when
// it cannot be initialised, 3 when it cannot listen.
int serve_until_stdin_closes(RfcRequestHandler handler, int connections);

}  // namespace testkit::rfc
