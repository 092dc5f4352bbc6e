/*
 * Turns a judged request into its answer. The verdict either carries an error status, answered at
 * once, or a route, whose branch gathers what it needs from the station and builds the body.
 * Nothing is kept here between requests: the view, the history's place and the registered nodes
 * are taken anew for each one, so a reloaded configuration shows in the next answer.
 */
#include "web/routes.h"

#include "config/conf_parser.h"
#include "core/station.h"
#include "history/history_db.h"
#include "web/density_route.h"
#include "web/history_routes.h"
#include "web/page_routes.h"
#include "web/station_view.h"

namespace tsn::web {

namespace {

constexpr std::string_view TEXT = "text/plain; charset=utf-8";
constexpr std::string_view JSON = "application/json";
constexpr std::string_view METRICS = "text/plain; version=0.0.4; charset=utf-8";

// The history's place and the registered nodes of the configuration in force.
history_source history_of(station& stn) {
    // Without a configuration the source keeps its defaults, and the history handlers receive it
    // like that.
    history_source src;
    const auto cnf = stn.cnf();
    if (!cnf) return src;
    src.db = history_path(cnf->tsrn_root());
    src.data_root = cnf->aprt().data_files_folder(cnf->tsrn_root() / "data");
    src.ids = cnf->ids();
    src.sink = stn.stored_uploads.load();
    return src;
}

// Holding cnf in a local keeps that configuration alive until the lookup is done, even if a reload
// replaces it meanwhile.
bool registered(station& stn, std::string_view tag) {
    const auto cnf = stn.cnf();
    return cnf && cnf->get_id(tag).has_value();
}

}  // namespace

answer answer_for(station& stn, const request_view& r, std::string_view token, sparkline_cache* sparklines) {
    const verdict v = judge(r, token);
    // A verdict has a route only with status 200, so each refusal ends here.
    if (!v.to) return error_answer(v.status);
    switch (*v.to) {
        case route::healthz:
            return {200, std::string(TEXT), "ok\n", {}};
        case route::metrics:
            return {200, std::string(METRICS), metrics_text(view_of(stn)), {}};
        case route::api_station:
            return {200, std::string(JSON), station_json(view_of(stn)), {}};
        case route::api_nodes:
            return {200, std::string(JSON), nodes_json(view_of(stn)), {}};
        case route::api_history:
            return history_answer(history_of(stn), v.parts.at(0), r.target);
        case route::api_sparklines:
            return sparklines ? sparklines->get(history_of(stn), r.target, stn.now())
                              : sparklines_answer(history_of(stn), r.target, stn.now());
        case route::page_fleet:
            return fleet_page();
        case route::page_node:
            return node_page(registered(stn, v.parts.at(0)));
        case route::static_asset:
            return static_answer(v.parts.at(0));
        case route::data_file:
            // The pattern has two "*"s, so parts 0 and 1 exist; the routes with one "*" read part
            // 0 only.
            return data_file_answer(stn.fs, history_of(stn), v.parts.at(0), v.parts.at(1));
        case route::node_density: {
            density_reply d = density_png(stn, v.parts.at(0), r.target);
            return d.status == 200 ? answer{200, "image/png", std::move(d.png), {}} : error_answer(d.status);
        }
    }
    // Reached only by a value that is none of the enumerators, since each case returns.
    return error_answer(500);
}

}  // namespace tsn::web
