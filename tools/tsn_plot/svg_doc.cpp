#include "svg_doc.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "plot/colour_map.h"
#include "plot/png_image.h"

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

// Where values lie on the canvas: the raster's size and ranges, placed
// below the title and right of the value axis.
struct canvas {
    double w;  // raster width and height, in user units (one per pixel)
    double h;
    value_range xr;
    value_range yr;

    double width() const { return LEFT + w + RIGHT; }
    double height() const { return TOP + h + BOTTOM; }
    // Centres of the first and last cells carry the ends of each range.
    double x_at(double v) const { return LEFT + 0.5 + (v - xr.lo) / (xr.hi - xr.lo) * (w - 1.0); }
    double y_at(double v) const { return TOP + 0.5 + (yr.hi - v) / (yr.hi - yr.lo) * (h - 1.0); }
};

// The XML declaration, the root element, the white background and the two
// title lines.
void add_heading(std::string& s, const canvas& c, const svg_labels& labels) {
    s += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    s += fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
        "width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" font-family=\"sans-serif\" font-size=\"12\">\n",
        c.width(), c.height());
    s += fmt::format("<title>{}</title>\n", xml_escape(labels.title));
    s += fmt::format("<rect width=\"{}\" height=\"{}\" fill=\"white\"/>\n", c.width(), c.height());
    s += fmt::format("<text x=\"{}\" y=\"20\" text-anchor=\"middle\" font-size=\"15\" font-weight=\"bold\">{}</text>\n",
                     LEFT + c.w / 2, xml_escape(labels.title));
    s += fmt::format("<text x=\"{}\" y=\"40\" text-anchor=\"middle\">{}</text>\n", LEFT + c.w / 2,
                     xml_escape(labels.subtitle));
}

// The raster, one picture pixel per user unit, never smoothed, in its frame.
void add_raster(std::string& s, const canvas& c, const density_image& image) {
    s += fmt::format(
        "<image x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" preserveAspectRatio=\"none\" "
        "style=\"image-rendering:pixelated\" xlink:href=\"{}\"/>\n",
        LEFT, TOP, c.w, c.h,
        data_png_uri(palette_indices(image.counts(), image.max_count()), image.width(), image.height()));
    s += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"black\"/>\n", LEFT, TOP,
                     c.w, c.h);
}

// The horizontal axis: ticks below the frame, their values, the label.
void add_time_axis(std::string& s, const canvas& c, const std::string& label) {
    const auto ticks = nice_ticks(c.xr.lo, c.xr.hi, std::max(2, static_cast<int>(c.w / 90)));
    const int decimals = ticks.size() > 1 ? decimals_for(ticks[1] - ticks[0]) : 1;
    const double bottom = TOP + c.h;
    s += "<g class=\"x-axis\" stroke=\"black\">\n";
    for (double v : ticks) {
        s += fmt::format("<line x1=\"{0:.2f}\" y1=\"{1}\" x2=\"{0:.2f}\" y2=\"{2}\"/>\n", c.x_at(v), bottom,
                         bottom + TICK);
    }
    s += "</g>\n<g class=\"x-labels\" text-anchor=\"middle\">\n";
    for (double v : ticks) {
        s += fmt::format("<text x=\"{:.2f}\" y=\"{}\">{}</text>\n", c.x_at(v), bottom + TICK + 14,
                         number_text(v, decimals));
    }
    s += "</g>\n";
    s += fmt::format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">{}</text>\n", LEFT + c.w / 2, bottom + 44,
                     xml_escape(label));
}

