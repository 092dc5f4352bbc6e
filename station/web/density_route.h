// GET /api/v1/nodes/<tag>/density.png?axis=x|y|z: the density picture of a
// registered node's latest full-CSV uploads, one panel per axis, drawn by
// the same code as tsn_plot (plot/picture.h): the high-pass filtered
// acceleration of that axis (HAccX, HAccY or HAccZ) of the newest
// DENSITY_FILES data files of the node's folder, over the whole recording
// and the range of its values, in the one colour map of tsn_plot; the page
// names the axis of each panel.
//
// The node's folder is the one its uploads are stored in, by the
// configuration in force: DATA_SYNC off_app_only puts them in the
// application folder, every other value in TSRN_ROOT/data. A path is made
// only from a tag the registry holds. The files drawn are the newest
// DENSITY_FILES full CSV files among the folder's newest DENSITY_CANDIDATES
// ".csv" files, by the sample time in their names (as tsn_plot --last
// chooses them): summary CSV files are left out (after a change of
// FILE_TYPE a folder holds both), and container files are no ".csv" files.
//
// Drawing twenty files of 5 MB takes a while, so the three axes' panels
// are drawn together from one read of the files, and the pictures are
// kept: the last DENSITY_KEPT of them, each under its folder, axis, newest
// ".csv" file name and number of candidates, so a reload answers at once
// and a new upload draws anew. The cache is the process's own (under its
// own mutex, held only to find or keep a picture); it is made on first use
// and never emptied. The files are read on the thread that asks, which is
// the web service's, never a node's.
//
// Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tsn {
class station;
}

namespace tsn::web {

inline constexpr std::size_t DENSITY_FILES = 20;
inline constexpr std::size_t DENSITY_CANDIDATES = 5 * DENSITY_FILES;
inline constexpr std::uint32_t DENSITY_WIDTH = 800;
inline constexpr std::uint32_t DENSITY_HEIGHT = 240;
inline constexpr std::size_t DENSITY_KEPT = 64;

struct density_reply {
    // 200 with the picture; 400 for an axis other than x, y or z; 404 for a
    // tag that is not registered, or a node without full CSV data; 503 in a
    // build without pictures (Windows: no PNG encoder).
    int status = 200;
    std::string png;
};

// The answer for the tag of a path judge() routed to route::node_density
// (its decoded segment) and the axis of target's query. Throws when a
// picture cannot be encoded.
density_reply density_png(station& stn, std::string_view tag, std::string_view target);

}  // namespace tsn::web
