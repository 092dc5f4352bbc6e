// A progress bar on standard error while many files are read, redrawn in
// place with a carriage return; only on a terminal, so a log of a run with
// standard error redirected holds the messages alone. Messages printed in
// between go on a line of their own above the bar.
//
// One thread.
#pragma once

#include <cstddef>
#include <ostream>
#include <string_view>

namespace tsn::plot {

class progress_bar {
public:
    // Draws nothing unless shown.
    progress_bar(std::ostream& err, std::size_t total, bool shown);
    ~progress_bar();
    progress_bar(const progress_bar&) = delete;
    progress_bar& operator=(const progress_bar&) = delete;

    // One more item done.
    void step();
    // A message line (a line feed is added), kept above the bar.
    void message(std::string_view line);
    // Clears the bar; later messages are plain lines.
    void finish();

private:
    void draw();
    void clear();

    std::ostream& err_;
    std::size_t total_;
    std::size_t done_ = 0;
    bool shown_;
};

// Files from which on a run shows the bar.
inline constexpr std::size_t PROGRESS_FROM_FILES = 10;

}  // namespace tsn::plot
