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

class sparkline_cache;

// sparklines: the web service's cache of the sparklines' answers; none: each is reckoned anew.
answer answer_for(station& stn, const request_view& r, std::string_view token, sparkline_cache* sparklines = nullptr);

}  // namespace tsn::web
