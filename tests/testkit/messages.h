// Collects what goes through message_print for the scope, each message as
// "<type>:<text>". For the tests of programs that print their messages.
#pragma once

#include <string>

#include "emi/console.h"

namespace testkit {

class Messages {
public:
    Messages() : old_(message_set_output(&Messages::collect)) { text().clear(); }
    Messages(const Messages&) = delete;
    Messages& operator=(const Messages&) = delete;
    ~Messages() { message_set_output(old_); }
    // What was printed since the last Messages began.
    static std::string& text() {
        static std::string t;
        return t;
    }

private:
    static void collect(const char* t, int type) { text() += std::to_string(type) + ":" + t; }
    message_output_fn old_;
};

}  // namespace testkit
