// Loading a shared library at run time: the filter library that is built
// beside the tests (found by its plain name through the program's RUNPATH),
// and the system's text when a library or a symbol is missing.
#include "platform/library.h"

#include <gtest/gtest.h>

#include <string>

namespace tsn::platform {
namespace {

TEST(library, opens_by_plain_name_and_finds_an_export) {
    EXPECT_EQ(library_file("sigfilt"), "libsigfilt.so");
    const library_handle lib = open_library(library_file("sigfilt").c_str());
    ASSERT_NE(lib, nullptr) << library_error();
    EXPECT_NE(library_symbol(lib, "EEMA"), nullptr) << library_error();
    EXPECT_NE(library_symbol(lib, "HPF"), nullptr) << library_error();
    EXPECT_EQ(library_error(), "");
}

// The text names what is missing, so the station's message says which
// library or export it lacks; reading the text clears it.
TEST(library, a_missing_library_or_symbol_is_named_in_the_error_text) {
    EXPECT_EQ(open_library("libtsn_no_such_library.so"), nullptr);
    const std::string missing_lib = library_error();
    EXPECT_NE(missing_lib.find("libtsn_no_such_library.so"), std::string::npos) << missing_lib;
    EXPECT_EQ(library_error(), "");

    const library_handle lib = open_library("libsigfilt.so");
    ASSERT_NE(lib, nullptr) << library_error();
    EXPECT_EQ(library_symbol(lib, "tsn_no_such_export"), nullptr);
    const std::string missing_sym = library_error();
    EXPECT_NE(missing_sym.find("tsn_no_such_export"), std::string::npos) << missing_sym;

    // A failure before a successful look-up is not reported for it.
    EXPECT_EQ(open_library("libtsn_no_such_library.so"), nullptr);
    EXPECT_NE(library_symbol(lib, "EEMA"), nullptr);
    EXPECT_EQ(library_error(), "");
}

}  // namespace
}  // namespace tsn::platform
