// The density picture of many data files, as tsn_plot draws it and the web
// service shows it: the axes from the traces read (or as asked for), every
// column of every file drawn as one trace into one hit-count image, and
// the panel of one axis of a node's latest uploads as a PNG.
//
// Pure apart from reading the files handed in; any thread (each call draws
// into its own image).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "plot/density.h"
#include "plot/full_csv.h"

namespace tsn::plot {

struct picture_axes {
    value_range x;  // seconds
    value_range y;  // values, in the columns' unit
};

// Time from 0 to the longest recording, or the window asked for; values
// as asked for, else those of the data in that window (auto_range: plus 5 %
// on each side). A window's values take the samples in it and the one on
// either side of it, whose lines enter the picture.
picture_axes axes_of(const std::vector<csv_traces>& files, const std::optional<value_range>& values,
                     const std::optional<value_range>& window);

// Every column of every file, one trace each, drawn into a width x height
// image with the axes given.
density_image draw_traces(const std::vector<csv_traces>& files, std::uint32_t width, std::uint32_t height,
                          const picture_axes& axes);

// The PNG bytes of an image: its counts through the colour map.
std::string picture_png(const density_image& image);

// The column a panel of axis 'x', 'y' or 'z' (either case) draws: the
// high-pass filtered acceleration of that axis (HAccX, HAccY, HAccZ), the
// columns tsn_plot draws unless told otherwise. None for another axis.
std::optional<std::size_t> panel_column(char axis);

// What a panel drew.
struct panel {
    std::string png;        // empty when no file could be read as a full CSV file
    std::size_t files = 0;  // files drawn, of those handed in
    picture_axes axes;
};

// The panel of one axis, its files read through env: that column of the
// newest `most` of the files (given oldest first) that read as full CSV
// files (the others, summary CSV files among them, are left out), drawn
// over the whole recording and the range of its values, exactly as
// `tsn_plot FILES --columns HAccX --width W --height H -o P.png` draws them.
// Throws png_error when the picture cannot be encoded, std::invalid_argument
// for another axis.
panel density_panel(file_env& env, const std::vector<std::filesystem::path>& files, char axis, std::uint32_t width,
                    std::uint32_t height, std::size_t most = SIZE_MAX);

// The panels of the axes x, y and z, in that order, each as density_panel
// draws it, the files read once for the three.
std::array<panel, 3> density_panels(file_env& env, const std::vector<std::filesystem::path>& files,
                                    std::uint32_t width, std::uint32_t height, std::size_t most = SIZE_MAX);

}  // namespace tsn::plot
