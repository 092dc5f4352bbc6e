// Shared state: the text queues keep sequences together under concurrent
// producers and count what finds them full, the node table holds by
// connection and age, the worker registry counts live names, and the
// configuration object stays alive for a thread still using it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "config/conf_parser.h"
#include "core/fatal.h"
#include "core/state.h"
#include "core/station.h"
#include "station_tree.h"

namespace tsn {
namespace {

namespace fs = std::filesystem;

TEST(text_queue, sequences_from_concurrent_producers_are_never_interleaved) {
    text_queue q;
    constexpr int per_thread = 2000;
    auto producer = [&q](char tag) {
        for (int i = 0; i < per_thread; ++i) {
            q.put(std::vector<std::string>{std::string(1, tag) + "1", std::string(1, tag) + "2",
                                           std::string(1, tag) + "3"});
        }
    };
    std::thread a(producer, 'a'), b(producer, 'b');
    a.join();
    b.join();
    ASSERT_EQ(q.size(), 2U * 3U * per_thread);
    while (auto first = q.take()) {
        const char tag = (*first)[0];
        EXPECT_EQ(*first, std::string(1, tag) + "1");
        EXPECT_EQ(q.take(), std::string(1, tag) + "2");
        EXPECT_EQ(q.take(), std::string(1, tag) + "3");
    }
    EXPECT_TRUE(q.empty());
}

// A full queue keeps no more texts; a drop notice with their count stands
// where the refused texts would have been, with the time of the first.
TEST(text_queue, a_full_queue_counts_what_it_refuses_where_it_was_refused) {
    text_queue q(3);
    EXPECT_TRUE(q.put("a", 1.0));
    EXPECT_TRUE(q.put("b", 2.0));
    EXPECT_TRUE(q.put("c", 3.0));
    EXPECT_FALSE(q.put("d", 5.0));
    EXPECT_FALSE(q.put(std::vector<std::string>{"e1", "e2"}, 6.0));
    EXPECT_EQ(q.size(), 4U);
    EXPECT_EQ(q.take(), "a");
    EXPECT_TRUE(q.put("f", 7.0)) << "room again";
    EXPECT_FALSE(q.put("g", 8.0));
    // Room for one: a sequence of two is refused whole, a single text kept.
    EXPECT_EQ(q.take(), "b");
    EXPECT_FALSE(q.put(std::vector<std::string>{"h1", "h2"}, 9.0));
    EXPECT_TRUE(q.put("i", 10.0));

    std::vector<queued_text> items;
    EXPECT_EQ(q.take_batch(items, 10), 5U);
    EXPECT_TRUE(q.empty());
    struct expect {
        const char* text;
        double t;
        std::size_t dropped;
    };
    const expect want[] = {{"c", 3.0, 0}, {"", 5.0, 3}, {"f", 7.0, 0}, {"", 8.0, 3}, {"i", 10.0, 0}};
    ASSERT_EQ(items.size(), std::size(want));
    for (std::size_t k = 0; k < items.size(); ++k) {
        EXPECT_EQ(items[k].text, want[k].text) << k;
        EXPECT_EQ(items[k].t, want[k].t) << k;
        EXPECT_EQ(items[k].dropped, want[k].dropped) << k;
    }
}

// A flood of single texts from several threads: the queue never holds more
// than its bound, and every text is either kept or counted.
TEST(text_queue, under_a_flood_every_text_is_kept_or_counted) {
    constexpr std::size_t bound = 500;
    constexpr int per_thread = 20000;
    text_queue q(bound);
    std::atomic<bool> flooding{true};
    std::size_t kept = 0, counted = 0, most = 0;
    std::thread reader([&] {
        for (;;) {
            const bool last = !flooding;  // read before taking: nothing comes after a last pass
            most = std::max(most, q.size());
            while (auto item = q.take_item()) {
                if (item->dropped > 0) {
                    counted += item->dropped;
                } else {
                    ++kept;
                }
            }
            if (last) break;
            std::this_thread::yield();
        }
    });
    auto producer = [&q] {
        for (int i = 0; i < per_thread; ++i) q.put("junk datagram " + std::to_string(i));
    };
    std::thread a(producer), b(producer);
    a.join();
    b.join();
    flooding = false;
    reader.join();
    EXPECT_EQ(kept + counted, 2U * per_thread);
    // At most the bound of texts, and a notice after each of them at worst.
    EXPECT_LE(most, 2 * bound + 1);
}

TEST(udp_tcp_stat, a_time_request_holds_for_its_connect_wait_and_is_not_renewed) {
    udp_tcp_stat_table t;
    t.mark("A01", 100.0);
    t.mark("A02", 105.0);
    t.mark("A01", 115.0);  // requests of a marked ID, genuine or not, renew nothing
    t.mark("A01", 130.0);
    struct hold_case {
        double t;
        std::size_t waiting;
    };
    const hold_case cases[] = {
        {100.0, 2}, {100.0 + MARK_CONNECT_WAIT - 0.001, 2}, {100.0 + MARK_CONNECT_WAIT, 1},
        {105.0 + MARK_CONNECT_WAIT, 0}, {131.0, 0}, {100.0 + MARK_STALE, 0},
    };
    for (const auto& c : cases) {
        const mark_hold h = t.holding(c.t);
        EXPECT_EQ(h.waiting, c.waiting) << c.t;
        EXPECT_EQ(h.connected, 0U) << c.t;
        EXPECT_EQ(h.any(), c.waiting != 0) << c.t;
    }
    // Past its wait a mark stays, holding nothing, until it is dropped by the
    // time of the request that made it.
    EXPECT_EQ(t.size(), 2U);
    EXPECT_TRUE(t.contains("A01"));
    EXPECT_EQ(t.drop_older_than(100.0), 0U);
    EXPECT_EQ(t.drop_older_than(100.001), 1U);
    EXPECT_FALSE(t.contains("A01"));
    t.unmark("A02");
    t.unmark("A02");
    EXPECT_TRUE(t.empty());
}

TEST(udp_tcp_stat, a_connected_node_holds_until_unmarked_or_stale) {
    udp_tcp_stat_table t;
    EXPECT_FALSE(t.connected("A01", 100.0)) << "no mark: nothing to connect";
    EXPECT_TRUE(t.empty());

    t.mark("A01", 100.0);
    t.mark("A02", 100.0);
    EXPECT_FALSE(t.holding(150.0).any());
    // Connected after its wait ran out: holds again, from the connection on.
    EXPECT_TRUE(t.connected("A01", 150.0));
    t.mark("A01", 160.0);  // a request while connected changes nothing
    for (const double at : {150.0, 160.0, 150.0 + MARK_STALE - 0.001}) {
        const mark_hold h = t.holding(at);
        EXPECT_EQ(h.connected, 1U) << at;
        EXPECT_EQ(h.waiting, 0U) << at;
    }
    EXPECT_FALSE(t.holding(150.0 + MARK_STALE).any());
    // Dropped by the time of the connection, not of the request.
    EXPECT_EQ(t.drop_older_than(150.0), 1U);
    EXPECT_TRUE(t.contains("A01"));
    EXPECT_FALSE(t.contains("A02"));
    t.unmark("A01");
    EXPECT_TRUE(t.empty());
}

TEST(issued_nonces, a_nonce_is_live_while_held_and_lingers_after_its_last_holder) {
    issued_nonces n;
    const nonce_bytes a{1, 2, 3, 4};
    const nonce_bytes b{4, 3, 2, 1};
    EXPECT_FALSE(n.live(a, 100.0));
    n.issue(a);
    n.issue(a);  // two connections drew the same bytes
    EXPECT_TRUE(n.live(a, 1e9)) << "held: live however long";
    EXPECT_FALSE(n.live(b, 100.0));
    n.retire(a, 100.0);
    EXPECT_TRUE(n.live(a, 1e9)) << "the other connection still holds it";
    n.retire(a, 200.0);
    EXPECT_TRUE(n.live(a, 200.0 + NONCE_LINGER - 0.5));
    EXPECT_FALSE(n.live(a, 200.0 + NONCE_LINGER));
    n.retire(a, 300.0);  // retiring more often than issued changes nothing
    EXPECT_FALSE(n.live(a, 300.0));

    // Lingering entries are dropped as later retirements pass them; one
    // issued again in between stays.
    n.issue(b);
    n.retire(b, 400.0);
    n.issue(b);
    n.issue(a);
    n.retire(a, 400.0 + 2 * NONCE_LINGER);
    EXPECT_TRUE(n.live(b, 1e9));
    EXPECT_EQ(n.size(), 2U);
    n.retire(b, 500.0 + 4 * NONCE_LINGER);
    EXPECT_EQ(n.size(), 1U) << "a stopped lingering and is forgotten";
}

TEST(worker_registry, counts_live_names_until_each_removes_itself) {
    worker_registry r;
    r.add("TCP-000000");
    r.add("TCP-000001");
    EXPECT_TRUE(r.alive("TCP-000000"));
    EXPECT_EQ(r.count(), 2U);
    r.remove("TCP-000000");
    EXPECT_FALSE(r.alive("TCP-000000"));
    EXPECT_TRUE(r.alive("TCP-000001"));
    EXPECT_EQ(r.count(), 1U);
}

TEST(worker_registry, a_successor_waits_until_the_last_worker_of_the_name_is_gone) {
    worker_registry r;
    r.wait_gone("TCP-000007");  // none alive: returns at once
    r.add("TCP-000007");
    r.add("TCP-000007");  // the counter wrapped round: two of one name
    std::atomic<int> removed{0};
    std::atomic<bool> done{false};
    std::thread successor([&] {
        r.wait_gone("TCP-000007");
        EXPECT_EQ(removed.load(), 2) << "returned while a worker of the name was alive";
        done = true;
    });
    for (int i = 0; i < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_FALSE(done);
        ++removed;
        r.remove("TCP-000007");
    }
    successor.join();
    EXPECT_TRUE(done);
}

TEST(worker_registry, a_successor_waits_no_longer_than_the_deadline_of_the_worker_before_it) {
    using clock = worker_registry::clock;
    worker_registry r;
    const auto start = clock::now();
    r.add("TCP-000003", start + std::chrono::milliseconds(150));
    r.wait_gone("TCP-000003");
    EXPECT_GE(clock::now() - start, std::chrono::milliseconds(150)) << "returned before the deadline";
    EXPECT_TRUE(r.alive("TCP-000003")) << "the late worker is still alive; only the wait is over";
    r.remove("TCP-000003");

    // One name twice (the counter wrapped): the later deadline counts.
    r.add("TCP-000004", start);
    r.add("TCP-000004");
    std::atomic<bool> done{false};
    std::thread successor([&] {
        r.wait_gone("TCP-000004");
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done) << "a worker of the name without a deadline is alive";
    // Shutdown releases every wait, the ones to come included.
    r.release_waits();
    successor.join();
    r.add("TCP-000005");
    r.wait_gone("TCP-000005");
    EXPECT_TRUE(done);
}

class shared_config : public testing::station_test {
protected:
    station stn{fs_};
};

TEST_F(shared_config, a_reload_leaves_the_old_object_alive_for_its_last_user) {
    make_station("t1,A01\n", {"A01"});
    stn.set_cnf(std::make_shared<const key_tag_sched>(stn.fs, stn.tx, root_, [](std::string_view) {}, [](std::string_view) {}));
    auto held = stn.cnf();  // a worker in the middle of a call
    stn.set_cnf(std::make_shared<const key_tag_sched>(stn.fs, stn.tx, root_, [](std::string_view) {}, [](std::string_view) {}));
    EXPECT_NE(held, stn.cnf());
    EXPECT_EQ(held->get_tag("A01"), "t1");  // still usable
    stn.set_cnf(nullptr);
}

TEST_F(shared_config, control_files_are_consumed_once) {
    const fs::path f = dir_ / "reload";
    EXPECT_FALSE(chk_ctrlfile(fs_, f));
    write(f, "");
    EXPECT_TRUE(chk_ctrlfile(fs_, f));
    EXPECT_FALSE(fs::exists(f));
    EXPECT_FALSE(chk_ctrlfile(fs_, f));
}

TEST_F(shared_config, a_control_file_is_removed_through_the_environment_and_tried_ten_times) {
    const fs::path f = dir_ / "reload";
    write(f, "");
    fs_.add(test::fault_rule{test::file_op::remove, "reload", EIO, 0, 2});
    EXPECT_TRUE(chk_ctrlfile(fs_, f));  // the third removal went through
    EXPECT_FALSE(fs::exists(f));

    write(f, "");
    fs_.add(test::fault_rule{test::file_op::remove, "reload", EIO});
    EXPECT_FALSE(chk_ctrlfile(fs_, f));
    EXPECT_TRUE(fs::exists(f));
    EXPECT_EQ(fs_.injected(), 12);
    fs_.heal();
}

TEST_F(shared_config, a_control_file_that_cannot_be_removed_counts_as_absent) {
    const fs::path sub = dir_ / "locked";
    write(sub / "reboot", "");
    testing::open_tree(dir_);
    fs::permissions(sub, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    const int rc = testing::run_unprivileged([&] {
        if (chk_ctrlfile(fs_, sub / "reboot")) return 1;
        if (!fs::exists(sub / "reboot")) return 2;
        return 0;
    });
    if (rc == -1) GTEST_SKIP() << "cannot drop privileges here";
    EXPECT_EQ(rc, 0);
}

}  // namespace
}  // namespace tsn
