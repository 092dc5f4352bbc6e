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
//
// A served path is one of a table of patterns, where "*" stands for one
// whole segment of the decoded path (not empty, no "/"): "/node/*" serves
// "/node/sim-1" but not "/node/a/b" nor "/node/a%2fb". The segments "*"
// stood for come with the verdict, in order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tsn::web {

// What the service serves.
enum class route {
    healthz,
    metrics,
    api_station,
    api_nodes,
    api_sparklines,  // /api/v1/sparklines
    api_history,     // /api/v1/nodes/<tag>/history
    page_fleet,      // /
    page_node,       // /node/<tag>
    static_asset,    // /static/<name>
    data_file,       // /data/<tag>/<file>
    node_density,    // /api/v1/nodes/<tag>/density.png
};

struct request_view {
    std::string_view method;                       // "GET", "HEAD", ...
    std::string_view target;                       // as sent: path and query
    std::optional<std::string_view> authorization;  // the Authorization header, when sent
};

struct verdict {
    int status = 200;
    std::optional<route> to;         // with status 200
    std::vector<std::string> parts;  // the decoded segments of the path's "*"s
};

// The path of a target decoded from its percent escapes, the query cut off;
// none for a bad escape or a decoded NUL.
std::optional<std::string> decoded_path(std::string_view target);

// The value of the query parameter name in target, decoded ("+" is a
// blank); none when it is absent or badly escaped. The first one counts.
std::optional<std::string> query_value(std::string_view target, std::string_view name);

// The verdict of the rules above; token empty: none is asked for.
verdict judge(const request_view& r, std::string_view token);

}  // namespace tsn::web
