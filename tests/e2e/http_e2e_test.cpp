// The station's web service end to end: the real tsn_base fed by the node
// simulator, asked over HTTP on loopback (inside the test's own network
// namespace, as every end-to-end test runs): what /metrics and the JSON API
// show after an upload equals what the status store holds; the request
// rules; the token; and slow clients that must not hold back any node.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "config/status_store.h"
#include "sim_run.h"

namespace tsn::testing {
namespace {

// The first test sets no HTTP_LISTEN and still expects the service on this port; the token test
// writes the same number out in its settings and in the expected start line, so a change here must
// be made there too.
constexpr int HTTP_PORT = 14680;

// Gives a blocking socket connected over loopback, which the caller must close, or -1 with nothing
// left open.
int connect_http() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(HTTP_PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A status of 0 means no usable answer: the connection failed, or no complete block of headers
// arrived.
struct http_reply {
    int status = 0;
    std::string head;  // status line and headers
    std::string body;
    // A plain, case-sensitive search in the head, so the name, the spacing and the value must be
    // spelled just as the station sends them.
    bool has(std::string_view header_line) const { return head.find(header_line) != std::string::npos; }
};

// Sends request as it is and reads the answer until the station closes the connection.
http_reply exchange(const std::string& request) {
    http_reply r;
    const int fd = connect_http();
    // The default reply has status 0, so a refused connection fails the caller's status check, and
    // the retry loop of the silent-clients test can simply ask again.
    if (fd < 0) return r;
    (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string all;
    char buf[8192];
    pollfd p{fd, POLLIN, 0};
    // The 10 s limit applies to each wait, not to the whole answer. A station that kept the
    // connection open would cost every exchange that long, but what had arrived by then is still
    // parsed below.
    while (::poll(&p, 1, 10000) > 0) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is the station's orderly close and a negative value an error such as a reset;
        // either way the bytes read so far are kept.
        if (n <= 0) break;
        all.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const std::size_t end = all.find("\r\n\r\n");
    // Twelve bytes are the shortest text with a full status code: in "HTTP/1.1 200" the code takes
    // positions 9 to 11, which is what the substr below cuts out.
    if (all.size() < 12 || end == std::string::npos) return r;
    r.status = std::atoi(all.substr(9, 3).c_str());
    // The head keeps the line end of its last header (end + 2); the body starts behind the whole
    // four-byte separator (end + 4).
    r.head = all.substr(0, end + 2);
    r.body = all.substr(end + 4);
    return r;
}

// Each line in extra_headers must bring its own CR LF. The last one added here is the empty line
// that ends the request; without it the station would go on waiting for headers.
http_reply get(const std::string& path, const std::string& extra_headers = "", const std::string& method = "GET") {
    return exchange(method + " " + path + " HTTP/1.1\r\nHost: localhost\r\n" + extra_headers + "\r\n");
}

class web_run : public upload_run {
protected:
    // Waits for the web service's start line.
    void wait_web() { ASSERT_TRUE(p_->wait_for("Web service on http://")) << p_->output(); }

    // The record of the status store as the stopped station saved it.
    stat_record saved_status() {
        // Call this only after stop_station(), as the file is read once and without waiting for
        // the station to write it.
        const auto rec = decode_stat_file(read(root_ / "private" / "stat_history"));
        EXPECT_TRUE(rec.has_value());
        return rec.value_or(stat_record{});
    }
};

// The value of a sample line "name{labels} value" in a scrape; NaN when absent.
double sample(const std::string& text, const std::string& series) {
    // The line feed in front and the space behind make the whole series match: neither a comment
    // line nor a longer name is taken for it. Labels must stand in the same order as in the
    // scrape.
    const std::size_t at = text.find("\n" + series + " ");
    // NaN equals nothing, so an EXPECT_EQ on a missing series fails instead of passing as zero; a
    // test that wants the series absent asks isnan.
    if (at == std::string::npos) return std::nan("");
    return std::strtod(text.c_str() + at + series.size() + 2, nullptr);
}

TEST_F(web_run, metrics_and_the_node_list_show_an_upload_as_the_status_store_holds_it) {
    start_station("SAVE_ALL, yes\nFILE_TYPE, summary_csv\n", 11);
    wait_web();
    // 3.125 is 25/8 and exact in binary, so the comparisons of the voltage below need no
    // tolerance.
    const auto r = upload("--id SIM0002 --state regular --vbat 3.125");
    ASSERT_EQ(r.code, 0) << r.text;
    // The scrape must come after the station has finished the upload, or the counters could still
    // be short of it.
    ASSERT_FALSE(wait_upload_end("sim-2", "SIM0002", 0).empty()) << p_->output();

    const http_reply m = get("/metrics");
    ASSERT_EQ(m.status, 200) << m.head;
    EXPECT_TRUE(m.has("Content-Type: text/plain; version=0.0.4; charset=utf-8")) << m.head;
    EXPECT_EQ(sample(m.body, "tsn_node_battery_volts{tag=\"sim-2\"}"), 3.125) << m.body;
    EXPECT_EQ(sample(m.body, "tsn_uploads_total{result=\"stored\"}"), 1.0) << m.body;
    EXPECT_EQ(sample(m.body, "tsn_sessions_total{outcome=\"complete\"}"), 1.0) << m.body;
    EXPECT_EQ(sample(m.body, "tsn_time_requests_total{result=\"answered\"}"), 1.0) << m.body;
    EXPECT_EQ(sample(m.body, "tsn_session_duration_seconds_count"), 1.0) << m.body;
    // sim-11 is registered but has sent nothing: it has an info line all the same, while a battery
    // value needs an upload.
    EXPECT_EQ(sample(m.body, "tsn_node_info{tag=\"sim-11\",id=\"SIM0011\"}"), 1.0) << m.body;
    EXPECT_TRUE(std::isnan(sample(m.body, "tsn_node_battery_volts{tag=\"sim-3\"}"))) << "no upload, no battery value";
    // The history's latest values: the temperature of the data file's summary block.
    const std::vector<fs::path> stored = files_in(root_ / "data" / "sim-2");
    ASSERT_EQ(stored.size(), 1U);
    const std::string file = read(stored[0]);
    const std::size_t tmp = file.find("\nDev_Tmp,");
    ASSERT_NE(tmp, std::string::npos) << file;
    // The 9 skips the line feed and "Dev_Tmp,"; strtod then stops at the first character that is
    // no part of the number.
    EXPECT_EQ(sample(m.body, "tsn_node_temperature_celsius{tag=\"sim-2\"}"), std::strtod(file.c_str() + tmp + 9, nullptr))
        << m.body;

    const http_reply n = get("/api/v1/nodes");
    ASSERT_EQ(n.status, 200) << n.head;
    // The copy is needed: parse() returns a temporary, and sim2 below refers into nodes until the
    // end of the test.
    const auto nodes = nlohmann::json::parse(n.body)["nodes"];
    ASSERT_EQ(nodes.size(), 11U) << n.body;
    std::vector<std::string> tags;
    for (const auto& o : nodes) tags.push_back(o["tag"]);
    // Eleven nodes show the order: sorted as plain text, sim-10 and sim-11 would come right after
    // sim-1.
    EXPECT_EQ(tags, (std::vector<std::string>{"sim-1", "sim-2", "sim-3", "sim-4", "sim-5", "sim-6", "sim-7", "sim-8",
                                               "sim-9", "sim-10", "sim-11"}));
    const auto& sim2 = nodes[1];

    // promtool is optional. Without it only this check is left out, with a note on the console,
    // and the rest of the test still runs.
    if (system("command -v promtool >/dev/null 2>&1") == 0) {
        write(dir_ / "scrape.txt", m.body);
        const sim_result check = run_program("promtool check metrics < " + (dir_ / "scrape.txt").string() + " 2>&1");
        EXPECT_EQ(check.code, 0) << check.text << m.body;
        EXPECT_EQ(check.text.find("WARN"), std::string::npos) << check.text;  // lint findings too
    } else {
        std::cout << "[ skip ] promtool is not installed (scripts/setup installs the prometheus package)\n";
    }

    // The answers in m and sim2 were taken while the station ran; it is stopped now so that its
    // saved record can be compared with them.
    stop_station();
    const stat_record rec = saved_status();
    const stat_node& s2 = rec.data.at("sim-2");
    EXPECT_EQ(sim2["id"], s2.id);
    EXPECT_EQ(sim2["battery_volts"].get<double>(), s2.last_vbat);
    EXPECT_EQ(sim2["last_upload"].get<double>(), s2.last_ts_num);
    EXPECT_EQ(sim2["next_wakeup"].get<double>(), s2.next_schd_num);
    EXPECT_EQ(sample(m.body, "tsn_node_last_upload_timestamp_seconds{tag=\"sim-2\"}"), s2.last_ts_num);
    EXPECT_EQ(sample(m.body, "tsn_node_next_wakeup_timestamp_seconds{tag=\"sim-2\"}"), s2.next_schd_num);
    EXPECT_FALSE(sim2["low_battery"].get<bool>());
}

TEST_F(web_run, sessions_that_fail_are_counted_by_how_they_ended) {
    start_station("SAVE_ALL, yes\nFILE_TYPE, summary_csv\n", 2);
    wait_web();
    for (const char* args : {"--id SIM0001 --bad-digest", "--id NOBODY9 --random-key --tcp-anyway",
                             "--id SIM0002 --truncate 1000"}) {
        // The simulator only has to print something here. How each session ended is judged by the
        // station's own output and counters.
        const auto r = upload(args);
        EXPECT_NE(r.text, "") << args;
    }
    ASSERT_TRUE(p_->wait_for("Received 1000 byte (!=128448) of data; ", 20.0)) << p_->output();
    ASSERT_TRUE(p_->wait_for(">> sim-2=SIM0002", 20.0)) << p_->output();
    // One scrape serves all the checks, so the counters belong to the same moment.
    const std::string m = get("/metrics").body;
    EXPECT_EQ(sample(m, "tsn_sessions_total{outcome=\"authentication_failed\"}"), 1.0) << m;
    // The bad digest counts twice, as the outcome of its session and in this total.
    EXPECT_EQ(sample(m, "tsn_authentication_failures_total"), 1.0) << m;
    EXPECT_EQ(sample(m, "tsn_sessions_total{outcome=\"unknown_node\"}"), 1.0) << m;
    // The unregistered node asks twice for the time before it connects anyway.
    EXPECT_EQ(sample(m, "tsn_time_requests_total{result=\"unknown_node\"}"), 2.0) << m;
    EXPECT_EQ(sample(m, "tsn_sessions_total{outcome=\"incomplete\"}"), 1.0) << m;
    EXPECT_EQ(sample(m, "tsn_uploads_total{result=\"incomplete\"}"), 1.0) << m;
    // Expecting 0.0 also demands that the series is present before anything was stored, since an
    // absent one would give NaN.
    EXPECT_EQ(sample(m, "tsn_uploads_total{result=\"stored\"}"), 0.0) << m;
    // One session each for the bad digest, the unknown node and the truncated upload: failed
    // sessions are timed too.
    EXPECT_EQ(sample(m, "tsn_session_duration_seconds_count"), 3.0) << m;
}

TEST_F(web_run, requests_outside_the_rules_are_refused_and_every_answer_has_the_security_headers) {
    start_station("", 1);
    wait_web();
    struct rule_case {
        const char* what;
        // Raw text, because get() cannot send a body.
        std::string request;
        int status;
    };
    const std::string big(9000, 'a');
    const std::vector<rule_case> cases = {
        {"health", "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"post", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", 405},
        {"unknown path", "GET /nothing-here HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"traversal", "GET /node/..%2f.. HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"oversized header", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", 431},
    };
    for (const rule_case& c : cases) {
        const http_reply r = exchange(c.request);
        EXPECT_EQ(r.status, c.status) << c.what << "\n" << r.head;
        // Checked for the refusals as well as for the 200, since an error answer may be built on
        // another path than a page.
        for (const char* h : {"Content-Security-Policy: default-src 'self'; script-src 'self'; style-src 'self'; "
                              "img-src 'self' data:; frame-ancestors 'none'",
                              "X-Content-Type-Options: nosniff", "Cache-Control: no-store", "X-Frame-Options: DENY",
                              "Referrer-Policy: no-referrer"}) {
            EXPECT_TRUE(r.has(h)) << c.what << ": " << h << "\n" << r.head;
        }
    }
    // Index 1 is the POST case, so the order of the table matters here.
    EXPECT_TRUE(exchange(cases[1].request).has("Allow: GET, HEAD"));
    const http_reply head = get("/healthz", "", "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty()) << head.body;
    EXPECT_EQ(get("/healthz").body, "ok\n");
}

TEST_F(web_run, with_a_token_file_a_request_needs_the_token) {
    // The token file must be there before the start. Its final line feed is no part of the token:
    // the requests below send the token without it and get 200.
    write(root_ / "private" / "web.token", "s3cret-token\n");
    start_station("HTTP_LISTEN, 0.0.0.0:14680\nHTTP_TOKEN_FILE, private/web.token\n", 1);
    ASSERT_TRUE(p_->wait_for("Web service on http://0.0.0.0:14680/ (bearer token required)")) << p_->output();
    // Even the health check is refused without the token.
    const http_reply refused = get("/healthz");
    EXPECT_EQ(refused.status, 401);
    EXPECT_TRUE(refused.has("WWW-Authenticate: Bearer")) << refused.head;
    EXPECT_EQ(get("/metrics", "Authorization: Bearer wrong-token\r\n").status, 401);
    EXPECT_EQ(get("/metrics", "Authorization: Bearer s3cret-token\r\n").status, 200);
    EXPECT_EQ(get("/api/v1/station", "Authorization: Bearer s3cret-token\r\n").status, 200);
    EXPECT_EQ(p_->output().find("s3cret-token"), std::string::npos) << "the token is never shown";
    stop_station();
    // Reading the log after the stop includes what was written during the shutdown.
    EXPECT_EQ(evtlog().find("s3cret-token"), std::string::npos) << "the token is never logged";
}

TEST_F(web_run, five_hundred_silent_web_clients_hold_back_no_node) {
    constexpr int NODES = 8;
    constexpr int CLIENTS = 500;
    start_station("SAVE_ALL, yes\nFILE_TYPE, summary_csv\n", NODES);
    wait_web();
    std::vector<int> silent;
    for (int i = 0; i < CLIENTS; ++i) {
        const int fd = connect_http();
        if (fd >= 0) silent.push_back(fd);
    }
    // A successful connect shows only that the system completed the handshake, not that the
    // service has accepted the client.
    EXPECT_EQ(silent.size(), static_cast<std::size_t>(CLIENTS));
    // All eight nodes upload at the same time while the silent connections are still open; closing
    // them any earlier would leave nothing to test.
    const sim_result fleet = run_sim("fleet --root " + root_.string() + " --nodes " + std::to_string(NODES) +
                                     " --concurrency " + std::to_string(NODES) + " --udp-timeout 2");
    EXPECT_EQ(fleet.code, 0) << fleet.text;
    EXPECT_EQ(fleet.json["failed"], 0) << fleet.text;
    EXPECT_EQ(fleet.json["accepted"], NODES) << fleet.text;
    for (const int fd : silent) ::close(fd);
    // The service still answers once the silent clients have gone.
    http_reply h;
    // The service may need a moment to notice the closed connections, so up to 50 tries are made
    // with 100 ms between them; a failed connection has status 0 and counts as one more try.
    for (int i = 0; i < 50 && h.status != 200; ++i) {
        h = get("/healthz");
        if (h.status != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(h.status, 200);
    const http_reply m = get("/metrics");
    EXPECT_EQ(sample(m.body, "tsn_sessions_total{outcome=\"complete\"}"), NODES) << m.body;
}

}  // namespace
}  // namespace tsn::testing
