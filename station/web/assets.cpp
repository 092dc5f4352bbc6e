/*
 * Finds an embedded file by its exact name, and chooses a content type from a name's ending, case
 * included.
 */
#include "web/assets.h"

namespace tsn::web {

std::optional<asset> find_asset(std::string_view name) noexcept {
    for (const asset& a : embedded_assets()) {
        if (a.name == name) return a;
    }
    return std::nullopt;
}

std::string_view content_type_of(std::string_view name) noexcept {
    static constexpr std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".csv", "text/csv; charset=utf-8"},
        {".png", "image/png"},
    };
    for (const auto& [end, type] : types) {
        // The size test comes first so the subtraction cannot wrap; a bare ".js" fails it and gets
        // the fallback type.
        if (name.size() > end.size() && name.substr(name.size() - end.size()) == end) return type;
    }
    return "application/octet-stream";
}

}  // namespace tsn::web
