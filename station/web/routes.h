// The answer to one request: the rules (web/request_rules.h), then the
// body of the route from a fresh view of the station. No Boost; any thread.
#pragma once

#include <string>
#include <string_view>

#include "web/request_rules.h"

namespace tsn {
class station;
}

namespace tsn::web {

struct answer {
    int status = 200;
    std::string content_type;
    std::string body;  // a HEAD request gets the headers of this body without it
};

answer answer_for(station& stn, const request_view& r, std::string_view token);

// The plain-text answer of an error status.
answer error_answer(int status);

}  // namespace tsn::web
