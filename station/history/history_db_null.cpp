// The history database of a build without SQLite (Windows: Debian ships no
// SQLite for MinGW). Nothing opens; the writer says so once and stays idle.
#include <system_error>

#include "history/history_db.h"

namespace tsn {

namespace fs = std::filesystem;

struct history_db::impl {};

fs::path history_path(const fs::path& tsrn_root) { return tsrn_root / "private" / "history.sqlite"; }

bool history_built() noexcept { return false; }

const std::vector<std::string>& history_fields() {
    static const std::vector<std::string> none;
    return none;
}

history_db::history_db(const fs::path&, mode) {
    throw std::system_error(std::make_error_code(std::errc::function_not_supported), "history not built for Windows");
}
history_db::~history_db() = default;
void history_db::append(std::span<const upload_row>, bool) {}
history_rows history_db::rows(std::string_view, long long, long long, const std::vector<std::string>&) { return {}; }
history_rows history_db::last(std::string_view, std::size_t, const std::vector<std::string>&) { return {}; }
std::vector<std::string> history_db::file_names(std::string_view) { return {}; }
std::size_t history_db::delete_before(long long) { return 0; }
std::vector<upload_row> history_db::all_rows() { return {}; }
std::vector<upload_row> history_db::latest_rows() { return {}; }
bool history_db::intact() { return true; }

}  // namespace tsn
