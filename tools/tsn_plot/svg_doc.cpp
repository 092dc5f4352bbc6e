#include "svg_doc.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "colour_map.h"
#include "png_image.h"

namespace tsn::plot {
namespace {

// Room around the raster: title above, tick labels left and below, the
// colour bar and its labels right.
constexpr double LEFT = 80.0;
constexpr double RIGHT = 120.0;
constexpr double TOP = 56.0;
constexpr double BOTTOM = 52.0;
constexpr double BAR_GAP = 18.0;
constexpr double BAR_WIDTH = 16.0;
constexpr double TICK = 5.0;

// Decimals enough to tell ticks `step` apart.
int decimals_for(double step) {
    return std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
}

std::string number_text(double v, int decimals) {
    std::string s = fmt::format("{:.{}f}", v, decimals);
    if (s.find_first_not_of("-0.") == std::string::npos && s.front() == '-') s.erase(0, 1);  // no "-0"
    return s;
}

std::string data_png_uri(const std::vector<std::uint8_t>& indices, std::uint32_t width, std::uint32_t height) {
    return "data:image/png;base64," + base64(encode_palette_png(indices, width, height));
}

}  // namespace

std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string base64(std::string_view bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::vector<double> nice_ticks(double lo, double hi, int aim) {
    std::vector<double> ticks;
    if (!(hi > lo) || !std::isfinite(lo) || !std::isfinite(hi) || aim < 1) return ticks;
    // The step of 1, 2, 5 or 10 times a power of ten whose count of ticks
    // comes nearest to aim.
    const double rough = (hi - lo) / aim;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    double step = power;
    for (double m : {2.0, 5.0, 10.0}) {
        if (std::abs((hi - lo) / (m * power) - aim) < std::abs((hi - lo) / step - aim)) step = m * power;
    }
    const double first = std::ceil(lo / step - 1e-9);
    for (double k = first;; k += 1.0) {
        double v = k * step;
        if (v > hi + step * 1e-9) break;
        if (std::abs(v) < step * 1e-9) v = 0.0;
        ticks.push_back(v);
    }
    return ticks;
}

std::string render_svg(const density_image& image, const svg_labels& labels) {
    const double w = image.width();
    const double h = image.height();
    const double canvas_w = LEFT + w + RIGHT;
    const double canvas_h = TOP + h + BOTTOM;
    const value_range xr = image.x();
    const value_range yr = image.y();
    const std::uint32_t max_count = image.max_count();
    // Centres of the first and last cells carry the ends of each range.
    auto x_at = [&](double v) { return LEFT + 0.5 + (v - xr.lo) / (xr.hi - xr.lo) * (w - 1.0); };
    auto y_at = [&](double v) { return TOP + 0.5 + (yr.hi - v) / (yr.hi - yr.lo) * (h - 1.0); };

    std::string s;
    s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
        "width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" font-family=\"sans-serif\" font-size=\"12\">\n",
        canvas_w, canvas_h);
    s += fmt::format("<title>{}</title>\n", xml_escape(labels.title));
    s += fmt::format("<rect width=\"{}\" height=\"{}\" fill=\"white\"/>\n", canvas_w, canvas_h);
    s += fmt::format("<text x=\"{}\" y=\"20\" text-anchor=\"middle\" font-size=\"15\" font-weight=\"bold\">{}</text>\n",
                     LEFT + w / 2, xml_escape(labels.title));
    s += fmt::format("<text x=\"{}\" y=\"40\" text-anchor=\"middle\">{}</text>\n", LEFT + w / 2,
                     xml_escape(labels.subtitle));

    // The raster, one picture pixel per user unit, never smoothed.
    s += fmt::format(
        "<image x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" preserveAspectRatio=\"none\" "
        "style=\"image-rendering:pixelated\" xlink:href=\"{}\"/>\n",
        LEFT, TOP, w, h, data_png_uri(palette_indices(image.counts(), max_count), image.width(), image.height()));
    s += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"black\"/>\n", LEFT, TOP,
                     w, h);

