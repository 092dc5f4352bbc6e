#include "plot_app.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "colour_map.h"
#include "common/file_env.h"
#include "common/text_file.h"
#include "density.h"
#include "full_csv.h"
#include "inputs.h"
#include "png_image.h"
#include "progress.h"
#include "svg_doc.h"

#ifndef TSN_PLOT_VERSION
#error "TSN_PLOT_VERSION must name the project version"
#endif

namespace tsn::plot {
namespace {

struct options {
    std::vector<std::string> inputs;
    std::string output;
    std::uint32_t width = 800;
    std::uint32_t height = 400;
    std::vector<std::string> columns{"HAccX", "HAccY", "HAccZ"};
    std::size_t last = 100;
    std::vector<double> range;
    std::vector<double> time;
};

enum class picture_kind { png, svg };

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return s;
}

bool ends_with(const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// "20240301120000" as "2024-03-01 12:00:00".
std::string stamp_text(const std::string& stamp) {
    return fmt::format("{}-{}-{} {}:{}:{}", stamp.substr(0, 4), stamp.substr(4, 2), stamp.substr(6, 2),
                       stamp.substr(8, 2), stamp.substr(10, 2), stamp.substr(12, 2));
}

// "tag (ID)" of every node among the files, at most three named.
std::string nodes_text(const std::vector<csv_traces>& files) {
    std::vector<std::string> nodes;
    for (const auto& f : files) {
        std::string node = f.tag.empty() ? f.ident : f.ident.empty() ? f.tag : fmt::format("{} ({})", f.tag, f.ident);
        if (!node.empty() && std::find(nodes.begin(), nodes.end(), node) == nodes.end()) nodes.push_back(node);
    }
    if (nodes.empty()) return "unknown node";
    std::string text;
    for (std::size_t i = 0; i < nodes.size() && i < 3; ++i) text += (i ? ", " : "") + nodes[i];
    if (nodes.size() > 3) text += fmt::format(" and {} more nodes", nodes.size() - 3);
    return text;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? std::string(sep) : "") + items[i];
    return out;
}

}  // namespace

