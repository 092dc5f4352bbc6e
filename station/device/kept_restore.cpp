// The uploads kept at the last stop, stored at start-up.
#include "device/kept_restore.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "common/byte_view.h"
#include "common/file_env.h"
#include "common/file_error.h"
#include "common/text.h"
#include "common/text_file.h"
#include "core/evt_log.h"
#include "core/spooler.h"
#include "device/kept_uploads.h"
#include "device/upload_store.h"
#include "platform/files.h"

namespace tsn {

namespace fs = std::filesystem;

namespace {

// A "!!" line on the console and the same text in the event log.
void report(station& stn, const std::string& text) {
    put_log(stn, text);
    prt_spooler(stn, stn.style.paint(tone::strng, "!! " + text));
}

}  // namespace

std::size_t store_kept_uploads(station& stn, const key_tag_sched& cnf, const store_env& env) {
    const fs::path dir = pending_dir(env.tsrn_root);
    std::vector<fs::path> files;
    try {
        // No folder means nothing was kept, which is not reported.
        if (!stn.fs.stat(dir)) return 0;
        for (const folder_entry& e : stn.fs.list(dir)) {
            // Names of temporary files from atomic writes are passed over, as such a file may be
            // only partly written.
            if (e.type == fs::file_type::regular && e.name.ends_with(".tsn") && !is_atomic_temp_name(e.name)) {
                files.push_back(e.path);
            }
        }
    } catch (const std::exception& e) {
        report(stn, "Uploads kept at the last stop cannot be listed: " + failure_text(e));
        return 0;
    }
    // The names begin with the sample time in digits of fixed width, so sorting by path gives time
    // order; within the same second the random digits decide.
    std::sort(files.begin(), files.end());
    std::size_t stored = 0;
    for (const fs::path& f : files) {
        const std::string shown = platform::path_text(f);
        // Inside the loop, so that a file that fails is reported and the ones after it still get
        // their turn.
        try {
            const std::string bytes = read_file_bytes(stn.fs, f);
            const std::optional<kept_upload> k = parse_kept_file(as_bytes(bytes));
            if (!k) {
                report(stn, "Kept upload " + shown + " cannot be read back: left in place");
                continue;
            }
            // A false result and an exception end alike: the file stays in the folder and is tried
            // again at the next start.
            if (!store_kept_upload(stn, cnf, env, *k)) {
                report(stn, "Kept upload " + shown + " could not be stored: left for the next start");
                continue;
            }
            // Only after the upload is stored: a stop between the two steps leaves the file to be
            // stored again instead of losing the upload. If the removal throws, the upload is not
            // counted and its file is reported as left.
            stn.fs.remove(f);
            ++stored;
        } catch (const std::exception& e) {
            report(stn, "Kept upload " + shown + " could not be stored (" + failure_text(e) +
                            "): left for the next start");
        }
    }
    if (stored > 0) {
        const std::string text = fill("%d upload(s) kept at the last stop stored", {static_cast<long long>(stored)});
        put_log(stn, text);
        prt_spooler(stn, stn.style.paint(tone::grbg, "$$ " + text));
    }
    return stored;
}

}  // namespace tsn
