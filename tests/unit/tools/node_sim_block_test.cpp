// The simulated node's recording: its summary values are those of the
// samples it carries, as the station's own full-CSV conversion computes them
// from the block's coefficients and initial states; the converted columns lie
// in the ranges of a running machine; and a fleet's story over simulated
// time runs its trends (battery, vibration, temperature, signal, a node gone
// silent), the same for the same seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "measure/saver.h"
#include "proto/measure_block.h"
#include "story.h"
#include "synthetic_block.h"
#include "visit.h"

namespace {

using namespace tsn;
using namespace tsn::sim;

// The eleven sample columns of a full CSV: RX RY RZ HX HY HZ H3 VX VY VZ V3.
struct csv_columns {
    std::vector<double> col[11];
};

// The station's full-CSV text of a block, its sample lines read back.
csv_columns converted(const measure_block& b) {
    saver s;
    s.set_identity("SIM0001", 1766188800.0);
    s.set_data(pack_block(b));
    const std::string text = s.main().text;
    csv_columns c;
    std::size_t pos = text.find("END_Summary,0\n");
    EXPECT_NE(pos, std::string::npos);
    pos += 14;
    const char* p = text.c_str() + pos;
    while (*p != '\0') {
        for (auto& col : c.col) {
            char* end = nullptr;
            col.push_back(std::strtod(p, &end));
            p = end + 1;  // past the comma or the line feed
        }
    }
    return c;
}

struct stats {
    double mean, rms, lo, hi;
};

stats of(const std::vector<double>& v, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    to = std::min(to, v.size());
    double sum = 0.0, sq = 0.0, lo = v[from], hi = v[from];
    for (std::size_t i = from; i < to; ++i) {
        sum += v[i];
        sq += v[i] * v[i];
        lo = std::min(lo, v[i]);
        hi = std::max(hi, v[i]);
    }
    const double n = static_cast<double>(to - from);
    return {sum / n, std::sqrt(sq / n), lo, hi};
}

// A value computed from the CSV text's six decimals.
void expect_near_text(double summary, double from_csv, const char* name) {
    EXPECT_NEAR(summary, from_csv, 2e-6 + 1e-6 * std::fabs(from_csv)) << name;
}

struct block_case {
    const char* what;
    std::uint32_t seed;
    bool worn;  // a machine of four times the sound vibration
};

const block_case CASES[] = {
    {"seed 1", 1, false},      {"seed 7", 7, false},           {"seed 4294967295", 4294967295U, false},
    {"worn, seed 3", 3, true}, {"worn, seed 1000003", 1000003, true},
};

measure_block block_of(const block_case& c) {
    if (!c.worn) return synthetic_block(c.seed);
    machine_condition m;
    m.vibration = 4.0;
    return synthetic_block(c.seed, m);
}

TEST(NodeSimBlock, SummaryValuesAreThoseOfTheSamplesAsTheStationConvertsThem) {
    for (const auto& bc : CASES) {
        SCOPED_TRACE(bc.what);
        const measure_block b = block_of(bc);
        const auto& s = b.summary;
        const csv_columns c = converted(b);
        ASSERT_EQ(c.col[0].size(), SAMPLE_COUNT);
        const char* axis_names[3] = {"X", "Y", "Z"};
        for (std::size_t a = 0; a < 3; ++a) {
            SCOPED_TRACE(axis_names[a]);
            const stats raw = of(c.col[a]), h = of(c.col[3 + a]), v = of(c.col[7 + a]);
            expect_near_text(s[sv::AccAveX + a], raw.mean, "AccAve");
            expect_near_text(s[sv::AccPkXP + 2 * a], h.hi, "AccPkP");
            expect_near_text(s[sv::AccPkXN + 2 * a], h.lo, "AccPkN");
            expect_near_text(s[sv::AccRmsX + a], h.rms, "AccRms");
            expect_near_text(s[sv::VelPkXP + 2 * a], v.hi, "VelPkP");
            expect_near_text(s[sv::VelPkXN + 2 * a], v.lo, "VelPkN");
            expect_near_text(s[sv::VelRmsX + a], v.rms, "VelRms");
            // Unfiltered peaks in counts, from the sample words themselves.
            int lo = 4096, hi = -4096;
            for (const auto w : b.words) {
                const axis_counts n = parse(w);
                const int x = a == 0 ? n.x : a == 1 ? n.y : n.z;
                lo = std::min(lo, x);
                hi = std::max(hi, x);
            }
            EXPECT_EQ(s[sv::AccRPkXP + 2 * a], hi);
            EXPECT_EQ(s[sv::AccRPkXN + 2 * a], lo);
            EXPECT_GT(s[sv::AccRmsX + a], 0.0);
            EXPECT_GT(s[sv::VelRmsX + a], 0.0);
            EXPECT_LT(s[sv::AccPkXN + 2 * a], 0.0);
            EXPECT_GT(s[sv::AccPkXP + 2 * a], 0.0);
        }
        const stats h3 = of(c.col[6]), v3 = of(c.col[10]);
        expect_near_text(s[sv::AccPkT], h3.hi, "AccPkT");
        expect_near_text(s[sv::AccRmsT], h3.rms, "AccRmsT");
        expect_near_text(s[sv::VelPkT], v3.hi, "VelPkT");
        expect_near_text(s[sv::VelRmsT], v3.rms, "VelRmsT");
        std::vector<double> r3(SAMPLE_COUNT);
        for (std::size_t i = 0; i < SAMPLE_COUNT; ++i) {
            r3[i] = std::sqrt(c.col[0][i] * c.col[0][i] + c.col[1][i] * c.col[1][i] + c.col[2][i] * c.col[2][i]);
        }
        expect_near_text(s[sv::AccAveT], of(r3).mean, "AccAveT");
    }
}

TEST(NodeSimBlock, ConvertedColumnsAreThoseOfARunningMachine) {
    for (const auto& bc : CASES) {
        SCOPED_TRACE(bc.what);
        const measure_block b = block_of(bc);
        const auto& s = b.summary;
        EXPECT_EQ(s[sv::ODR], 3200.0);
        EXPECT_EQ(s[sv::IIR_K1] + s[sv::IIR_K2], 1.0) << "the high-pass stages' average has gain 1";
        const csv_columns c = converted(b);
        // Gravity on Z, a little tilt on X and Y, m/s^2.
        EXPECT_NEAR(of(c.col[2]).mean, 9.8, 0.1);
        EXPECT_LT(std::fabs(of(c.col[0]).mean), 0.15);
        EXPECT_LT(std::fabs(of(c.col[1]).mean), 0.15);
        for (std::size_t a = 0; a < 3; ++a) {
            const stats h = of(c.col[3 + a]), v = of(c.col[7 + a]);
            EXPECT_LT(std::fabs(h.mean), 0.01) << "the high-pass removes gravity, axis " << a;
            EXPECT_LT(std::max(h.hi, -h.lo), 20.0) << "m/s^2, axis " << a;
            EXPECT_LT(std::max(v.hi, -v.lo), 40.0) << "mm/s, axis " << a;
            EXPECT_LT(std::fabs(v.mean), 0.5) << "mm/s, axis " << a;
            // Settled from the first sample: the start is no louder than the rest.
            const double start = of(c.col[7 + a], 0, 256).rms, rest = of(c.col[7 + a], 256).rms;
            EXPECT_NEAR(start / rest, 1.0, 0.12) << "axis " << a;
        }
        // Velocity RMS across (mm/s): a sound machine is in the good zone, a
        // worn one of four times its vibration well above it.
        const double vrms = of(c.col[10]).rms;
        if (bc.worn) {
            EXPECT_GT(vrms, 6.0);
            EXPECT_LT(vrms, 15.0);
        } else {
            EXPECT_GT(vrms, 1.2);
            EXPECT_LT(vrms, 3.5);
        }
    }
}

TEST(NodeSimBlock, TheSameSeedAndConditionGiveTheSameBlock) {
    machine_condition m;
    m.vbat = 2.61;
    m.dev_tmp = 30.5;
    m.ap_rssi = -77.0;
    const auto a = synthetic_block(11, m), again = synthetic_block(11, m), other = synthetic_block(12, m);
    EXPECT_TRUE(pack_block(a) == pack_block(again));
    EXPECT_FALSE(pack_block(a) == pack_block(other));
    EXPECT_EQ(a.summary[sv::Vdd3V3], 2.61);
    EXPECT_EQ(a.summary[sv::Dev_Tmp], 30.5);
    EXPECT_EQ(a.summary[sv::AP_RSSI], -77.0);
    // The seed alone draws a sound machine and plausible node readings.
    for (const std::uint32_t seed : {1U, 2U, 3U, 99U}) {
        const auto& s = synthetic_block(seed).summary;
        EXPECT_GE(s[sv::Vdd3V3], 3.1);
        EXPECT_LE(s[sv::Vdd3V3], 3.3);
        EXPECT_GE(s[sv::Dev_Tmp], 21.5);
        EXPECT_LE(s[sv::Dev_Tmp], 26.5);
        EXPECT_LE(s[sv::AP_RSSI], -40.0);
        EXPECT_GE(s[sv::AP_RSSI], -70.0);
    }
}

// ---- the story ------------------------------------------------------------------------

constexpr double END = 1766188800.0;  // 2025-12-20 00:00 UTC, a slot

story_setup a_day(std::uint32_t seed = 5, int nodes = 5) {
    return {seed, nodes, 48, 1800.0, END};  // a day of 30-minute rounds
}

TEST(NodeSimStory, OneBatteryRunsLowTheOthersDischargeSlowly) {
    const story_setup s = a_day();
    for (int n = 0; n < s.nodes; ++n) {
        SCOPED_TRACE(n);
        double prev = story_at(s, n, 0).machine.vbat;
        for (int r = 1; r < s.rounds; ++r) {
            const double v = story_at(s, n, r).machine.vbat;
            EXPECT_LE(v, prev) << "round " << r;
            prev = v;
        }
        const double first = story_at(s, n, 0).machine.vbat, last = story_at(s, n, s.rounds - 1).machine.vbat;
        if (n == 1) {
            EXPECT_GE(first, 2.7);
            EXPECT_LT(last, 2.55) << "below the default low-battery threshold at the end";
            EXPECT_GE(story_at(s, n, s.rounds / 2).machine.vbat, 2.55) << "and not from the start";
        } else {
            EXPECT_GT(first, 3.0);
            EXPECT_LT(first - last, 0.05);
            EXPECT_GT(first - last, 0.005);
        }
    }
}

TEST(NodeSimStory, OneMachineWearsAndItsVelocityGrows) {
    const story_setup s = a_day();
    auto vel_rms = [&](int node, int round) {
        return synthetic_block(100 + static_cast<std::uint32_t>(round), story_at(s, node, round).machine)
            .summary[sv::VelRmsT];
    };
    const double start = vel_rms(0, 0), middle = vel_rms(0, 24), end = vel_rms(0, 47);
    EXPECT_LT(start, middle);
    EXPECT_LT(middle, end);
    EXPECT_GT(end / start, 3.0);
    // A sound machine stays as it is.
    EXPECT_NEAR(vel_rms(2, 47) / vel_rms(2, 0), 1.0, 0.15);
}

TEST(NodeSimStory, TemperatureFollowsTheDaySignalWanders) {
    const story_setup s = a_day();
    for (int n = 1; n < s.nodes; ++n) {
        SCOPED_TRACE(n);
        double lo = 1e9, hi = -1e9, warmest_hour = 0.0, rssi_lo = 0.0, rssi_hi = -200.0;
        for (int r = 0; r < s.rounds; ++r) {
            const story_visit v = story_at(s, n, r);
            if (v.machine.dev_tmp > hi) {
                hi = v.machine.dev_tmp;
                warmest_hour = std::fmod(v.sample_time, 86400.0) / 3600.0;
            }
            lo = std::min(lo, v.machine.dev_tmp);
            rssi_lo = std::min(rssi_lo, v.machine.ap_rssi);
            rssi_hi = std::max(rssi_hi, v.machine.ap_rssi);
        }
        EXPECT_GT(hi - lo, 8.0);
        EXPECT_LT(hi - lo, 12.0);
        EXPECT_NEAR(warmest_hour, 15.0, 1.0);
        EXPECT_GT(rssi_hi - rssi_lo, 2.0) << "the signal wanders";
        EXPECT_GE(rssi_lo, -95.0);
        EXPECT_LE(rssi_hi, -30.0);
    }
}

TEST(NodeSimStory, TheLastNodeGoesSilentTheRoundsKeepTheirSlots) {
    struct silent_case {
        int nodes, rounds, first_silent;  // -1: never
    };
    const silent_case cases[] = {{5, 48, 29}, {3, 10, 6}, {2, 10, -1}, {4, 1, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.nodes) + " nodes, " + std::to_string(c.rounds) + " rounds");
        const story_setup s{9, c.nodes, c.rounds, 1800.0, END};
        for (int n = 0; n < c.nodes; ++n) {
            for (int r = 0; r < c.rounds; ++r) {
                const story_visit v = story_at(s, n, r);
                const bool want = n == c.nodes - 1 && c.first_silent >= 0 && r >= c.first_silent;
                EXPECT_EQ(v.silent, want) << "node " << n << " round " << r;
                // A few seconds after its slot, the last round at the end.
                const double slot = END - (c.rounds - 1 - r) * 1800.0;
                EXPECT_GT(v.sample_time, slot);
                EXPECT_LT(v.sample_time, slot + 10.0);
                EXPECT_NEAR(v.programmed_s / v.actual_s, v.clck_adj, 1e-12);
                EXPECT_NEAR(v.clck_adj, 1.0, 0.005);
            }
        }
    }
    EXPECT_EQ(story_end(END + 1799.0, 1800.0), END);
    EXPECT_EQ(story_end(END, 3600.0), END);
    // A long step still ends at the last half hour: the nodes are not overdue.
    EXPECT_EQ(story_end(END + 1800.0 + 5.0, 86400.0), END + 1800.0);
    EXPECT_EQ(story_end(END + 59.0, 60.0), END);
}

