// The web service's request rules on a table of requests: method, target
// and Authorization header against the status they get.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "web/request_rules.h"

namespace tsn::web {
namespace {

// One row of the table. The message of a failed check shows what, since several rows share a
// target and differ in token or method.
struct rule_case {
    const char* what;
    const char* method;
    // A std::string and not a const char*, because one row carries a NUL in the middle: "/metrics"
    // is 8 characters, the NUL and the "x" make 10, and a C string would end at the eighth.
    std::string target;
    // Empty means that the request has no Authorization header at all.
    std::optional<std::string> authorization;
    const char* token;  // "" when none is set
    int status;
};

// The rows that break two rules fix the order of the checks: "/.." without its token is 400, so a
// malformed path comes before the token; POST without the token is 401 and with it 405, so the
// token comes before the method.
TEST(request_rules, each_request_gets_the_status_of_the_first_rule_it_breaks) {
    // Paths are judged after decoding: "/%6detrics" is "/metrics" and gets 200, while
    // "/node/a%2fb" becomes two segments after node and gets 404. Dots count only as a whole
    // segment, so "/node/a..b" passes and "/node/%2e%2e/x" does not. The wrong tokens differ from
    // t0k3n in the last character or in length, so a comparison that stops at the shorter one
    // would fail here.
    const std::vector<rule_case> cases = {
        {"metrics", "GET", "/metrics", std::nullopt, "", 200},
        {"head", "HEAD", "/healthz", std::nullopt, "", 200},
        {"query cut off", "GET", "/api/v1/nodes?x=1", std::nullopt, "", 200},
        {"escaped letter", "GET", "/%6detrics", std::nullopt, "", 200},
        {"post", "POST", "/metrics", std::nullopt, "", 405},
        {"delete", "DELETE", "/healthz", std::nullopt, "", 405},
        {"lower-case get is another method", "get", "/metrics", std::nullopt, "", 405},
        {"unknown path", "GET", "/api/v1/keys", std::nullopt, "", 404},
        {"trailing slash", "GET", "/metrics/", std::nullopt, "", 404},
        {"the fleet page", "GET", "/", std::nullopt, "", 200},
        {"a node page", "GET", "/node/sim-1", std::nullopt, "", 200},
        {"a node page needs a tag", "GET", "/node/", std::nullopt, "", 404},
        {"a tag is one segment", "GET", "/node/a/b", std::nullopt, "", 404},
        {"an escaped slash splits too", "GET", "/node/a%2fb", std::nullopt, "", 404},
        {"a data file", "GET", "/data/sim-1/20240314100000.csv", std::nullopt, "", 200},
        {"a data file's name with a slash", "GET", "/data/sim-1/a%2fb", std::nullopt, "", 404},
        {"a data file up a folder", "GET", "/data/sim-1/..%2fx", std::nullopt, "", 400},
        {"a data file without a tag", "GET", "/data//x.csv", std::nullopt, "", 404},
        {"a node's history", "GET", "/api/v1/nodes/sim-1/history?from=1&to=2", std::nullopt, "", 200},
        {"history under no tag", "GET", "/api/v1/nodes//history", std::nullopt, "", 404},
        {"a static file up a folder", "GET", "/static/../x", std::nullopt, "", 400},
        {"dot-dot", "GET", "/node/../metrics", std::nullopt, "", 400},
        {"encoded dot-dot", "GET", "/node/..%2f..", std::nullopt, "", 400},
        {"encoded dots", "GET", "/node/%2e%2e/x", std::nullopt, "", 400},
        {"dot-dot at the end", "GET", "/node/..", std::nullopt, "", 400},
        {"backslash", "GET", "/node\\x", std::nullopt, "", 400},
        {"encoded backslash", "GET", "/node%5cx", std::nullopt, "", 400},
        {"encoded NUL", "GET", "/metrics%00", std::nullopt, "", 400},
        {"raw NUL", "GET", std::string("/metrics\0x", 10), std::nullopt, "", 400},
        {"cut escape", "GET", "/metrics%2", std::nullopt, "", 400},
        {"bad escape", "GET", "/metrics%zz", std::nullopt, "", 400},
        {"not absolute", "GET", "metrics", std::nullopt, "", 400},
        {"absolute URL", "GET", "http://host/metrics", std::nullopt, "", 400},
        {"dots in a name are fine", "GET", "/node/a..b", std::nullopt, "", 200},
        {"token missing", "GET", "/metrics", std::nullopt, "t0k3n", 401},
        {"token wrong", "GET", "/metrics", "Bearer t0k3m", "t0k3n", 401},
        {"token prefix only", "GET", "/metrics", "Bearer t0k3", "t0k3n", 401},
        {"token longer", "GET", "/metrics", "Bearer t0k3nn", "t0k3n", 401},
        {"other scheme", "GET", "/metrics", "Basic t0k3n", "t0k3n", 401},
        {"token right", "GET", "/metrics", "Bearer t0k3n", "t0k3n", 200},
        {"scheme in any case", "GET", "/metrics", "bearer t0k3n", "t0k3n", 200},
        {"the token before the method", "POST", "/metrics", std::nullopt, "t0k3n", 401},
        {"the method with the token", "POST", "/metrics", "Bearer t0k3n", "t0k3n", 405},
        {"traversal before the token", "GET", "/..", std::nullopt, "t0k3n", 400},
    };
    for (const rule_case& c : cases) {
        request_view r{c.method, c.target, std::nullopt};
        // The header is set just for the rows that have one, so the others reach judge with no
        // header, which is a different case from a wrong one.
        if (c.authorization) r.authorization = *c.authorization;
        EXPECT_EQ(judge(r, c.token).status, c.status) << c.what;
    }
}

// Beyond the status, a verdict carries the route and the variable segments of the path, which the
// page and API handlers need. Both stay empty for a path that no route takes.
TEST(request_rules, a_served_path_names_its_route) {
    EXPECT_EQ(judge({"GET", "/healthz", std::nullopt}, "").to, route::healthz);
    EXPECT_EQ(judge({"GET", "/metrics", std::nullopt}, "").to, route::metrics);
    EXPECT_EQ(judge({"GET", "/api/v1/station", std::nullopt}, "").to, route::api_station);
    // HEAD leads to the same route as GET would.
    EXPECT_EQ(judge({"HEAD", "/api/v1/nodes", std::nullopt}, "").to, route::api_nodes);
    EXPECT_FALSE(judge({"GET", "/nothing", std::nullopt}, "").to.has_value());
    EXPECT_EQ(judge({"GET", "/", std::nullopt}, "").to, route::page_fleet);
    // The query plays no part in choosing the route; it is cut off before the path is matched.
    EXPECT_EQ(judge({"GET", "/api/v1/sparklines?field=rssi", std::nullopt}, "").to, route::api_sparklines);
    EXPECT_EQ(judge({"GET", "/static/app.css", std::nullopt}, "").to, route::static_asset);

    // Routes with variable segments: parts holds those segments in path order, without the fixed
    // words around them. "/api/v1/nodes/sim-2/history" gives just "sim-2", and a data file gives
    // its tag and then its file name.
    struct with_parts {
        const char* target;
        route to;
        std::vector<std::string> parts;
    };
    // The parts come out decoded, so "/node/a%20b" yields "a b" and a handler must not decode them
    // again.
    for (const with_parts& c : std::vector<with_parts>{
             {"/node/sim-10", route::page_node, {"sim-10"}},
             {"/node/a%20b", route::page_node, {"a b"}},
             {"/api/v1/nodes/sim-2/history?fields=rssi", route::api_history, {"sim-2"}},
             {"/data/sim-1/20240314100000.csv", route::data_file, {"sim-1", "20240314100000.csv"}},
             {"/static/fleet.js", route::static_asset, {"fleet.js"}},
         }) {
        const verdict v = judge({"GET", c.target, std::nullopt}, "");
        EXPECT_EQ(v.to, c.to) << c.target;
        EXPECT_EQ(v.parts, c.parts) << c.target;
    }
    EXPECT_TRUE(judge({"GET", "/nothing", std::nullopt}, "").parts.empty());
}

TEST(request_rules, a_query_value_is_decoded_and_the_first_of_a_name_counts) {
    // One target holds the awkward forms together: a name given twice, an escaped comma, an empty
    // value, a plus sign, a name without "=" and a name that is itself escaped.
    const char* t = "/api/v1/nodes/x/history?from=10&fields=a%2Cb&to=&q=a+b&from=20&flag&%66rom2=3";
    // from stands twice, as 10 and later as 20; the first one counts.
    EXPECT_EQ(query_value(t, "from"), "10");
    EXPECT_EQ(query_value(t, "fields"), "a,b");
    // A name that is present with nothing after "=" gives an empty string, which callers can tell
    // from the nullopt of an absent name.
    EXPECT_EQ(query_value(t, "to"), "");
    // In a query a plus sign stands for a space, as HTML forms write it.
    EXPECT_EQ(query_value(t, "q"), "a b");
    EXPECT_EQ(query_value(t, "flag"), "");
    EXPECT_EQ(query_value(t, "from2"), "3") << "the name is decoded too";
    // "fro" is the beginning of "from", but names are compared whole.
    EXPECT_EQ(query_value(t, "fro"), std::nullopt);
    EXPECT_EQ(query_value("/x", "from"), std::nullopt);
    // A value with a broken escape gives nullopt, the same answer as for a name that is not there.
    EXPECT_EQ(query_value("/x?from=%zz", "from"), std::nullopt);
}

TEST(request_rules, a_path_is_decoded_once_and_its_query_cut_off) {
    // The query is cut off first, so its escaped dots never reach the decoded path, and %2F turns
    // into a plain slash.
    EXPECT_EQ(decoded_path("/a%2Fb?c=%2e%2e"), "/a/b");
    // %25 is the percent sign, so one pass makes "/%25" of "/%2525"; a second pass would go on to
    // "/%" and let doubly escaped characters through as plain ones.
    EXPECT_EQ(decoded_path("/%2525"), "/%25") << "decoded once, not twice";
    // An escape that the end of the target cuts short makes the whole path undecodable.
    EXPECT_EQ(decoded_path("/x%"), std::nullopt);
}

}  // namespace
}  // namespace tsn::web
