#include "measure/sigfilt_binding.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <list>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include "platform/files.h"
#include "platform/library.h"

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

// The station refuses to start without the library and says which one:
// run from a folder without it (the DLL is taken from the working folder on
// Windows; on Linux the loader searches without LD_LIBRARY_PATH).
TEST(FilterBinding, ProgramWithoutLibraryStopsAndNamesIt) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("tsn_nolib_" + std::to_string(tsn::platform::process_id()));
    fs::create_directories(dir / "bin");
    const fs::path program = dir / "bin" / fs::path(TSN_BASE_PATH).filename();
    fs::copy_file(TSN_BASE_PATH, program, fs::copy_options::overwrite_existing);
#ifdef _WIN32
    // No console and no input: the "pause" at exit returns at once.
    const std::string cmd = "cd /d \"" + tsn::platform::path_text(dir) + "\" && bin\\" +
                            tsn::platform::path_text(program.filename()) + " <NUL 2>&1";
    FILE* p = ::_popen(cmd.c_str(), "r");
#else
    const std::string cmd = "cd '" + dir.string() + "' && env -u LD_LIBRARY_PATH ./bin/tsn_base 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
#endif
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
#ifdef _WIN32
    const int exit_code = ::_pclose(p);
#else
    const int status = ::pclose(p);
    EXPECT_TRUE(WIFEXITED(status));
    const int exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    fs::remove_all(dir);
    EXPECT_NE(exit_code, 0);
    // ".\sigfilt64.dll" on Windows, "libsigfilt.so" on Linux.
    EXPECT_NE(out.find(tsn::platform::library_file("sigfilt")), std::string::npos) << out;
}

}  // namespace
