#include "web/request_rules.h"

#include <array>
#include <cstdint>
#include <span>
#include <utility>

#include "platform/crypto.h"

namespace tsn::web {

namespace {

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A path the service may look at: absolute, no backslash, no ".." segment.
bool clean_path(std::string_view p) noexcept {
    if (p.empty() || p.front() != '/') return false;
    if (p.find('\\') != std::string_view::npos) return false;
    std::size_t at = 0;
    while (at <= p.size()) {
        const std::size_t end = std::min(p.find('/', at), p.size());
        if (p.substr(at, end - at) == "..") return false;
        at = end + 1;
    }
    return true;
}

bool token_matches(std::optional<std::string_view> header, std::string_view token) noexcept {
    constexpr std::string_view scheme = "Bearer ";
    if (!header || header->size() < scheme.size()) return false;
    // The scheme's name is case-insensitive; the token is compared whole, in constant time.
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        const char c = (*header)[i];
        const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        const char want = scheme[i] >= 'A' && scheme[i] <= 'Z' ? static_cast<char>(scheme[i] - 'A' + 'a') : scheme[i];
        if (lower != want) return false;
    }
    const std::string_view given = header->substr(scheme.size());
    const auto bytes = [](std::string_view s) {
        return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    };
    return platform::equal_in_constant_time(bytes(given), bytes(token));
}

std::optional<route> route_of(std::string_view path) noexcept {
    static constexpr std::array<std::pair<std::string_view, route>, 4> routes = {{
        {"/healthz", route::healthz},
        {"/metrics", route::metrics},
        {"/api/v1/station", route::api_station},
        {"/api/v1/nodes", route::api_nodes},
    }};
    for (const auto& [p, r] : routes) {
        if (p == path) return r;
    }
    if (density_tag(path)) return route::node_density;
    return std::nullopt;
}

}  // namespace

std::optional<std::string_view> density_tag(std::string_view path) noexcept {
    constexpr std::string_view head = "/api/v1/nodes/";
    constexpr std::string_view tail = "/density.png";
    if (path.size() <= head.size() + tail.size() || !path.starts_with(head) || !path.ends_with(tail)) return std::nullopt;
    const std::string_view tag = path.substr(head.size(), path.size() - head.size() - tail.size());
    if (tag.find('/') != std::string_view::npos) return std::nullopt;
    return tag;
}

std::optional<std::string> decoded_path(std::string_view target) {
    target = target.substr(0, target.find('?'));
    std::string out;
    out.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        char c = target[i];
        if (c == '%') {
            if (target.size() - i < 3) return std::nullopt;
            const int hi = hex_digit(target[i + 1]);
            const int lo = hex_digit(target[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (c == '\0') return std::nullopt;
        out += c;
    }
    return out;
}

verdict judge(const request_view& r, std::string_view token) {
    const std::optional<std::string> path = decoded_path(r.target);
    if (!path || !clean_path(*path)) return {400, std::nullopt};
    if (!token.empty() && !token_matches(r.authorization, token)) return {401, std::nullopt};
    if (r.method != "GET" && r.method != "HEAD") return {405, std::nullopt};
    const std::optional<route> to = route_of(*path);
    if (!to) return {404, std::nullopt};
    return {200, to};
}

}  // namespace tsn::web
