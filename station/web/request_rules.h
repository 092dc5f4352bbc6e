// What the web service answers to a request, from its method, its target
// and its Authorization header alone: the rules every request passes before
// any state of the station is read. Pure functions; any thread.
//
// The rules, in order:
//   - a target that is not a clean absolute path is refused (400): a bad
//     percent escape, a NUL, a backslash, or a ".." segment after decoding
//     ("/node/..%2f.." included);
//   - with a token set, a request without "Authorization: Bearer <token>"
//     is refused (401); the token is compared in constant time;
//   - a method other than GET and HEAD is refused (405, "Allow: GET, HEAD");
//   - a path the service does not serve is not found (404).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tsn::web {

// What the service serves.
enum class route { healthz, metrics, api_station, api_nodes, node_density };

// The tag of "/api/v1/nodes/<tag>/density.png" (a decoded path); none for
// another path.
std::optional<std::string_view> density_tag(std::string_view path) noexcept;

struct request_view {
    std::string_view method;                       // "GET", "HEAD", ...
    std::string_view target;                       // as sent: path and query
    std::optional<std::string_view> authorization;  // the Authorization header, when sent
};

struct verdict {
    int status = 200;
    std::optional<route> to;  // with status 200
};

// The path of a target decoded from its percent escapes, the query cut off;
// none for a bad escape or a decoded NUL.
std::optional<std::string> decoded_path(std::string_view target);

// The verdict of the rules above; token empty: none is asked for.
verdict judge(const request_view& r, std::string_view token);

}  // namespace tsn::web
