// The Windows loading rule: a path with a folder names a file relative to
// the working directory and nothing else; a plain name goes through the
// loader's search, which includes the program's own folder. Runs (x64,
// under wine) beside two probe libraries that its CMakeLists.txt builds:
// one of the program's width and one of the other width.
#include "platform/library.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <string>

namespace tsn::platform {
namespace {

namespace fs = std::filesystem;

// Runs with the working directory set to dir for its life.
class in_folder {
public:
    explicit in_folder(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~in_folder() { fs::current_path(old_); }
    in_folder(const in_folder&) = delete;
    in_folder& operator=(const in_folder&) = delete;

private:
    fs::path old_;
};

fs::path program_folder() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return fs::path(path).parent_path();
}

TEST(library_win32, the_own_library_is_of_the_programs_width_in_the_working_directory) {
    EXPECT_EQ(library_file("sigfilt"), sizeof(void*) == 8 ? ".\\sigfilt64.dll" : ".\\sigfilt32.dll");
    const in_folder here(program_folder());
    const library_handle lib = open_library(library_file("tsn_probe").c_str());
    ASSERT_NE(lib, nullptr) << library_error();
    EXPECT_NE(library_symbol(lib, "tsn_probe"), nullptr) << library_error();
    EXPECT_EQ(library_symbol(lib, "tsn_no_such_export"), nullptr);
    const std::string missing = library_error();
    EXPECT_NE(missing.find("tsn_no_such_export"), std::string::npos) << missing;
}

// From another working directory the copy beside the program is not found
// by the folder form, only by the plain name.
TEST(library_win32, the_copy_beside_the_program_is_not_found_from_elsewhere) {
    const fs::path elsewhere = program_folder() / "elsewhere";
    fs::create_directories(elsewhere);
    const in_folder there(elsewhere);
    EXPECT_EQ(open_library(library_file("tsn_probe").c_str()), nullptr);
    const std::string text = library_error();
    EXPECT_NE(text.find(library_file("tsn_probe")), std::string::npos) << text;
    EXPECT_NE(open_library("tsn_probe64.dll"), nullptr) << library_error();
}

// A library of the other width is refused, with the system's text naming it.
TEST(library_win32, a_library_of_the_other_width_is_refused) {
    const in_folder here(program_folder());
    EXPECT_EQ(open_library(".\\tsn_probe32.dll"), nullptr);
    const std::string text = library_error();
    EXPECT_NE(text.find("tsn_probe32.dll"), std::string::npos) << text;
    EXPECT_EQ(text.find("%1"), std::string::npos) << text;
}

}  // namespace
}  // namespace tsn::platform