    // Horizontal axis.
    const auto xt = nice_ticks(xr.lo, xr.hi, std::max(2, static_cast<int>(w / 90)));
    const int xd = xt.size() > 1 ? decimals_for(xt[1] - xt[0]) : 1;
    s += "<g class=\"x-axis\" stroke=\"black\">\n";
    for (double v : xt) {
        s += fmt::format("<line x1=\"{0:.2f}\" y1=\"{1}\" x2=\"{0:.2f}\" y2=\"{2}\"/>\n", x_at(v), TOP + h, TOP + h + TICK);
    }
    s += "</g>\n<g class=\"x-labels\" text-anchor=\"middle\">\n";
    for (double v : xt) {
        s += fmt::format("<text x=\"{:.2f}\" y=\"{}\">{}</text>\n", x_at(v), TOP + h + TICK + 14, number_text(v, xd));
    }
    s += "</g>\n";
    s += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">{}</text>\n", LEFT + w / 2, TOP + h + 44,
                     xml_escape(labels.x_label));

    // Vertical axis.
    const auto yt = nice_ticks(yr.lo, yr.hi, std::max(2, static_cast<int>(h / 60)));
    const int yd = yt.size() > 1 ? decimals_for(yt[1] - yt[0]) : 1;
    s += "<g class=\"y-axis\" stroke=\"black\">\n";
    for (double v : yt) {
        s += fmt::format("<line x1=\"{0}\" y1=\"{1:.2f}\" x2=\"{2}\" y2=\"{1:.2f}\"/>\n", LEFT - TICK, y_at(v), LEFT);
    }
    s += "</g>\n<g class=\"y-labels\" text-anchor=\"end\">\n";
    for (double v : yt) {
        s += fmt::format("<text x=\"{}\" y=\"{:.2f}\">{}</text>\n", LEFT - TICK - 3, y_at(v) + 4, number_text(v, yd));
    }
    s += "</g>\n";
    s += fmt::format("<text transform=\"translate({},{}) rotate(-90)\" text-anchor=\"middle\">{}</text>\n", 18,
                     TOP + h / 2, xml_escape(labels.y_label));

    // Colour bar: palette entries 255 (top) down to 1, stretched to the
    // raster's height; ticks at 1, 2, 5, 10, ... and at the largest count.
    const double bar_x = LEFT + w + BAR_GAP;
    std::vector<std::uint8_t> bar(255);
    for (std::size_t i = 0; i < bar.size(); ++i) bar[i] = static_cast<std::uint8_t>(255 - i);
    s += "<g class=\"colour-bar\">\n";
    s += fmt::format(
        "<image x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" preserveAspectRatio=\"none\" xlink:href=\"{}\"/>\n", bar_x,
        TOP, BAR_WIDTH, h, data_png_uri(bar, 1, 255));
    s += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"black\"/>\n", bar_x, TOP,
                     BAR_WIDTH, h);
    std::vector<double> counts;
    for (double decade = 1.0; decade <= max_count; decade *= 10.0) {
        for (double m : {1.0, 2.0, 5.0}) {
            if (m * decade <= max_count) counts.push_back(m * decade);
        }
    }
    if (max_count > 0 && (counts.empty() || counts.back() != max_count)) counts.push_back(max_count);
    // Labels at least 14 units apart, the largest count always among them:
    // chosen from the top down.
    std::vector<std::pair<double, double>> shown;  // count, y
    for (auto it = counts.rbegin(); it != counts.rend(); ++it) {
        const double y = TOP + h - scale_position(*it, max_count) * h;
        if (shown.empty() || y - shown.back().second >= 14.0) shown.emplace_back(*it, y);
    }
    for (const auto& [count, y] : shown) {
        s += fmt::format("<line x1=\"{0}\" y1=\"{1:.2f}\" x2=\"{2}\" y2=\"{1:.2f}\" stroke=\"black\"/>\n",
                         bar_x + BAR_WIDTH, y, bar_x + BAR_WIDTH + TICK);
        s += fmt::format("<text x=\"{}\" y=\"{:.2f}\">{}</text>\n", bar_x + BAR_WIDTH + TICK + 3, y + 4,
                         static_cast<std::uint64_t>(count));
    }
    s += fmt::format(
        "<text transform=\"translate({},{}) rotate(90)\" text-anchor=\"middle\">traces per cell (log scale)</text>\n",
        bar_x + BAR_WIDTH + 58, TOP + h / 2);
    s += "</g>\n</svg>\n";
    return s;
}

}  // namespace tsn::plot
