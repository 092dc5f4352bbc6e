// The web service's request rules on a table of requests: method, target
// and Authorization header against the status they get.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "web/request_rules.h"

namespace tsn::web {
namespace {

struct rule_case {
    const char* what;
    const char* method;
    std::string target;
    std::optional<std::string> authorization;
    const char* token;  // "" when none is set
    int status;
};

TEST(request_rules, each_request_gets_the_status_of_the_first_rule_it_breaks) {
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
        {"root not served yet", "GET", "/", std::nullopt, "", 404},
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
        {"dots in a name are fine", "GET", "/node/a..b", std::nullopt, "", 404},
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
        if (c.authorization) r.authorization = *c.authorization;
        EXPECT_EQ(judge(r, c.token).status, c.status) << c.what;
    }
}

TEST(request_rules, a_served_path_names_its_route) {
    EXPECT_EQ(judge({"GET", "/healthz", std::nullopt}, "").to, route::healthz);
    EXPECT_EQ(judge({"GET", "/metrics", std::nullopt}, "").to, route::metrics);
    EXPECT_EQ(judge({"GET", "/api/v1/station", std::nullopt}, "").to, route::api_station);
    EXPECT_EQ(judge({"HEAD", "/api/v1/nodes", std::nullopt}, "").to, route::api_nodes);
    EXPECT_FALSE(judge({"GET", "/nothing", std::nullopt}, "").to.has_value());
}

TEST(request_rules, a_path_is_decoded_once_and_its_query_cut_off) {
    EXPECT_EQ(decoded_path("/a%2Fb?c=%2e%2e"), "/a/b");
    EXPECT_EQ(decoded_path("/%2525"), "/%25") << "decoded once, not twice";
    EXPECT_EQ(decoded_path("/x%"), std::nullopt);
}

}  // namespace
}  // namespace tsn::web
