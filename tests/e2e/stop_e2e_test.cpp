// The real station stopped by SIGTERM or SIGINT in the middle of a burst of
// full-CSV uploads from 50 simulated nodes (and 400), at several moments: every
// upload whose block arrived whole is stored whole, at the stop or at the
// next start (from the pending folder); no data file, in the data tree or
// the application folder, is ever cut short; the node status saved at the
// stop counts every one of those uploads.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/file_env.h"
#include "common/text_file.h"
#include "device/kept_uploads.h"
#include "proto/measure_block.h"
#include "sim_run.h"
#include "synthetic_block.h"

namespace tsn::testing {
namespace {

using steady = std::chrono::steady_clock;

constexpr long WHOLE_LINES = 41 + 32000;  // a full CSV data file: head and summary, then one line per sample

struct moment {
    const char* name;
    int sig;
    int exit_code;
    const char* after;  // console text the stop waits for
    int delay_ms;       // and then this long
    int nodes;          // visiting at once
};

std::ostream& operator<<(std::ostream& os, const moment& m) { return os << m.name; }

// Line feeds in f, counted with memchr: a sanitizer build of a loop over
// every byte of a few hundred megabytes would take minutes.
long lines_of(const fs::path& f) {
    const std::string text = read_file_bytes(real_files(), f);
    long n = 0;
    for (const char* p = text.data(); (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(text.data() + text.size() - p)))) != nullptr; ++p) ++n;
    return n;
}

std::size_t count_matches(const std::string& text, const std::regex& re) {
    return static_cast<std::size_t>(std::distance(std::sregex_iterator(text.begin(), text.end(), re), std::sregex_iterator()));
}

class stop_in_a_burst : public upload_run, public ::testing::WithParamInterface<moment> {
protected:
    fs::path pending_dir() const { return root_ / "private" / "pending"; }

    // The data files under dir; each must be whole.
    std::size_t whole_files(const fs::path& dir) {
        std::size_t n = 0;
        for (const fs::path& f : files_in(dir)) {
            if (f.extension() != ".csv") continue;
            EXPECT_EQ(lines_of(f), WHOLE_LINES) << f << " is cut short";
            ++n;
        }
        return n;
    }

    // Tags whose latest stored upload the saved node status knows.
    std::size_t nodes_in_status() {
        // The file holds the MD5 of its JSON text, then the text.
        const auto j = nlohmann::json::parse(read(root_ / "private" / "stat_history").substr(16), nullptr, false);
        EXPECT_FALSE(j.is_discarded());
        std::size_t n = 0;
        if (j.is_discarded()) return n;
        for (const auto& [tag, node] : j.at("data").items()) {
            const auto& ts = node.at("last").at("ts_num");
            if (ts.is_number() && ts.get<double>() > 0) ++n;
        }
        return n;
    }
};

TEST_P(stop_in_a_burst, every_block_that_arrived_is_stored_whole) {
    const moment& m = GetParam();
    // A sanitizer build converts a full CSV block some hundred times slower:
    // a small burst there keeps the test's time in bounds and still stops
    // the station with its workers at every step (and keeps most blocks).
    const bool sanitized = std::string_view(TSN_SANITIZE).size() > 0;
    if (sanitized && m.nodes > 50) GTEST_SKIP() << "the long burst runs in the plain build only";
    const int nodes = sanitized ? 8 : m.nodes;
    start_station("SAVE_ALL, yes\nFILE_TYPE, csv\nDATA_SYNC, on\n", nodes);
    const pid_t fleet = spawn_sim("fleet --root " + root_.string() + " --nodes " + std::to_string(nodes) +
                                  " --concurrency " + std::to_string(nodes) + " --udp-timeout 2 --tcp-timeout 10");
    ASSERT_GT(fleet, 0);
    ASSERT_TRUE(p_->wait_for(m.after, 120.0)) << p_->output();
    std::this_thread::sleep_for(std::chrono::milliseconds(m.delay_ms));
    p_->signal(m.sig);
    EXPECT_EQ(p_->wait_exit(), m.exit_code);
    int st = 0;
    for (int i = 0; i < 600 && ::waitpid(fleet, &st, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (::waitpid(fleet, &st, WNOHANG) == 0) {
        ::kill(fleet, SIGKILL);
        ::waitpid(fleet, &st, 0);
    }
    const std::string out = p_->output();
    p_.reset();

    // Blocks the station received whole: their summary line shows the
    // block's values. Some went to the pending folder.
    const std::size_t arrived = count_matches(out, std::regex(R"(>> sim-\d+=SIM\d+ [^\n]*\{Ax,Ay,Az\}=\{-?\d)"));
    const std::size_t kept = count_matches(out, std::regex("station stopping: upload kept in "));
    EXPECT_EQ(out.find("Internal Error"), std::string::npos) << out;
    const std::size_t stored = whole_files(root_ / "data");
    EXPECT_EQ(stored + kept, arrived) << out;
    EXPECT_LE(whole_files(app_), stored) << "a copy only of a stored file";
    EXPECT_EQ(files_in(pending_dir()).size(), kept);
    EXPECT_EQ(nodes_in_status(), arrived) << "the status saved at the stop counts every upload that arrived";

    // One more kept file, as a stop with a slower disk leaves them (this
    // machine stores a burst well within the budget).
    file_env files;
    const double sample_ts = 1704067200.5;  // 2024-01-01 00:00:00.5 UTC
    write_kept_upload(files, pending_dir(), {"SIM0001", "sim-1", sample_ts, sample_ts, pack_block(sim::synthetic_block(9))});

    // The next start stores what was kept, with its copy.
    // (It stores them before it serves: a sanitizer build converts slowly.)
    p_ = std::make_unique<station_process>(dir_, station_process::mode::headless);
    ASSERT_TRUE(p_->wait_for("UDP Responder starting", 300.0)) << p_->output();
    EXPECT_NE(p_->output().find(std::to_string(kept + 1) + " upload(s) kept at the last stop stored"), std::string::npos)
        << p_->output();
    EXPECT_EQ(whole_files(root_ / "data"), arrived + 1);
    const std::string name = local_text(sample_ts, "%Y%m%d%H%M%S.csv");
    EXPECT_TRUE(fs::exists(root_ / "data" / "sim-1" / name));
    EXPECT_TRUE(fs::exists(app_ / "sim-1" / name)) << "with its copy";
    EXPECT_TRUE(files_in(pending_dir()).empty());
    stop_station();
    EXPECT_EQ(nodes_in_status(), arrived);
    std::cout << "[ stop ] " << m.name << ": " << arrived << " block(s) arrived, " << kept << " kept for the next start\n";
}

INSTANTIATE_TEST_SUITE_P(
    moments, stop_in_a_burst,
    ::testing::Values(moment{"sigterm_at_the_first_session", SIGTERM, 98, "$$ TCP: sim-", 0, 50},
                      moment{"sigint_while_storing", SIGINT, 99, ">> sim-", 0, 50},
                      moment{"sigterm_later_in_the_burst", SIGTERM, 98, ">> sim-", 150, 50},
                      // More conversions than the stop's budget holds: some are kept.
                      moment{"sigterm_in_a_long_burst", SIGTERM, 98, ">> sim-", 0, 400}),
    [](const ::testing::TestParamInfo<moment>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tsn::testing
