#include "measure/sigfilt_binding.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <list>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

TEST(FilterBinding, WrappersCopyConvertAndFilter) {
    const std::list<int> counts = {1, 1, 1};
    EXPECT_EQ(tsn::EEMA(counts, 0.5, 0.5, 0.0), (std::vector<double>{0.5, 0.75, 0.875}));
    EXPECT_EQ(tsn::HPF(counts, 0.5, 0.5, 0.0), (std::vector<double>{1.0, 0.5, 0.25}));
    EXPECT_EQ(counts, (std::list<int>{1, 1, 1}));

    const std::vector<double> x = {3.0, -1.0, 4.0};
    EXPECT_EQ(tsn::HPF(x, 1.0, 0.0, 10.0), (std::vector<double>{-7.0, -4.0, 5.0}));
    EXPECT_EQ(x, (std::vector<double>{3.0, -1.0, 4.0}));

    std::vector<double> owned = {1.0, 2.0};
    const double* buffer = owned.data();
    const auto out = tsn::EEMA(std::move(owned), 0.0, 1.0, 7.0);
    EXPECT_EQ(out, (std::vector<double>{7.0, 7.0}));
    EXPECT_EQ(out.data(), buffer);  // filtered where it lay

    EXPECT_TRUE(tsn::EEMA(std::vector<int>{}, 1.0, 1.0, 1.0).empty());
    EXPECT_TRUE(tsn::HPF(std::array<double, 0>{}, 1.0, 1.0, 1.0).empty());
}

// The station refuses to start without the library and says which one.
TEST(FilterBinding, ProgramWithoutLibraryStopsAndNamesIt) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("tsn_nolib_" + std::to_string(getpid()));
    fs::create_directories(dir / "bin");
    fs::copy_file(TSN_BASE_PATH, dir / "bin" / "tsn_base", fs::copy_options::overwrite_existing);
    const std::string cmd = "cd '" + dir.string() + "' && env -u LD_LIBRARY_PATH ./bin/tsn_base 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    const int status = pclose(p);
    fs::remove_all(dir);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_NE(WEXITSTATUS(status), 0);
    EXPECT_NE(out.find("libsigfilt.so"), std::string::npos) << out;
}

}  // namespace
