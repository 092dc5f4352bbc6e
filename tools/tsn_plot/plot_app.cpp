#include "plot_app.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "common/file_env.h"
#include "common/text_file.h"
#include "plot/density.h"
#include "plot/full_csv.h"
#include "plot/inputs.h"
#include "plot/picture.h"
#include "plot/png_image.h"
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

// What the command line asks for, once checked: the options, the kind of
// picture, the columns to draw (each once, in the order named) and the unit
// they share.
struct plot_request {
    options opt;
    picture_kind kind{};
    std::vector<std::size_t> wanted;
    std::string_view unit;
};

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

void declare_options(CLI::App& app, options& opt) {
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
}

bool ascending(const std::vector<double>& pair) {
    return pair[0] < pair[1] && std::isfinite(pair[0]) && std::isfinite(pair[1]);
}

// The checks CLI11 cannot express, in the order they are reported: the
// picture type, the columns' unit, the value range, the time window. Fills
// in the kind, the columns and their unit; returns what is wrong, if anything.
std::optional<std::string> check_request(plot_request& req) {
    const options& opt = req.opt;
    if (ends_with(lower(opt.output), ".png")) {
        req.kind = picture_kind::png;
    } else if (ends_with(lower(opt.output), ".svg")) {
        req.kind = picture_kind::svg;
    } else {
        return fmt::format("--output: {}: the name must end in .png or .svg", opt.output);
    }
    for (const auto& name : opt.columns) {
        const std::size_t i = *column_index(name);
        if (std::find(req.wanted.begin(), req.wanted.end(), i) == req.wanted.end()) req.wanted.push_back(i);
    }
    const sample_column& first = SAMPLE_COLUMNS[req.wanted.front()];
    req.unit = first.unit;
    for (std::size_t i : req.wanted) {
        if (SAMPLE_COLUMNS[i].unit != req.unit) {
            return fmt::format("--columns: {} ({}) and {} ({}) differ in unit; draw them separately", first.name,
                               req.unit, SAMPLE_COLUMNS[i].name, SAMPLE_COLUMNS[i].unit);
        }
    }
    if (!opt.range.empty() && !ascending(opt.range)) {
        return fmt::format("--range: {},{}: the first value must be below the second", opt.range[0], opt.range[1]);
    }
    if (!opt.time.empty() && !ascending(opt.time)) {
        return fmt::format("--time: {},{}: the first value must be below the second", opt.time[0], opt.time[1]);
    }
    return std::nullopt;
}

// Reads and checks the command line into req. Returns the exit code when
// the program ends here: after --help or --version (on out), or on a usage
// error (on err, with the usage; the checks beyond CLI11's reported like
// its own).
std::optional<int> read_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err,
                                     plot_request& req) {
    CLI::App app{
        "Density picture of stored waveforms: every sample column chosen, of every full CSV data file, "
        "drawn into one image whose colours count the traces that crossed each cell (log scale).",
        "tsn_plot"};
    app.failure_message(CLI::FailureMessage::help);
    app.set_version_flag("--version", std::string(TSN_PLOT_VERSION));
    declare_options(app, req.opt);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e, out, err);
        return code == 0 ? EXIT_DRAWN : EXIT_USAGE;
    }
    if (const auto fault = check_request(req)) {
        err << "tsn_plot: " << *fault << "\n" << app.help();
        return EXIT_USAGE;
    }
    return std::nullopt;
}

// The data files read, of those chosen.
struct loaded_inputs {
    std::size_t chosen = 0;            // files chosen by --last, read or not
    std::size_t skipped = 0;           // folders and files reported as skipped
    std::vector<csv_traces> files;     // oldest first
    std::vector<std::string> stamps;   // sample times of the files read that have one, sorted
};

