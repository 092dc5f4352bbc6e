// The files of the web pages (HTML, style, script and the chart library),
// compiled into the program at build time (cmake/embed_files.cmake), so that
// the pages work from the station alone, offline. Read-only data; any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace tsn::web {

struct asset {
    std::string_view name;   // as served under /static/ ("fleet.js")
    std::string_view bytes;
};

// Every embedded file.
std::span<const asset> embedded_assets() noexcept;

// The embedded file of that name; none for any other name.
std::optional<asset> find_asset(std::string_view name) noexcept;

// The content type a file is served with, by the end of its name;
// application/octet-stream for an end not known.
std::string_view content_type_of(std::string_view name) noexcept;

}  // namespace tsn::web
