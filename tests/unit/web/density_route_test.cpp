// The density picture of a node's latest uploads as the web service answers
// it: a registered tag's own data folder (by DATA_SYNC), its newest full CSV
// files, the statuses of a bad axis, an unknown tag and a node without full
// CSV data, and the pictures kept so that a reload reads no file.
#include "station_tree.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "core/station.h"
#include "plot/picture.h"
#include "plot_fixtures.h"
#include "web/density_route.h"
#include "web/routes.h"

namespace tsn::web {
namespace {

using namespace tsn::testing;
using plot::axes_csv;
using plot::decode_png;

class density_route_test : public station_test {
protected:
    void TearDown() override {
        stn.set_cnf(nullptr);
        station_test::TearDown();
    }

    void start(std::string_view params = "") {
        make_station("north,A01\nsouth,A02\neast,A03\n", {"A01", "A02", "A03"}, params);
        stn.set_cnf(std::make_shared<const key_tag_sched>(stn.fs, stn.tx, root_, sink_.out_sink(), sink_.err_sink()));
    }

    // An upload of one second at 100 samples a second into the folder of
    // tag under root: X holds x, Y ramps up from 0 to 10, Z holds x squared.
    fs::path upload(const fs::path& root, std::string_view tag, int day, double x) {
        const std::string stamp = "202403" + std::string(day < 10 ? "0" : "") + std::to_string(day) + "120000";
        const fs::path file = root / tag / (stamp + ".csv");
        write(file, axes_csv(stamp, 100, 101, [x](std::size_t i) {
                  return std::array<double, 3>{x, static_cast<double>(i) / 10.0, x * x};
              }));
        return file;
    }

    answer get(const std::string& target, std::string_view method = "GET") {
        return answer_for(stn, {method, target, std::nullopt}, "");
    }

