// The answer to one request: the rules (web/request_rules.h), then the
// body of the route from a fresh view of the station. No Boost; any thread.
#pragma once

#include <string>
#include <string_view>

#include "web/answer.h"
#include "web/request_rules.h"

namespace tsn {
class station;
}

namespace tsn::web {

answer answer_for(station& stn, const request_view& r, std::string_view token);

}  // namespace tsn::web
