// tsn_plot: the density picture of stored waveforms. Reads full CSV data
// files (named, or the newest of a node's data folder), draws the chosen
// sample columns of every file into one hit-count image with densgrid's
// plot(), and writes it as PNG (the raster alone) or SVG (the raster with
// axes, title and colour bar).
//
// Exit codes: 0 every chosen file drawn; 3 picture written, but some files
// or folders were skipped (each reported on standard error); 1 nothing
// written (no file could be read, or the picture could not be written);
// 2 bad command line (the usage goes to standard error).
#pragma once

#include <ostream>

namespace tsn::plot {

inline constexpr int EXIT_DRAWN = 0;
inline constexpr int EXIT_NOTHING = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_SOME_SKIPPED = 3;

// The whole program; out takes --help, --version and the closing summary
// line, err the usage on errors, the file messages and the progress bar
// (shown when err_is_terminal and many files are read).
int plot_main(int argc, const char* const* argv, std::ostream& out, std::ostream& err, bool err_is_terminal);

}  // namespace tsn::plot