int plot_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool err_is_terminal) {
    options opt;
    CLI::App app{
        "Density picture of stored waveforms: every sample column chosen, of every full CSV data file, "
        "drawn into one image whose colours count the traces that crossed each cell (log scale).",
        "tsn_plot"};
    app.failure_message(CLI::FailureMessage::help);
    app.set_version_flag("--version", std::string(TSN_PLOT_VERSION));
    app.add_option("inputs", opt.inputs, "full CSV data files, or a node's data folder (its newest --last files)")
        ->required()
        ->type_name("FILE|FOLDER");
    app.add_option("-o,--output", opt.output, "picture to write: .png (the raster) or .svg (with axes and labels)")
        ->required()
        ->type_name("FILE");
    app.add_option("--width", opt.width, "raster width in pixels")->capture_default_str()->check(CLI::Range(16, 8192));
    app.add_option("--height", opt.height, "raster height in pixels")->capture_default_str()->check(CLI::Range(16, 8192));
    std::vector<std::string> column_names;
    for (const auto& c : SAMPLE_COLUMNS) column_names.emplace_back(c.name);
    app.add_option("--columns", opt.columns, "sample columns to draw, of one unit")
        ->delimiter(',')
        ->capture_default_str()
        ->type_name("NAME,...")
        ->check(CLI::IsMember(column_names, CLI::ignore_case));
    app.add_option("--last", opt.last, "the newest N files of all given (by the sample time in their names)")
        ->capture_default_str()
        ->check(CLI::Range(std::size_t{1}, std::size_t{1000000}));
    app.add_option("--range", opt.range, "value range shown (default: that of the data)")
        ->delimiter(',')
        ->expected(2)
        ->type_name("LO,HI");
    app.add_option("--time", opt.time, "time window shown, seconds from the first sample (default: all of it)")
        ->delimiter(',')
        ->expected(2)
        ->type_name("FROM,TO");
    app.footer(
        "Columns: RAccX RAccY RAccZ (acceleration as measured, m/s²), HAccX HAccY HAccZ HAcc3D (high-pass "
        "filtered, m/s²), VelX VelY VelZ Vel3D (velocity, mm/s).\n"
        "Exit codes: 0 all files drawn, 3 picture written but some files skipped, 1 nothing written, "
        "2 bad command line.");

    // Checks CLI11 cannot express; reported like its own errors.
    auto usage_error = [&](const std::string& what) {
        err << "tsn_plot: " << what << "\n" << app.help();
        return EXIT_USAGE;
    };
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e, out, err);
        return code == 0 ? EXIT_DRAWN : EXIT_USAGE;
    }
    picture_kind kind{};
    if (ends_with(lower(opt.output), ".png")) {
        kind = picture_kind::png;
    } else if (ends_with(lower(opt.output), ".svg")) {
        kind = picture_kind::svg;
    } else {
        return usage_error(fmt::format("--output: {}: the name must end in .png or .svg", opt.output));
    }
    std::vector<std::size_t> wanted;
    for (const auto& name : opt.columns) {
        const std::size_t i = *column_index(name);
        if (std::find(wanted.begin(), wanted.end(), i) == wanted.end()) wanted.push_back(i);
    }
    const std::string_view unit = SAMPLE_COLUMNS[wanted.front()].unit;
    for (std::size_t i : wanted) {
        if (SAMPLE_COLUMNS[i].unit != unit) {
            return usage_error(fmt::format("--columns: {} ({}) and {} ({}) differ in unit; draw them separately",
                                           SAMPLE_COLUMNS[wanted.front()].name, unit, SAMPLE_COLUMNS[i].name,
                                           SAMPLE_COLUMNS[i].unit));
        }
    }
    if (!opt.range.empty() && !(opt.range[0] < opt.range[1] && std::isfinite(opt.range[0]) && std::isfinite(opt.range[1]))) {
        return usage_error(fmt::format("--range: {},{}: the first value must be below the second", opt.range[0],
                                       opt.range[1]));
    }
    if (!opt.time.empty() && !(opt.time[0] < opt.time[1] && std::isfinite(opt.time[0]) && std::isfinite(opt.time[1]))) {
        return usage_error(fmt::format("--time: {},{}: the first value must be below the second", opt.time[0],
                                       opt.time[1]));
    }

    // The files, newest --last of them.
    input_selection selection = select_inputs(opt.inputs, opt.last);
    std::size_t skipped = selection.errors.size();
    for (const auto& e : selection.errors) err << "tsn_plot: " << e << "\n";

    std::vector<csv_traces> files;
    std::vector<std::string> stamps;
    std::string buffer;
    {
        progress_bar bar(err, selection.files.size(),
                         err_is_terminal && selection.files.size() >= PROGRESS_FROM_FILES);
        for (const input_file& f : selection.files) {
            try {
                files.push_back(read_full_csv(f.path, wanted, buffer));
                if (f.stamp) stamps.push_back(*f.stamp);
            } catch (const input_error& e) {
                bar.message(fmt::format("tsn_plot: {} (skipped)", e.what()));
                ++skipped;
            }
            bar.step();
        }
    }
    if (files.empty()) {
        err << "tsn_plot: nothing to draw: no data file could be read\n";
        return EXIT_NOTHING;
    }

    // Time from 0 to the longest recording, or the window asked for; values
    // from the option or from the data in that window.
    double duration = 0.0;
    double lo = std::numeric_limits<double>::infinity();
    double hi = -lo;
    for (const auto& f : files) {
        duration = std::max(duration, static_cast<double>(f.samples - 1) / f.odr);
        if (!opt.range.empty()) continue;
        // Samples in the window, and the one on either side of it, whose
        // lines enter the picture.
        std::size_t first = 0;
        std::size_t end = f.samples;
        if (!opt.time.empty()) {
            const double from = std::floor(opt.time[0] * f.odr) - 1.0;
            const double to = std::ceil(opt.time[1] * f.odr) + 2.0;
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
    const value_range x = !opt.time.empty() ? value_range{opt.time[0], opt.time[1]}
                                            : value_range{0.0, duration > 0.0 ? duration : 1.0};
    const value_range y = opt.range.empty() ? auto_range(lo, hi) : value_range{opt.range[0], opt.range[1]};

    density_image image(opt.width, opt.height, x, y);
    for (const auto& f : files) {
        for (const auto& column : f.columns) image.add_trace(column.data(), column.size(), f.odr);
    }

    std::vector<std::string> names;
    std::set<std::string> quantities;
    for (std::size_t i : wanted) {
        names.emplace_back(SAMPLE_COLUMNS[i].name);
        quantities.emplace(SAMPLE_COLUMNS[i].quantity);
    }
    std::sort(stamps.begin(), stamps.end());
    svg_labels labels;
    labels.title = fmt::format("{}: {}", nodes_text(files), join(names, ", "));
    labels.subtitle = stamps.empty() ? fmt::format("{} files", files.size())
                                     : fmt::format("{} file{}, {} to {}", files.size(), files.size() == 1 ? "" : "s",
                                                   stamp_text(stamps.front()), stamp_text(stamps.back()));
    labels.x_label = "time [s]";
    labels.y_label = fmt::format("{} [{}]", join({quantities.begin(), quantities.end()}, " / "), unit);

    const std::uint32_t max_count = image.max_count();
    try {
        const std::string bytes = kind == picture_kind::png
                                      ? encode_palette_png(palette_indices(image.counts(), max_count), opt.width, opt.height)
                                      : render_svg(image, labels);
        file_env env;
        write_file_atomic(env, opt.output, bytes);
    } catch (const std::system_error& e) {
        err << fmt::format("tsn_plot: {}: cannot write: {}\n", opt.output, e.code().message());
        return EXIT_NOTHING;
    } catch (const png_error& e) {
        err << fmt::format("tsn_plot: {}: {}\n", opt.output, e.what());
        return EXIT_NOTHING;
    }
    out << fmt::format("{}: {} of {} files, {}, {} {} of {} samples, {} x {} cells, time {:g} to {:g} s, "
                       "values {:g} to {:g} {}, largest count {}\n",
                       opt.output, files.size(), selection.files.size(), join(names, " "),
                       files.size() * wanted.size(), files.size() * wanted.size() == 1 ? "trace" : "traces",
                       image.samples_drawn(),
                       opt.width, opt.height, x.lo, x.hi, y.lo, y.hi, unit, max_count);
    return skipped == 0 ? EXIT_DRAWN : EXIT_SOME_SKIPPED;
}

}  // namespace tsn::plot
