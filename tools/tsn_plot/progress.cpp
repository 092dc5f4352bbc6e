/*
 * Repaints a single terminal line from the running count, wiping it before a message or at the end
 * so bar and text do not mix.
 */
#include "progress.h"

#include <string>

namespace tsn::plot {
namespace {
constexpr std::size_t BAR_CELLS = 40;
}

progress_bar::progress_bar(std::ostream& err, std::size_t total, bool shown) : err_(err), total_(total), shown_(shown) {
    if (shown_) draw();
}

progress_bar::~progress_bar() { finish(); }

void progress_bar::step() {
    ++done_;
    if (shown_) draw();
}

void progress_bar::message(std::string_view line) {
    if (shown_) clear();
    err_ << line << '\n';
    if (shown_) draw();
    err_.flush();
}

void progress_bar::finish() {
    if (!shown_) return;
    clear();
    // Makes a second call, such as the destructor's after an explicit finish, do nothing.
    shown_ = false;
}

void progress_bar::draw() {
    // Rounds down: 7 of 12 gives 280 / 12 = 23 cells. done_ must not pass total_, or the unsigned
    // subtraction below wraps.
    const std::size_t filled = total_ == 0 ? BAR_CELLS : done_ * BAR_CELLS / total_;
    err_ << "\r[" << std::string(filled, '#') << std::string(BAR_CELLS - filled, '.') << "] " << done_ << '/' << total_
         << " files" << std::flush;
}

void progress_bar::clear() { err_ << "\r\x1b[K" << std::flush; }

}  // namespace tsn::plot
