// Data-file text of one measurement block: 39 summary lines, then (full form)
// one line per sample with the scaled acceleration, the three-stage high-pass
// acceleration and the integrated velocity, each with its three-axis magnitude.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>

#include "common/num_format.h"
#include "measure/saver.h"
#include "measure/sigfilt_binding.h"

namespace tsn {
namespace detail {

struct header_line {
    const char* key;
    std::size_t index;
    int decimals;
};

// Lines 5 to 38 of the header: one summary value each.
constexpr header_line HEADER_VALUES[] = {
    {"Vdd3V3", sv::Vdd3V3, 3},      {"RAccAveX", sv::AccAveX, 6},   {"RAccAveY", sv::AccAveY, 6},
    {"RAccAveZ", sv::AccAveZ, 6},   {"RAccPkXP", sv::AccRPkXP, 0},  {"RAccPkXN", sv::AccRPkXN, 0},
    {"RAccPkYP", sv::AccRPkYP, 0},  {"RAccPkYN", sv::AccRPkYN, 0},  {"RAccPkZP", sv::AccRPkZP, 0},
    {"RAccPkZN", sv::AccRPkZN, 0},  {"HAccPkXP", sv::AccPkXP, 6},   {"HAccPkXN", sv::AccPkXN, 6},
    {"HAccPkYP", sv::AccPkYP, 6},   {"HAccPkYN", sv::AccPkYN, 6},   {"HAccPkZP", sv::AccPkZP, 6},
    {"HAccPkZN", sv::AccPkZN, 6},   {"HAccPk3D", sv::AccPkT, 6},    {"HAccRmsX", sv::AccRmsX, 6},
    {"HAccRmsY", sv::AccRmsY, 6},   {"HAccRmsZ", sv::AccRmsZ, 6},   {"HAccRms3D", sv::AccRmsT, 6},
    {"VelPkXP", sv::VelPkXP, 6},    {"VelPkXN", sv::VelPkXN, 6},    {"VelPkYP", sv::VelPkYP, 6},
    {"VelPkYN", sv::VelPkYN, 6},    {"VelPkZP", sv::VelPkZP, 6},    {"VelPkZN", sv::VelPkZN, 6},
    {"VelPk3D", sv::VelPkT, 6},     {"VelRmsX", sv::VelRmsX, 6},    {"VelRmsY", sv::VelRmsY, 6},
    {"VelRmsZ", sv::VelRmsZ, 6},    {"VelRms3D", sv::VelRmsT, 6},   {"AP_RSSI", sv::AP_RSSI, 1},
    {"Dev_Tmp", sv::Dev_Tmp, 1},
};

void append_line(std::string& s, const char* key, double v, int decimals) {
    s += key;
    s += ',';
    append_fixed(s, v, decimals);
    s += '\n';
}

std::string header_text(const saver& sv_) {
    const auto& d = sv_.dbldata;
    std::string s;
    s.reserve(1536);
    s += "FileName,";
    s += sv_.FileName;
    s += '\n';
    append_line(s, "ODR", d[sv::ODR], 0);
    s += "N_Samples,";
    s += std::to_string(sv_.bdata.size());
    s += '\n';
    append_line(s, "Act_ms", 0.001 * d[sv::ACT_STIME], 3);
    for (const auto& h : HEADER_VALUES) append_line(s, h.key, d[h.index], h.decimals);
    s += "END_Summary,0\n";
    return s;
}

// Upper bound of the "%.6f" text length of any value in v, so the whole text
// can be reserved once (growing a multi-megabyte string doubles its memory).
std::size_t max_text_length(const std::vector<double>& v) {
    double largest = 0.0;
    for (const double x : v) {
        if (std::isfinite(x) && std::fabs(x) > largest) largest = std::fabs(x);
    }
    if (largest >= 1e15) return FIXED_TEXT_MAX;
    std::size_t digits = 1;
    for (double bound = 10.0; largest + 1.0 >= bound; bound *= 10.0) ++digits;
    return 1 + digits + 1 + 6;  // sign, integer digits, point, decimals ("-inf"/"nan" are shorter)
}

std::vector<double> iir(const std::vector<double>& counts, double a, double b, double ini0,
                        double ini1, double ini2, double k) {
    auto h = HPF(counts, a, b, ini0);
    h = HPF(std::move(h), a, b, ini1);
    h = HPF(std::move(h), a, b, ini2);
    for (double& v : h) v *= k;
    return h;
}

std::vector<double> velocity(const std::vector<double>& acc, double step_ms, double leak,
                             double ini) {
    return EEMA(acc, step_ms, leak, ini);
}

}  // namespace detail

csv_result saver::main(bool summary, const std::atomic<bool>* stop) const {
    using namespace detail;
    std::string text = header_text(*this);
    if (summary) return {ID, FileName, std::move(text)};

    const auto& d = dbldata;
    if (d[sv::ODR] == 0.0) {
        throw conversion_error("measurement block of node '" + ID +
                               "' has ODR 0: the velocity time step 1000/ODR is undefined");
    }
    const double k = std::bit_cast<double>(ACC_SCALE_BITS);
    const double a = d[sv::IIR_K1];
    const double b = d[sv::IIR_K2];
    const double step_ms = 1000.0 / d[sv::ODR];

    const std::size_t n = bdata.size();
    std::vector<double> rx(n), ry(n), rz(n);  // counts first, scaled in place below
    for (std::size_t i = 0; i < n; ++i) {
        const axis_counts c = parse(bdata[i]);
        rx[i] = c.x;
        ry[i] = c.y;
        rz[i] = c.z;
    }
    const auto hx = iir(rx, a, b, d[sv::IIRiniX0], d[sv::IIRiniX1], d[sv::IIRiniX2], k);
    const auto hy = iir(ry, a, b, d[sv::IIRiniY0], d[sv::IIRiniY1], d[sv::IIRiniY2], k);
    const auto hz = iir(rz, a, b, d[sv::IIRiniZ0], d[sv::IIRiniZ1], d[sv::IIRiniZ2], k);
    const auto vx = velocity(hx, step_ms, b, k * d[sv::IIRiniXV]);
    const auto vy = velocity(hy, step_ms, b, k * d[sv::IIRiniYV]);
    const auto vz = velocity(hz, step_ms, b, k * d[sv::IIRiniZV]);
    for (std::size_t i = 0; i < n; ++i) {
        rx[i] *= k;
        ry[i] *= k;
        rz[i] *= k;
    }

    // Reserve the whole text once: growing a multi-megabyte string would hold
    // two copies at a time. A magnitude is at most twice its largest
    // component, so its text needs at most one digit more than that one's.
    const std::size_t lh[3] = {max_text_length(hx), max_text_length(hy), max_text_length(hz)};
    const std::size_t lv[3] = {max_text_length(vx), max_text_length(vy), max_text_length(vz)};
    const std::size_t line_max = max_text_length(rx) + max_text_length(ry) + max_text_length(rz) +
                                 lh[0] + lh[1] + lh[2] + std::max({lh[0], lh[1], lh[2]}) + 1 +
                                 lv[0] + lv[1] + lv[2] + std::max({lv[0], lv[1], lv[2]}) + 1 +
                                 11;  // ten commas and the line feed
    const std::size_t header_len = text.size();
    text.resize(header_len + n * line_max);

    char* p = text.data() + header_len;
    bool complete = true;
    for (std::size_t i = 0; i < n; ++i) {
        if (stop != nullptr && stop->load(std::memory_order_relaxed)) {
            complete = false;
            break;
        }
        const double h3 = std::sqrt(hx[i] * hx[i] + hy[i] * hy[i] + hz[i] * hz[i]);
        const double v3 = std::sqrt(vx[i] * vx[i] + vy[i] * vy[i] + vz[i] * vz[i]);
        const double cols[11] = {rx[i], ry[i], rz[i], hx[i], hy[i], hz[i], h3,
                                 vx[i], vy[i], vz[i], v3};
        for (const double c : cols) {
            p = format_fixed(p, c, 6);
            *p++ = ',';
        }
        p[-1] = '\n';
    }
    text.resize(static_cast<std::size_t>(p - text.data()));
    return {ID, FileName, std::move(text), complete};
}

}  // namespace tsn