    captured sink_;
    station stn{fs_};
};

TEST_F(density_route_test, StatusOfEachRequest) {
    start();
    for (int day = 1; day <= 3; ++day) upload(root_ / "data", "north", day, day);
    // south stores summary CSV files only; east has no folder yet.
    write(root_ / "data" / "south" / "20240301120000.csv",
          "\xEF\xBB\xBFIdent,A02\nTag,south\nFileName,20240301120000.csv\nODR,100\nN_Samples,101\nEND_Summary,0\n");
    const struct {
        const char* what;
        const char* method;
        const char* target;
        int status;
    } cases[] = {
        {"axis x", "GET", "/api/v1/nodes/north/density.png?axis=x", 200},
        {"axis Z", "GET", "/api/v1/nodes/north/density.png?axis=Z", 200},
        {"axis among others", "GET", "/api/v1/nodes/north/density.png?w=1&axis=y", 200},
        {"head", "HEAD", "/api/v1/nodes/north/density.png?axis=x", 200},
        {"escaped tag", "GET", "/api/v1/nodes/no%72th/density.png?axis=y", 200},
        {"another axis", "GET", "/api/v1/nodes/north/density.png?axis=w", 400},
        {"two axes", "GET", "/api/v1/nodes/north/density.png?axis=xy", 400},
        {"no axis", "GET", "/api/v1/nodes/north/density.png", 400},
        {"empty axis", "GET", "/api/v1/nodes/north/density.png?axis=", 400},
        {"unknown tag", "GET", "/api/v1/nodes/west/density.png?axis=x", 404},
        {"the ID is no tag", "GET", "/api/v1/nodes/A01/density.png?axis=x", 404},
        {"summary CSV only", "GET", "/api/v1/nodes/south/density.png?axis=x", 404},
        {"no data folder", "GET", "/api/v1/nodes/east/density.png?axis=x", 404},
        {"no tag", "GET", "/api/v1/nodes//density.png?axis=x", 404},
        {"a path below the tag", "GET", "/api/v1/nodes/north/x/density.png?axis=x", 404},
        {"escaped slash in the tag", "GET", "/api/v1/nodes/north%2Fx/density.png?axis=x", 404},
        {"out of the data tree", "GET", "/api/v1/nodes/..%2F..%2Fnorth/density.png?axis=x", 400},
        {"post", "POST", "/api/v1/nodes/north/density.png?axis=x", 405},
    };
    for (const auto& c : cases) {
        const answer a = get(c.target, c.method);
        EXPECT_EQ(a.status, c.status) << c.what;
        if (a.status != 200) continue;
        EXPECT_EQ(a.content_type, "image/png") << c.what;
        const plot::decoded_png img = decode_png(a.body);
        EXPECT_EQ(img.width, DENSITY_WIDTH) << c.what;
        EXPECT_EQ(img.height, DENSITY_HEIGHT) << c.what;
    }
}

TEST_F(density_route_test, ThePanelsOfTheNewestFullCsvFilesOneAxisEach) {
    start();
    // Two old uploads of a value far off, then twenty, then a summary CSV
    // file newer than all: the picture is that of the twenty.
    std::vector<fs::path> newest;
    for (int day = 1; day <= 22; ++day) {
        const fs::path f = upload(root_ / "data", "north", day, day <= 2 ? 100.0 : day);
        if (day > 2) newest.push_back(f);
    }
    write(root_ / "data" / "north" / "20240330120000.csv", "Ident,A01\nTag,north\nODR,100\nEND_Summary,0\n");
    std::array<std::string, 3> panels;
    for (int i = 0; i < 3; ++i) {
        const char axis = "xyz"[i];
        const answer a = get(std::string("/api/v1/nodes/north/density.png?axis=") + axis);
        ASSERT_EQ(a.status, 200) << axis;
        EXPECT_EQ(a.body, plot::density_panel(real_files(), newest, axis, DENSITY_WIDTH, DENSITY_HEIGHT).png) << axis;
        panels[static_cast<std::size_t>(i)] = a.body;
    }
    EXPECT_NE(panels[0], panels[1]);
    EXPECT_NE(panels[1], panels[2]);
    EXPECT_NE(panels[0], panels[2]);
}

TEST_F(density_route_test, DataSyncOffAppOnlyDrawsFromTheApplicationFolder) {
    start("DATA_SYNC, off_app_only\n");
    upload(app_, "north", 1, 1.0);
    const answer a = get("/api/v1/nodes/north/density.png?axis=x");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.body, plot::density_panel(real_files(), {app_ / "north" / "20240301120000.csv"}, 'x', DENSITY_WIDTH,
                                          DENSITY_HEIGHT)
                          .png);
    // What lies in the data tree is not this node's data then.
    fs::remove_all(app_ / "north");
    upload(root_ / "data", "north", 2, 2.0);
    EXPECT_EQ(get("/api/v1/nodes/north/density.png?axis=x").status, 404);
}

TEST_F(density_route_test, AReloadIsAnsweredFromTheKeptPictureANewUploadIsDrawn) {
    start();
    std::vector<fs::path> files;
    for (int day = 1; day <= 3; ++day) files.push_back(upload(root_ / "data", "north", day, day));
    const std::string target = "/api/v1/nodes/north/density.png?axis=x";
    const answer first = get(target);
    ASSERT_EQ(first.status, 200);
    const std::string y = plot::density_panel(real_files(), files, 'y', DENSITY_WIDTH, DENSITY_HEIGHT).png;

    // The same files by name, none of them readable as data any more: the
    // kept pictures answer, so no file was read; the other axes were drawn
    // with the first.
    for (const auto& f : files) write(f, "not a data file\n");
    EXPECT_EQ(get(target).body, first.body);
    const answer other = get("/api/v1/nodes/north/density.png?axis=y");
    ASSERT_EQ(other.status, 200);
    EXPECT_EQ(other.body, y);

    // A new upload is a new newest file: drawn anew, from it alone.
    const fs::path fresh = upload(root_ / "data", "north", 4, 4.0);
    const answer after = get(target);
    ASSERT_EQ(after.status, 200);
    EXPECT_NE(after.body, first.body);
    EXPECT_EQ(after.body, plot::density_panel(real_files(), {fresh}, 'x', DENSITY_WIDTH, DENSITY_HEIGHT).png);
}

}  // namespace
}  // namespace tsn::web
