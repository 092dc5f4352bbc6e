/*
 * Judges a request by its text alone. The target's path is decoded once, checked, and then
 * compared with a table of patterns; the token and method checks come between, and the first rule
 * that fails sets the status. Since checks and matching use the same decoded string, an escape
 * cannot mean one thing to the checks and another to the table. Query parameters are decoded
 * separately, on demand.
 */
#include "web/request_rules.h"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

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
    // Goes through the segments between slashes. The loop runs while at <= size so that the last
    // segment is seen too: in "/a/.." the segments are "", "a" and "..", and the last one refuses
    // the path. Only a whole segment counts, so "/a..b" passes.
    std::size_t at = 0;
    while (at <= p.size()) {
        const std::size_t end = std::min(p.find('/', at), p.size());
        if (p.substr(at, end - at) == "..") return false;
        at = end + 1;
    }
    return true;
}

// Exactly one blank ends the scheme; any further blank belongs to the given token and makes it
// differ. A missing header, or one shorter than "Bearer ", fails at once.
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

struct served {
    std::string_view pattern;
    route to;
};

// judge takes the first pattern that matches. The number of "*"s fixes how many parts the verdict
// carries, and the route's handler reads them by index, so change both together.
constexpr served ROUTES[] = {
    {"/", route::page_fleet},
    {"/node/*", route::page_node},
    {"/static/*", route::static_asset},
    {"/healthz", route::healthz},
    {"/metrics", route::metrics},
    {"/api/v1/station", route::api_station},
    {"/api/v1/nodes", route::api_nodes},
    {"/api/v1/nodes/*/history", route::api_history},
    {"/api/v1/nodes/*/density.png", route::node_density},
    {"/api/v1/sparklines", route::api_sparklines},
    {"/data/*/*", route::data_file},
};

// Whether path matches pattern; the segments of its "*"s into parts.
bool matches(std::string_view pattern, std::string_view path, std::vector<std::string>& parts) {
    // Parts from a pattern tried before must not stay in the result.
    parts.clear();
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < pattern.size() && j < path.size()) {
        if (pattern[i] == '*') {
            const std::size_t end = std::min(path.find('/', j), path.size());
            if (end == j) return false;
            parts.emplace_back(path.substr(j, end - j));
            ++i;
            j = end;
        } else if (pattern[i++] != path[j++]) {
            return false;
        }
    }
    // Both must be used up: "/node/a/b" leaves path over, and "/node/" leaves the "*" over.
    return i == pattern.size() && j == path.size();
}

// Decodes in one pass, so "%2541" gives "%41" and not "A". The digits of "%41" give 4 * 16 + 1 =
// 65, which is "A".
std::optional<std::string> percent_decoded(std::string_view text, bool plus_is_blank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            if (text.size() - i < 3) return std::nullopt;
            const int hi = hex_digit(text[i + 1]);
            const int lo = hex_digit(text[i + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plus_is_blank) {
            c = ' ';
        }
        // Checked after decoding, so it catches a raw NUL as well as "%00".
        if (c == '\0') return std::nullopt;
        out += c;
    }
    return out;
}

}  // namespace

// The query is cut off before decoding; an escaped "%3F" therefore stays a question mark within
// the path.
std::optional<std::string> decoded_path(std::string_view target) {
    return percent_decoded(target.substr(0, target.find('?')), false);
}

std::optional<std::string> query_value(std::string_view target, std::string_view name) {
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const std::size_t amp = std::min(rest.find('&'), rest.size());
        const std::string_view pair = rest.substr(0, amp);
        const std::size_t eq = std::min(pair.find('='), pair.size());
        // A name with a bad escape decodes to none, which equals no name, so that pair is skipped.
        if (percent_decoded(pair.substr(0, eq), true) == name) {
            // A parameter without "=" has an empty value, not none. A first match with a bad
            // escape ends the search with none, even if a later pair has the same name.
            return percent_decoded(eq < pair.size() ? pair.substr(eq + 1) : std::string_view(), true);
        }
        rest = rest.substr(std::min(amp + 1, rest.size()));
    }
    return std::nullopt;
}

// The token comes before the method and the table, so a request without it gets 401 whether or not
// its path is served.
verdict judge(const request_view& r, std::string_view token) {
    const std::optional<std::string> path = decoded_path(r.target);
    if (!path || !clean_path(*path)) return {400, std::nullopt, {}};
    if (!token.empty() && !token_matches(r.authorization, token)) return {401, std::nullopt, {}};
    if (r.method != "GET" && r.method != "HEAD") return {405, std::nullopt, {}};
    verdict v{404, std::nullopt, {}};
    for (const served& s : ROUTES) {
        if (matches(s.pattern, *path, v.parts)) return {200, s.to, std::move(v.parts)};
    }
    v.parts.clear();
    return v;
}

}  // namespace tsn::web
