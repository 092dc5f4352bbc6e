/*
 * Serves both pages through the same lookup as the static files; for an unregistered tag only the
 * node page's status changes, its body stays.
 */
#include "web/page_routes.h"

#include "web/assets.h"

namespace tsn::web {

answer static_answer(std::string_view name) {
    const std::optional<asset> a = find_asset(name);
    if (!a) return error_answer(404);
    return {200, std::string(content_type_of(name)), std::string(a->bytes), {}};
}

answer fleet_page() { return static_answer("index.html"); }

answer node_page(bool registered) {
    answer a = static_answer("node.html");
    if (!registered) a.status = 404;
    return a;
}

}  // namespace tsn::web