TEST(NodeSimStory, TheSameSeedTellsTheSameStory) {
    auto summary_of = [](const story_setup& s) {
        std::vector<double> v;
        for (int n = 0; n < s.nodes; ++n) {
            for (int r = 0; r < s.rounds; r += 7) {
                const story_visit x = story_at(s, n, r);
                v.insert(v.end(), {x.machine.vbat, x.machine.dev_tmp, x.machine.ap_rssi, x.machine.speed_hz,
                                   x.sample_time, x.clck_adj});
            }
        }
        return v;
    };
    EXPECT_EQ(summary_of(a_day(5)), summary_of(a_day(5)));
    EXPECT_NE(summary_of(a_day(5)), summary_of(a_day(6)));
}

TEST(NodeSimStory, AVisitOfTheStorySendsItsMachineAndItsTimes) {
    const story_setup s = a_day();
    const story_visit v = story_at(s, 1, 40);
    visit_options opt;
    opt.seed = 77;
    visit_options o = story_options(opt, v);
    const prepared_block b = prepare_block(o);
    EXPECT_EQ(b.summary[sv::Vdd3V3], v.machine.vbat);
    EXPECT_EQ(b.summary[sv::Dev_Tmp], v.machine.dev_tmp);
    EXPECT_TRUE(b.bytes == pack_block(synthetic_block(77, v.machine)));
    EXPECT_EQ(o.record.sample_time, v.sample_time);
    EXPECT_EQ(o.record.programmed_s, v.programmed_s);
    // What the command line gives wins over the story.
    opt.record.programmed_s = 600.0;
    opt.vbat = 2.2;
    o = story_options(opt, v);
    EXPECT_EQ(o.record.programmed_s, 600.0);
    EXPECT_EQ(prepare_block(o).summary[sv::Vdd3V3], 2.2);
}

}  // namespace
