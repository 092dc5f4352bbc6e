// tsn_node_sim: plays sensor nodes against a station (tsn_node_sim --help).
//
// Time answers: every simulated node on this host sends its time requests
// from a UDP socket of its own, and the station answers to port 4000 of the
// sender's host; one receiver bound to that port hands each answer to the
// node whose ID field it carries. So only one tsn_node_sim per host can wait
// for time answers at a time. With --src-port an upload's requests leave from
// that port, as a real node's do.
#include <chrono>
#include <cstdio>
#include <optional>
#include <iostream>
#include <string>
#include <vector>

#include "common/digest.h"
#include "provision.h"
#include "report.h"
#include "sim_args.h"
#include "sim_net.h"
#include "visit.h"

namespace {

using namespace tsn::sim;

// With 0 for success these tell a calling script what went wrong: visits that ran and failed (1),
// a bad command line (2), or a setup that could not be completed or an exception (3).
constexpr int EXIT_VISIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_SETUP = 3;

// Reports a failure that comes before any visit. The JSON goes to stdout so that a reader of
// --json still gets a document, and the plain line goes to stderr in both modes. Upload and fleet
// are the two callers, so whatever is not fleet is named upload.
int setup_error(const options& o, const std::string& why) {
    if (o.json) {
        std::cout << nlohmann::json{{"command", o.cmd == command::fleet ? "fleet" : "upload"}, {"ok", false},
                                    {"stage", "setup"}, {"error", why}}.dump(2)
                  << "\n";
    }
    std::cerr << "tsn_node_sim: " << why << "\n";
    return EXIT_SETUP;
}

// Looks the host up once for each port and writes out only when both lookups succeed; on failure
// the caller passes why on.
bool station_address(const visit_options& v, station_addr& out, std::string& why) {
    const auto udp = resolve_ipv4(v.host, v.ports.udp_port, why);
    const auto tcp = resolve_ipv4(v.host, v.ports.tcp_port, why);
    if (!udp || !tcp) return false;
    out.udp = *udp;
    out.tcp = *tcp;
    return true;
}

int run_provision(const options& o) {
    const auto r = provision(o.root, o.nodes, o.prefix, o.tag_prefix);
    // The report is printed before the result is checked, so a run that failed halfway still shows
    // which nodes it had planned and written.
    if (o.json) {
        std::cout << provision_json(o.root, r).dump(2) << "\n";
    } else {
        std::cout << provision_text(o.root, r);
    }
    if (!r.ok()) {
        std::cerr << "tsn_node_sim: " << r.error << "\n";
        return EXIT_SETUP;
    }
    return 0;
}

int run_upload(const options& o) {
    node_identity node;
    node.id = o.id;
    std::string why;
    if (o.random_key) {
        // The key needs its full length first, because random_bytes fills the span it is given and
        // cannot make the string grow.
        node.key.resize(tsn::NODE_KEY_SIZE);
        tsn::random_bytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(node.key.data()), node.key.size()));
    } else {
        // A key file named by the options wins over the one that provisioning put under the root.
        const auto file = o.key_file ? std::filesystem::path(*o.key_file) : key_path(o.root, o.id);
        const auto key = read_key_file(file, why);
        if (!key) return setup_error(o, why);
        node.key = *key;
    }
    station_addr station;
    if (!station_address(o.visit, station, why)) return setup_error(o, why);
    time_receiver rx;
    // The receiver has to listen before the visit sends its time request, or a quick answer would
    // find no socket on the reply port.
    if (!o.visit.no_time && !rx.start(o.visit.ports.reply_port, why)) return setup_error(o, why);
    udp_sender sender;
    if (!sender.open(why, o.src_port.value_or(0))) return setup_error(o, why);
    const prepared_block block = prepare_block(o.visit);
    // A null receiver stands for a visit without time requests; the receiver is then never
    // started, though stop is still called on it below.
    const visit_result r = run_visit(node, o.visit, block, o.visit.no_time ? nullptr : &rx, sender, station);
    rx.stop();
    if (o.json) {
        std::cout << visit_json(r).dump(2) << "\n";
    } else {
        std::cout << visit_text(r);
    }
    if (!r.ok) {
        std::cerr << "tsn_node_sim: visit of " << r.id << " failed at " << r.stage << ": " << r.error << "\n";
        return EXIT_VISIT_FAILED;
    }
    return 0;
}

int run_fleet_cmd(const options& o) {
    std::string why;
    const auto ids = provisioned_ids(o.root, o.nodes, o.prefix, why);
    // provisioned_ids stops at the first node that is not ready, so a short list means an error
    // described in why: of 10 nodes with the fourth missing, 3 IDs come back.
    if (static_cast<int>(ids.size()) < o.nodes) return setup_error(o, why);
    std::vector<node_identity> nodes;
    // The keys are all read before the first visit starts, so an unreadable key file stops the run
    // before it has sent anything.
    for (const auto& id : ids) {
        const auto key = read_key_file(key_path(o.root, id), why);
        if (!key) return setup_error(o, why);
        nodes.push_back({id, *key});
    }
    station_addr station;
    if (!station_address(o.visit, station, why)) return setup_error(o, why);
    time_receiver rx;
    if (!o.visit.no_time && !rx.start(o.visit.ports.reply_port, why)) return setup_error(o, why);
    // By default there are as many visits at once as nodes, up to 16: 5 nodes give 5, 40 nodes
    // give 16.
    const int concurrency = o.concurrency.value_or(std::min(o.nodes, 16));
    // run_fleet gets a plain pointer to this object, so it has to live in this function until the
    // run is over.
    std::optional<story_setup> story;
    if (o.story) {
        // Seconds since the Unix epoch, with their fraction, from which story_end works out where
        // the story ends.
        const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
        story = story_setup{o.visit.seed,    o.nodes, o.rounds, o.story_step_s, story_end(now, o.story_step_s),
                            o.story_pause_s};
    }
    const fleet_result r = run_fleet(nodes, o.visit, concurrency, o.rounds, rx, station, story ? &*story : nullptr);
    rx.stop();
    const auto j = fleet_json(r);
    if (o.json) {
        std::cout << j.dump(2) << "\n";
    } else {
        std::cout << fleet_text(r);
    }
    // The verdict is read from the JSON report in both output modes, so the exit status cannot
    // disagree with the report.
    if (!j["ok"].get<bool>()) {
        std::cerr << "tsn_node_sim: " << j["failed"].get<std::size_t>() << " of " << r.visits.size()
                  << " visit(s) failed\n";
        return EXIT_VISIT_FAILED;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const parse_result p = parse_args(args);
    // Missing options mean one of two things: a text that was asked for, with exit code 0, goes to
    // stdout; a usage error goes to stderr together with the usage text.
    if (!p.opts) {
        if (p.exit_code == 0) {
            std::cout << p.out;
            return 0;
        }
        std::cerr << "tsn_node_sim: " << p.error << "\n\n" << p.usage;
        return EXIT_USAGE;
    }
    const options& o = *p.opts;
    // An exception that leaves a command ends here as a setup failure, with its text on stderr and
    // no JSON document from this handler.
    try {
        switch (o.cmd) {
            case command::provision: return run_provision(o);
            case command::upload: return run_upload(o);
            case command::fleet: return run_fleet_cmd(o);
        }
    } catch (const std::exception& e) {
        std::cerr << "tsn_node_sim: " << e.what() << "\n";
        return EXIT_SETUP;
    }
    return 0;
}
