// The web pages: the fleet page (/), a node's page (/node/<tag>) and their
// files under /static/ (web/assets.h). The pages are static; their scripts
// fill them from the JSON API. Pure functions; any thread.
#pragma once

#include <string_view>

#include "web/answer.h"

namespace tsn::web {

// /: the fleet page.
answer fleet_page();

// /node/<tag>: the node page; with status 404 when no node of that tag is
// registered (the page itself then says so).
answer node_page(bool registered);

// /static/<name>: an embedded file with its content type; 404 for any other name.
answer static_answer(std::string_view name);

}  // namespace tsn::web
