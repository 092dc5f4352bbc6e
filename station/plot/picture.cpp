#include "plot/picture.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "plot/colour_map.h"
#include "plot/png_image.h"

namespace tsn::plot {
namespace {

// The extremes of the finite values that a picture of the time window
// shows: the samples in the window, and the one on either side of it, whose
// lines enter the picture. No window: every sample.
void widen_to_window(const csv_traces& f, const std::optional<value_range>& window, double& lo, double& hi) {
    std::size_t first = 0;
    std::size_t end = f.samples;
    if (window) {
        const double from = std::floor(window->lo * f.odr) - 1.0;
        const double to = std::ceil(window->hi * f.odr) + 2.0;
        first = from <= 0.0 ? 0 : static_cast<std::size_t>(std::min(from, static_cast<double>(f.samples)));
        end = to <= 0.0 ? 0 : static_cast<std::size_t>(std::min(to, static_cast<double>(f.samples)));
    }
    for (const auto& column : f.columns) {
        for (std::size_t i = first; i < end; ++i) {
            const float v = column[i];
            if (std::isfinite(v)) {
                lo = std::min(lo, static_cast<double>(v));
                hi = std::max(hi, static_cast<double>(v));
            }
        }
    }
}

// The wanted columns of the newest `most` of files (given oldest first)
// that read as full CSV files, oldest first.
std::vector<csv_traces> read_newest(file_env& env, const std::vector<std::filesystem::path>& files,
                                    const std::vector<std::size_t>& wanted, std::size_t most) {
    std::vector<csv_traces> traces;
    std::string buffer;
    for (auto it = files.rbegin(); it != files.rend() && traces.size() < most; ++it) {
        try {
            traces.push_back(read_full_csv(env, *it, wanted, buffer));
        } catch (const input_error&) {
            // Not a full CSV file (a summary CSV file, one cut short, one
            // removed since it was listed): left out of the picture.
        }
    }
    std::reverse(traces.begin(), traces.end());  // oldest first, as tsn_plot draws them
    return traces;
}

// The panel of traces: axes from their data, every trace drawn, the PNG;
// no picture without a trace.
panel panel_of(const std::vector<csv_traces>& traces, std::uint32_t width, std::uint32_t height) {
    panel out;
    out.files = traces.size();
    if (traces.empty()) return out;
    out.axes = axes_of(traces, std::nullopt, std::nullopt);
    out.png = picture_png(draw_traces(traces, width, height, out.axes));
    return out;
}

}  // namespace

picture_axes axes_of(const std::vector<csv_traces>& files, const std::optional<value_range>& values,
                     const std::optional<value_range>& window) {
    double duration = 0.0;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (const auto& f : files) {
        duration = std::max(duration, static_cast<double>(f.samples - 1) / f.odr);
        if (!values) widen_to_window(f, window, lo, hi);
    }
    return {window ? *window : value_range{0.0, duration > 0.0 ? duration : 1.0},
            values ? *values : auto_range(lo, hi)};
}

density_image draw_traces(const std::vector<csv_traces>& files, std::uint32_t width, std::uint32_t height,
                          const picture_axes& axes) {
    density_image image(width, height, axes.x, axes.y);
    for (const auto& f : files) {
        for (const auto& column : f.columns) image.add_trace(column.data(), column.size(), f.odr);
    }
    return image;
}

std::string picture_png(const density_image& image) {
    return encode_palette_png(palette_indices(image.counts(), image.max_count()), image.width(), image.height());
}

std::optional<std::size_t> panel_column(char axis) {
    switch (axis) {
        case 'x': case 'X': return column_index("HAccX");
        case 'y': case 'Y': return column_index("HAccY");
        case 'z': case 'Z': return column_index("HAccZ");
        default: return std::nullopt;
    }
}

panel density_panel(file_env& env, const std::vector<std::filesystem::path>& files, char axis, std::uint32_t width,
                    std::uint32_t height, std::size_t most) {
    const std::optional<std::size_t> column = panel_column(axis);
    if (!column) throw std::invalid_argument(std::string("no panel for axis '") + axis + "'");
    return panel_of(read_newest(env, files, {*column}, most), width, height);
}

std::array<panel, 3> density_panels(file_env& env, const std::vector<std::filesystem::path>& files,
                                    std::uint32_t width, std::uint32_t height, std::size_t most) {
    constexpr char AXES[3] = {'x', 'y', 'z'};
    std::vector<std::size_t> wanted;
    for (const char a : AXES) wanted.push_back(*panel_column(a));
    std::vector<csv_traces> all = read_newest(env, files, wanted, most);
    std::array<panel, 3> out;
    for (std::size_t a = 0; a < 3; ++a) {
        // Each file with the one column of this axis.
        std::vector<csv_traces> one;
        for (csv_traces& f : all) {
            csv_traces t{f.ident, f.tag, f.file_name, f.odr, f.samples, {}};
            t.columns.push_back(std::move(f.columns[a]));
            one.push_back(std::move(t));
        }
        out[a] = panel_of(one, width, height);
    }
    return out;
}

}  // namespace tsn::plot
