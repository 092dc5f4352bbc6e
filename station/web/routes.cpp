#include "web/routes.h"

#include "web/density_route.h"
#include "web/station_view.h"

namespace tsn::web {

namespace {

constexpr std::string_view TEXT = "text/plain; charset=utf-8";
constexpr std::string_view JSON = "application/json";
constexpr std::string_view METRICS = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace

answer error_answer(int status) {
    std::string text;
    switch (status) {
        case 400: text = "bad request"; break;
        case 401: text = "a bearer token is required"; break;
        case 404: text = "not found"; break;
        case 405: text = "only GET and HEAD"; break;
        case 431: text = "request header too large"; break;
        case 503: text = "not available in this build"; break;
        default: text = "internal error"; break;
    }
    return {status, std::string(TEXT), text + "\n"};
}

answer answer_for(station& stn, const request_view& r, std::string_view token) {
    const verdict v = judge(r, token);
    if (!v.to) return error_answer(v.status);
    switch (*v.to) {
        case route::healthz:
            return {200, std::string(TEXT), "ok\n"};
        case route::metrics:
            return {200, std::string(METRICS), metrics_text(view_of(stn))};
        case route::api_station:
            return {200, std::string(JSON), station_json(view_of(stn))};
        case route::api_nodes:
            return {200, std::string(JSON), nodes_json(view_of(stn))};
        case route::node_density: {
            density_reply d = density_png(stn, r.target);
            return d.status == 200 ? answer{200, "image/png", std::move(d.png)} : error_answer(d.status);
        }
    }
    return error_answer(500);
}

}  // namespace tsn::web
