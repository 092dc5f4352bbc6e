// Test helpers for the configuration object: a fresh station root in a
// temporary folder per test, a fixed clock, an explicit time zone, captured
// console lines, and running a check without root privileges.
#pragma once

#include "fault_env.h"
#include "time_zone.h"
#include "unprivileged.h"

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_env.h"
#include "common/text_file.h"
#include "config/conf_parser.h"
#include "config/messages.h"
#include "platform/files.h"

namespace tsn::testing {

namespace fs = std::filesystem;

inline std::string replace_all(std::string s, std::string_view from, std::string_view to) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
        s.replace(at, from.size(), to);
    }
    return s;
}

inline fs::path fixtures_dir() { return fs::path(TSN_FIXTURES_DIR) / "config"; }

// The real file system, for the tests' own reading and writing of fixtures.
inline file_env& real_files() {
    static file_env plain;
    return plain;
}

// 2024-03-14 10:00:00 in Asia/Tokyo.
inline constexpr double T0_TOKYO = 1710378000.0;

// The clock the code under test reads; tests move it.
inline double FIXED_NOW = T0_TOKYO;
inline double fixed_clock() noexcept { return FIXED_NOW; }

// Makes link, a symbolic link to target (a folder when folder is true).
// False where this system or user makes none (the MinGW C++ library on
// Windows does not): the caller leaves out what needs the link.
inline bool make_link(const fs::path& target, const fs::path& link, bool folder) {
    std::error_code ec;
    if (folder) {
        fs::create_directory_symlink(target, link, ec);
    } else {
        fs::create_symlink(target, link, ec);
    }
    return !ec;
}

// A key file's bytes: the ID filled up with NUL to 16 bytes, then 64 key
// bytes that depend on seed.
inline std::string key_bytes(std::string_view id_field, unsigned seed = 1) {
    std::string b(id_field.substr(0, 16));
    b.resize(16, '\0');
    for (unsigned i = 0; i < 64; ++i) b += static_cast<char>((seed * 37 + i * 11) & 0xFF);
    return b;
}

// Console lines a configuration object printed, by sink.
struct captured {
    std::vector<std::string> out;
    std::vector<std::string> err;
    console_sink out_sink() {
        return [this](std::string_view s) { out.emplace_back(s); };
    }
    console_sink err_sink() {
        return [this](std::string_view s) { err.emplace_back(s); };
    }
};

// A station root (TSRN_ROOT) and its application folder in a fresh temporary
// folder, removed at the end of the test. Times are fixed at T0 in Tokyo
// unless the test says otherwise.
class station_test : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        dir_ = fs::temp_directory_path() / ("tsn_config_" + std::to_string(platform::process_id()) + "_" + name);
        remove_tree(dir_);
        fs::create_directories(dir_);
        root_ = dir_ / "TSRN_ROOT";
        app_ = dir_ / "application_folder_of_the_station";
        set_tz("Asia/Tokyo");
        FIXED_NOW = T0_TOKYO;
        fs_.clock = &fixed_clock;
    }
    void TearDown() override {
        fs_.heal();
        remove_tree(dir_);
    }

    // Removes dir and all in it, read-only entries too (Windows removes no
    // read-only file; a process id comes round again under wine).
    static void remove_tree(const fs::path& dir) {
        std::error_code ec;
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add, ec);
        for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            std::error_code ignored;
            if (!it->is_symlink(ignored)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
        fs::remove_all(dir, ec);
    }

    // A minimal valid station: parameters (extra lines appended), the given
    // tags.conf, one key file per listed ID, a default schedule.
    void make_station(std::string_view tags_conf, const std::vector<std::string>& key_ids,
                      std::string_view extra_params = "", std::string_view schedule = "*, daily, 00:00, +01:00*?\n") {
        fs::create_directories(root_ / "connection_keys");
        write_params(extra_params);
        write(root_ / "tags.conf", tags_conf);
        write(root_ / "schedule.conf", schedule);
        unsigned seed = 1;
        for (const auto& id : key_ids) write(root_ / "connection_keys" / (id + ".key"), key_bytes(id, seed++));
    }

    // The fixture station (tests/fixtures/config/station) copied into the
    // test's folder, its parameter file pointing at the test's application folder.
    void copy_fixture_station() {
        fs::copy(fixtures_dir() / "station", root_, fs::copy_options::recursive);
        const std::string conf = read(root_ / "app_root.conf.in");
        fs::remove(root_ / "app_root.conf.in");
        write(root_ / "app_root.conf", replace_all(conf, "@APP_ROOT@", app_.string()));
    }

    // An expected file of tests/fixtures/config/expected, with the test's
    // application folder in place of @APP_ROOT@.
    std::string expected(std::string_view name) const {
        return replace_all(read(fixtures_dir() / "expected" / name), "@APP_ROOT@", app_.string());
    }

    void write_params(std::string_view extra) {
        write(root_ / "app_root.conf", "APP_ROOT, " + app_.string() + "\nDATA_GEN, 3\n" + std::string(extra));
    }

    static void write(const fs::path& p, std::string_view bytes) {
        fs::create_directories(p.parent_path());
        write_file_atomic(real_files(), p, bytes);
    }

    static std::string read(const fs::path& p) { return read_file_bytes(real_files(), p); }

    // The lines of a report file after the byte-order mark and the title.
    static std::vector<std::string> findings(const fs::path& p);

    // What the code under test works through: the real file system with
    // the fixed clock, and faults where a test adds them.
    test::fault_env fs_;
    // The texts the configuration reads (a test may choose another language).
    lang_texts tx_;
    fs::path dir_;
    fs::path root_;
    fs::path app_;
};

inline std::vector<std::string> station_test::findings(const fs::path& p) {
    const std::string all = read_file_bytes(real_files(), p);
    const std::string head = "\xEF\xBB\xBF" "Generated by tessarin Base Station App. 3.0.4";
    EXPECT_EQ(all.substr(0, head.size()), head) << p;
    const auto body = all.find("\n\n");
    std::vector<std::string> lines;
    if (body == std::string::npos) return lines;
    std::size_t at = body + 2;
    while (at < all.size()) {
        const auto end = all.find('\n', at);
        lines.push_back(all.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

// Opens every folder and file under dir to all users, so an unprivileged
// child can read the tree and write where a station writes.
inline void open_tree(const fs::path& dir) {
    fs::permissions(dir, fs::perms::all);
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        fs::permissions(e.path(), e.is_directory() ? fs::perms::all
                                                   : fs::perms::owner_read | fs::perms::owner_write |
                                                         fs::perms::group_read | fs::perms::group_write |
                                                         fs::perms::others_read | fs::perms::others_write);
    }
}

}  // namespace tsn::testing