// Chooses the newest --last files and reads them, reporting every folder
// and file skipped on err, under the progress bar when there is one.
loaded_inputs load_inputs(const plot_request& req, std::ostream& err, bool err_is_terminal) {
    const input_selection selection = select_inputs(req.opt.inputs, req.opt.last);
    loaded_inputs in;
    in.chosen = selection.files.size();
    in.skipped = selection.errors.size();
    for (const auto& e : selection.errors) err << "tsn_plot: " << e << "\n";

    std::string buffer;
    progress_bar bar(err, selection.files.size(), err_is_terminal && selection.files.size() >= PROGRESS_FROM_FILES);
    for (const input_file& f : selection.files) {
        try {
            in.files.push_back(read_full_csv(f.path, req.wanted, buffer));
            if (f.stamp) in.stamps.push_back(*f.stamp);
        } catch (const input_error& e) {
            bar.message(fmt::format("tsn_plot: {} (skipped)", e.what()));
            ++in.skipped;
        }
        bar.step();
    }
    std::sort(in.stamps.begin(), in.stamps.end());
    return in;
}

// The value range or time window of an option: none when not given.
std::optional<value_range> range_option(const std::vector<double>& pair) {
    if (pair.empty()) return std::nullopt;
    return value_range{pair[0], pair[1]};
}

std::vector<std::string> column_names(const std::vector<std::size_t>& wanted) {
    std::vector<std::string> names;
    for (std::size_t i : wanted) names.emplace_back(SAMPLE_COLUMNS[i].name);
    return names;
}

// Title: the nodes and the columns; subtitle: how many files, and the span
// of their sample times; the axes with their units.
svg_labels labels_of(const plot_request& req, const loaded_inputs& in) {
    std::set<std::string> quantities;
    for (std::size_t i : req.wanted) quantities.emplace(SAMPLE_COLUMNS[i].quantity);
    const std::size_t n = in.files.size();
    svg_labels labels;
    labels.title = fmt::format("{}: {}", nodes_text(in.files), join(column_names(req.wanted), ", "));
    labels.subtitle = in.stamps.empty() ? fmt::format("{} files", n)
                                        : fmt::format("{} file{}, {} to {}", n, n == 1 ? "" : "s",
                                                      stamp_text(in.stamps.front()), stamp_text(in.stamps.back()));
    labels.x_label = "time [s]";
    labels.y_label = fmt::format("{} [{}]", join({quantities.begin(), quantities.end()}, " / "), req.unit);
    return labels;
}

// Encodes the picture and puts it in place of --output; false, reported on
// err, when it cannot be written.
bool write_picture(const plot_request& req, const density_image& image, const loaded_inputs& in, std::ostream& err) {
    const std::string& output = req.opt.output;
    try {
        const std::string bytes =
            req.kind == picture_kind::png ? picture_png(image) : render_svg(image, labels_of(req, in));
        file_env env;
        write_file_atomic(env, output, bytes);
    } catch (const std::system_error& e) {
        err << fmt::format("tsn_plot: {}: cannot write: {}\n", output, e.code().message());
        return false;
    } catch (const png_error& e) {
        err << fmt::format("tsn_plot: {}: {}\n", output, e.what());
        return false;
    }
    return true;
}

// The closing line: the picture, the files, columns and samples drawn, the
// cells, the ranges shown and the largest count.
std::string summary_line(const plot_request& req, const loaded_inputs& in, const density_image& image) {
    const std::size_t traces = in.files.size() * req.wanted.size();
    return fmt::format("{}: {} of {} files, {}, {} {} of {} samples, {} x {} cells, time {:g} to {:g} s, "
                       "values {:g} to {:g} {}, largest count {}\n",
                       req.opt.output, in.files.size(), in.chosen, join(column_names(req.wanted), " "), traces,
                       traces == 1 ? "trace" : "traces", image.samples_drawn(), image.width(), image.height(),
                       image.x().lo, image.x().hi, image.y().lo, image.y().hi, req.unit, image.max_count());
}

}  // namespace

int plot_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool err_is_terminal) {
    plot_request req;
    if (const auto code = read_command_line(argc, argv, out, err, req)) return *code;
    const loaded_inputs in = load_inputs(req, err, err_is_terminal);
    if (in.files.empty()) {
        err << "tsn_plot: nothing to draw: no data file could be read\n";
        return EXIT_NOTHING;
    }
    const density_image image = draw_traces(in.files, req.opt.width, req.opt.height,
                                            axes_of(in.files, range_option(req.opt.range), range_option(req.opt.time)));
    if (!write_picture(req, image, in, err)) return EXIT_NOTHING;
    out << summary_line(req, in, image);
    return in.skipped == 0 ? EXIT_DRAWN : EXIT_SOME_SKIPPED;
}

}  // namespace tsn::plot
