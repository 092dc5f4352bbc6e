/*
 * Builds data file text from a saver: labelled summary lines, then, unless only the summary is
 * wanted, a row of eleven numbers per sample. Each axis is parsed to counts, passed through hpf
 * three times, scaled, and run through eema to give velocity. Coefficients and starting states
 * come from the same dbldata array as the summary values, so both parts depend on its index
 * layout.
 */
#include "csv_reference.h"

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tsn::testing {
namespace {

// Data files write every NaN as "nan"; the C library writes "-nan" for a NaN
// whose sign bit is set.
void append_printed(std::string& out, const char* text) {
    if (std::strstr(text, "-nan") == nullptr) {
        out += text;
        return;
    }
    for (const char* p = text; *p != '\0'; ++p) {
        // Drops only a minus directly before an n, so "-1.5,-nan" becomes "-1.5,nan".
        if (p[0] == '-' && p[1] == 'n') continue;
        out += *p;
    }
}

void line(std::string& out, const char* fmt, double v) {
    char buf[512];
    std::snprintf(buf, sizeof buf, fmt, v);
    append_printed(out, buf);
}

// Subtracts the running state as it stood before this sample, then updates it. With a = 0.25, b =
// 0.75 and s = 0, inputs 4, 4 give 4, 3.
std::vector<double> hpf(std::vector<double> x, double a, double b, double s) {
    for (double& v : x) {
        const double in = v;
        v = in - s;
        s = a * in + b * s;
    }
    return x;
}

// Unlike hpf, this outputs the state after its update: the same inputs and coefficients give 1,
// 1.75.
std::vector<double> eema(std::vector<double> x, double a, double b, double s) {
    for (double& v : x) {
        s = a * v + b * s;
        v = s;
    }
    return x;
}

}  // namespace

std::string reference_csv(const saver& s, bool summary) {
    const auto& d = s.dbldata;
    std::string out = "FileName," + s.FileName + "\n";
    line(out, "ODR,%.0f\n", d[41]);
    out += "N_Samples," + std::to_string(s.bdata.size()) + "\n";
    line(out, "Act_ms,%.3f\n", 0.001 * d[42]);
    line(out, "Vdd3V3,%.3f\n", d[0]);
    const char* ave[] = {"RAccAveX,%.6f\n", "RAccAveY,%.6f\n", "RAccAveZ,%.6f\n"};
    for (int i = 0; i < 3; ++i) line(out, ave[i], d[static_cast<std::size_t>(1 + i)]);
    const char* rpk[] = {"RAccPkXP,%.0f\n", "RAccPkXN,%.0f\n", "RAccPkYP,%.0f\n",
                         "RAccPkYN,%.0f\n", "RAccPkZP,%.0f\n", "RAccPkZN,%.0f\n"};
    for (int i = 0; i < 6; ++i) line(out, rpk[i], d[static_cast<std::size_t>(43 + i)]);
    const char* rest[] = {"HAccPkXP",  "HAccPkXN", "HAccPkYP", "HAccPkYN", "HAccPkZP", "HAccPkZN",
                          "HAccPk3D",  "HAccRmsX", "HAccRmsY", "HAccRmsZ", "HAccRms3D", "VelPkXP",
                          "VelPkXN",   "VelPkYP",  "VelPkYN",  "VelPkZP",  "VelPkZN",  "VelPk3D",
                          "VelRmsX",   "VelRmsY",  "VelRmsZ",  "VelRms3D"};
    // Names pair with slots by position: VelPkXP at i = 11 reads d[16].
    for (int i = 0; i < 22; ++i) {
        out += rest[i];
        line(out, ",%.6f\n", d[static_cast<std::size_t>(5 + i)]);
    }
    line(out, "AP_RSSI,%.1f\n", d[49]);
    line(out, "Dev_Tmp,%.1f\n", d[50]);
    out += "END_Summary,0\n";
    if (summary) return out;

    const double k = 9.8 * 0.004;
    const std::size_t n = s.bdata.size();
    std::vector<double> cx(n), cy(n), cz(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = parse(s.bdata[i]);
        cx[i] = c.x;
        cy[i] = c.y;
        cz[i] = c.z;
    }
    // The innermost call runs first, so the stages start from d[ini], d[ini + 1] and d[ini + 2].
    // Those states are in counts, so scaling by k waits until the last stage is done.
    auto high = [&](const std::vector<double>& c, std::size_t ini) {
        auto h = hpf(hpf(hpf(c, d[27], d[28], d[ini]), d[27], d[28], d[ini + 1]), d[27], d[28],
                     d[ini + 2]);
        for (double& v : h) v *= k;
        return h;
    };
    const auto hx = high(cx, 29), hy = high(cy, 33), hz = high(cz, 37);
    // A rate of 3200 gives 0.3125. As eema's input weight it makes the result a leaky running sum;
    // the starting states take the factor k because hx, hy and hz are already scaled.
    const double step = 1000.0 / d[41];
    const auto vx = eema(hx, step, d[28], k * d[32]);
    const auto vy = eema(hy, step, d[28], k * d[36]);
    const auto vz = eema(hz, step, d[28], k * d[40]);
    char buf[4096];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f\n",
                      k * cx[i], k * cy[i], k * cz[i], hx[i], hy[i], hz[i],
                      std::sqrt(hx[i] * hx[i] + hy[i] * hy[i] + hz[i] * hz[i]), vx[i], vy[i],
                      vz[i], std::sqrt(vx[i] * vx[i] + vy[i] * vy[i] + vz[i] * vz[i]));
        append_printed(out, buf);
    }
    return out;
}

}  // namespace tsn::testing