// The vertical axis: ticks left of the frame, their values, the label
// turned upright.
void add_value_axis(std::string& s, const canvas& c, const std::string& label) {
    const auto ticks = nice_ticks(c.yr.lo, c.yr.hi, std::max(2, static_cast<int>(c.h / 60)));
    const int decimals = ticks.size() > 1 ? decimals_for(ticks[1] - ticks[0]) : 1;
    s += "<g class=\"y-axis\" stroke=\"black\">\n";
    for (double v : ticks) {
        s += fmt::format("<line x1=\"{0}\" y1=\"{1:.2f}\" x2=\"{2}\" y2=\"{1:.2f}\"/>\n", LEFT - TICK, c.y_at(v), LEFT);
    }
    s += "</g>\n<g class=\"y-labels\" text-anchor=\"end\">\n";
    for (double v : ticks) {
        s += fmt::format("<text x=\"{}\" y=\"{:.2f}\">{}</text>\n", LEFT - TICK - 3, c.y_at(v) + 4,
                         number_text(v, decimals));
    }
    s += "</g>\n";
    s += fmt::format("<text transform=\"translate({},{}) rotate(-90)\" text-anchor=\"middle\">{}</text>\n", 18,
                     TOP + c.h / 2, xml_escape(label));
}

// The counts labelled on a colour bar of height h, with the y of each:
// 1, 2, 5, 10, ... and the largest count, at least 14 units apart, the
// largest count always among them (chosen from the top down).
std::vector<std::pair<double, double>> colour_bar_ticks(std::uint32_t max_count, double h) {
    std::vector<double> counts;
    for (double decade = 1.0; decade <= max_count; decade *= 10.0) {
        for (double m : {1.0, 2.0, 5.0}) {
            if (m * decade <= max_count) counts.push_back(m * decade);
        }
    }
    if (max_count > 0 && (counts.empty() || counts.back() != max_count)) counts.push_back(max_count);
    std::vector<std::pair<double, double>> shown;  // count, y
    for (auto it = counts.rbegin(); it != counts.rend(); ++it) {
        const double y = TOP + h - scale_position(*it, max_count) * h;
        if (shown.empty() || y - shown.back().second >= 14.0) shown.emplace_back(*it, y);
    }
    return shown;
}

// Colour bar: palette entries 255 (top) down to 1, stretched to the
// raster's height, right of it; ticks and labels of counts on its right.
void add_colour_bar(std::string& s, const canvas& c, std::uint32_t max_count) {
    const double bar_x = LEFT + c.w + BAR_GAP;
    std::vector<std::uint8_t> bar(255);
    for (std::size_t i = 0; i < bar.size(); ++i) bar[i] = static_cast<std::uint8_t>(255 - i);
    s += "<g class=\"colour-bar\">\n";
    s += fmt::format(
        "<image x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" preserveAspectRatio=\"none\" xlink:href=\"{}\"/>\n", bar_x,
        TOP, BAR_WIDTH, c.h, data_png_uri(bar, 1, 255));
    s += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"none\" stroke=\"black\"/>\n", bar_x, TOP,
                     BAR_WIDTH, c.h);
    for (const auto& [count, y] : colour_bar_ticks(max_count, c.h)) {
        s += fmt::format("<line x1=\"{0}\" y1=\"{1:.2f}\" x2=\"{2}\" y2=\"{1:.2f}\" stroke=\"black\"/>\n",
                         bar_x + BAR_WIDTH, y, bar_x + BAR_WIDTH + TICK);
        s += fmt::format("<text x=\"{}\" y=\"{:.2f}\">{}</text>\n", bar_x + BAR_WIDTH + TICK + 3, y + 4,
                         static_cast<std::uint64_t>(count));
    }
    s += fmt::format(
        "<text transform=\"translate({},{}) rotate(90)\" text-anchor=\"middle\">traces per cell (log scale)</text>\n",
        bar_x + BAR_WIDTH + 58, TOP + c.h / 2);
    s += "</g>\n";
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
    const canvas c{static_cast<double>(image.width()), static_cast<double>(image.height()), image.x(), image.y()};
    std::string s;
    add_heading(s, c, labels);
    add_raster(s, c, image);
    add_time_axis(s, c, labels.x_label);
    add_value_axis(s, c, labels.y_label);
    add_colour_bar(s, c, image.max_count());
    s += "</svg>\n";
    return s;
}

}  // namespace tsn::plot
