// Calls past the file environment, each of which the check reports, beside
// uses of std::filesystem that are no file operation.
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

void leaks(const fs::path& p) {
    if (fs::exists(p)) return;
    std::filesystem::create_directories(p.parent_path());
    for (const auto& e : fs::directory_iterator(p)) (void)e;
    fs::remove(p / "x");
    const auto size = fs::file_size (p);
    std::ofstream out(p);
    FILE* f = fopen("a", "w");
    ::unlink("a");
    ::fsync(3);
    platform::remove_entry(p);
    const auto t = fs::last_write_time(p); const fs::path q = fs::absolute(p);
    std::filesystem::current_path(p);
}

void no_leaks(const fs::path& p, std::vector<int>& v) {
    const fs::path q = fs::absolute(p) / "a";
    const fs::path here = fs::current_path();
    const auto kind = fs::file_type::regular;
    const auto how = fs::copy_options::overwrite_existing;
    q.filename().replace_extension(".key");
    v.erase(std::remove(v.begin(), v.end(), 1), v.end());
    // fs::remove(p) in a comment, and ::unlink() too
    /* fs::exists(p) in a block comment,
       std::ofstream across lines */ const int n = 0;
    throw fs::filesystem_error("cannot remove", p, std::error_code());
    platform::path_text(p);
    std::ifstreamer not_a_stream;
}
