#include "web/density_route.h"

#include <array>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include "common/text.h"
#include "config/conf_parser.h"
#include "core/station.h"
#include "platform/files.h"
#include "plot/inputs.h"
#include "plot/picture.h"
#include "web/request_rules.h"

namespace tsn::web {

namespace {

namespace fs = std::filesystem;

// The value of axis= in the query of target: 'x', 'y' or 'z' (either case);
// none when it is missing or another.
std::optional<char> axis_of(std::string_view target) {
    const std::optional<std::string> v = query_value(target, "axis");
    if (!v || v->size() != 1 || !plot::panel_column(v->front())) return std::nullopt;
    return static_cast<char>(v->front() | 0x20);
}

// The folder a registered node's uploads are stored in; none for a tag the
// registry does not hold (or one that cannot name a folder).
std::optional<fs::path> node_folder(const key_tag_sched& cnf, std::string_view tag) {
    if (!cnf.get_id(tag) || !safe_path_part(tag)) return std::nullopt;
    return cnf.aprt().data_files_folder(cnf.tsrn_root() / "data") / platform::path_of_text(tag);
}

// What a picture is drawn from: the folder, the axis, the newest candidate
// file's name and the number of candidates.
struct picture_key {
    std::string folder;
    char axis = 'x';
    std::string newest;
    std::size_t files = 0;
    bool operator==(const picture_key&) const = default;
};

// The last DENSITY_KEPT pictures, the most recently asked for first.
class picture_cache {
public:
    std::optional<std::string> find(const picture_key& key) {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (it->first == key) {
                kept_.splice(kept_.begin(), kept_, it);
                return kept_.front().second;
            }
        }
        return std::nullopt;
    }
    void keep(picture_key key, std::string png) {
        const std::lock_guard<std::mutex> lock(mutex_);
        kept_.emplace_front(std::move(key), std::move(png));
        if (kept_.size() > DENSITY_KEPT) kept_.pop_back();
    }

private:
    std::mutex mutex_;  // guards kept_
    std::list<std::pair<picture_key, std::string>> kept_;
};

picture_cache& cache() {
    static picture_cache kept;
    return kept;
}

}  // namespace

density_reply density_png(station& stn, std::string_view tag, std::string_view target) {
    const std::optional<char> axis = axis_of(target);
    if (!axis) return {400, {}};
    const auto cnf = stn.cnf();
    const std::optional<fs::path> folder = cnf ? node_folder(*cnf, tag) : std::nullopt;
    if (!folder) return {404, {}};
    const auto info = stn.fs.stat(*folder);
    if (!info || info->type != fs::file_type::directory) return {404, {}};

    const plot::input_selection chosen = plot::select_inputs(stn.fs, {folder->string()}, DENSITY_CANDIDATES);
    if (chosen.files.empty()) return {404, {}};
    picture_key key{folder->string(), *axis, chosen.files.back().path.filename().string(), chosen.files.size()};
    if (auto png = cache().find(key)) return {200, std::move(*png)};

    // A page shows the three axes: they are drawn together, from one read
    // of the files, and kept for the requests of the other two.
    std::vector<fs::path> files;
    for (const auto& f : chosen.files) files.push_back(f.path);
    std::array<plot::panel, 3> drawn = plot::density_panels(stn.fs, files, DENSITY_WIDTH, DENSITY_HEIGHT, DENSITY_FILES);
    if (drawn[0].png.empty()) return {404, {}};
    std::string asked;
    for (std::size_t i = 0; i < drawn.size(); ++i) {
        key.axis = "xyz"[i];
        if (key.axis == *axis) asked = drawn[i].png;
        cache().keep(key, std::move(drawn[i].png));
    }
    return {200, std::move(asked)};
}

}  // namespace tsn::web
