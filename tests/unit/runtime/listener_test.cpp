// Worker names and the interval lists of the listener's notes, and the
// listener driven on a port of the system's choosing: how it ends (a failed
// service thread included), and that an idle pass runs the idle jobs on the
// caller's clock.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "config/conf_parser.h"
#include "core/spooler.h"
#include "runtime/listener.h"
#include "station_tree.h"

namespace tsn {
namespace {

TEST(listener_names, workers_are_named_from_a_16_bit_counter_with_a_predecessor) {
    struct name_case {
        std::uint16_t counter;
        unsigned processors;
        const char* name;
        const char* pred;
    };
    const name_case cases[] = {
        {0, 8, "TCP-000000", "TCP-065532"},  {0, 4, "TCP-000000", "TCP-065532"},
        {0, 1, "TCP-000000", "TCP-065535"},  {10, 2, "TCP-000010", "TCP-000008"},
        {65535, 4, "TCP-065535", "TCP-065531"}, {3, 4, "TCP-000003", "TCP-065535"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(worker_name(c.counter), c.name);
        EXPECT_EQ(predecessor_name(c.counter, c.processors), c.pred) << c.counter << "/" << c.processors;
    }
    // The counter wraps from 65535 to 0.
    EXPECT_EQ(worker_name(static_cast<std::uint16_t>(65535 + 1)), "TCP-000000");
}

TEST(listener_names, interval_lists) {
    EXPECT_EQ(interval_list_text({}), "()");
    EXPECT_EQ(interval_list_text({0.1234, 2.0, 10.0005}), "(0.123, 2.000, 10.001)");
}

// A station in force and its listener on a thread of its own, stopped and
// joined at the end of the test.
class driven_listener : public testing::station_test {
protected:
    void SetUp() override {
        station_test::SetUp();
        stn.style = PLAIN_STYLES;
        stn.MY_RAISE_WAIT = 0;
        make_station("n1,A01\n", {"A01"}, "SCHED30, disable\n");
        stn.set_cnf(std::make_shared<const key_tag_sched>(stn.fs, stn.tx, root_, out_.out_sink(), out_.err_sink()));
        set_console_writer(stn, [this](std::string_view text) {
            const std::lock_guard<std::mutex> hold(shown_lock_);
            shown_ += text;
        });
    }
    void TearDown() override {
        stop();
        station_test::TearDown();
    }

    void start() {
        auto bound = std::make_shared<std::promise<int>>();
        auto port = bound->get_future();
        cfg_.root = root_;
        cfg_.tcp_port = 0;
        cfg_.key_input = false;
        cfg_.on_bound = [bound](int p) { bound->set_value(p); };
        cfg_.dm = [](station&, const dm_job&) {};
        thread_ = std::thread([this] { listener(stn, cfg_); });
        port_ = port.get();
    }
    void stop() {
        stn.stop_station();
        if (thread_.joinable()) thread_.join();
    }
    // Waits (at most 10 s) until the console showed part.
    bool shows(std::string_view part) {
        for (int i = 0; i < 1000; ++i) {
            {
                const std::lock_guard<std::mutex> hold(shown_lock_);
                if (shown_.find(part) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    testing::captured out_;
    station stn{fs_};
    listener_config cfg_;
    std::thread thread_;
    int port_ = 0;
    std::mutex shown_lock_;
    std::string shown_;  // guarded by shown_lock_
};

TEST_F(driven_listener, binds_the_given_port_and_ends_when_the_station_stops) {
    start();
    EXPECT_GT(port_, 0);
    EXPECT_TRUE(shows("PRT_Q Consumer starting"));
    stop();
    EXPECT_EQ(stn.EXIT_CODE, -1) << "a stop chooses no exit code";
    EXPECT_FALSE(stn.SPOOLER_RUNNING);
    EXPECT_TRUE(stn.STOP_DECODE) << "decoders still converting are told to stop";
}

TEST_F(driven_listener, the_reboot_control_file_ends_it_with_99) {
    start();
    write(root_ / "reboot", "");
    thread_.join();
    EXPECT_EQ(stn.EXIT_CODE, 99);
    EXPECT_FALSE(std::filesystem::exists(root_ / "reboot"));
    EXPECT_FALSE(stn.RUN_TCP);
}

TEST_F(driven_listener, a_service_thread_that_fails_stops_the_station_through_the_fatal_error_routine) {
    cfg_.udp_service = [](station&) { throw std::logic_error("bad state"); };
    start();
    thread_.join();
    EXPECT_EQ(stn.EXIT_CODE, EXIT_FATAL);
    EXPECT_FALSE(stn.RUN_TCP);
    // The spooler shows what was queued before its stop.
    const std::lock_guard<std::mutex> hold(shown_lock_);
    EXPECT_NE(shown_.find("std::logic_error('bad state') in thread UDP\n  raised in udp_service of thread UDP"),
              std::string::npos)
        << shown_;
}

TEST_F(driven_listener, an_idle_pass_runs_the_idle_jobs_on_the_callers_clock) {
    // n1 missed its wake-up ten minutes before the fixed clock's now.
    stn.cnf()->update_stat_by_tag("n1", 3.3, testing::T0_TOKYO - 7200, testing::T0_TOKYO - 7200,
                                  testing::T0_TOKYO - 600);
    stn.LAST_TCP_END = testing::T0_TOKYO + 600.0;  // as while a worker starts
    start();
    ASSERT_TRUE(shows("PRT_Q Consumer starting"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        const std::lock_guard<std::mutex> hold(shown_lock_);
        EXPECT_EQ(shown_.find("n1(A01): "), std::string::npos) << "no idle pass while an upload is going";
    }
    stn.LAST_TCP_END = testing::T0_TOKYO - 15.5;  // the last upload ended 15.5 s ago
    EXPECT_TRUE(shows("!!\a 2024-03-14 10:00:00 n1(A01): ")) << "the overdue node of the first idle pass";
}

}  // namespace
}  // namespace tsn
