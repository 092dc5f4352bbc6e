/*
 * Builds file errors from an errno and turns caught failures into operator text: the exception_ptr
 * overload rethrows to reach the other, which takes a filesystem_error apart and puts its paths
 * before the reason.
 */
#include "common/file_error.h"

#include <string_view>
#include <system_error>

#include "platform/files.h"

namespace tsn {

[[noreturn]] void throw_file_error(const char* what, const std::filesystem::path& path, int err) {
    throw std::filesystem::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

std::string failure_text(const std::exception& e) {
    const auto* fe = dynamic_cast<const std::filesystem::filesystem_error*>(&e);
    if (fe == nullptr) return e.what();
    // The library's text is "filesystem error: <what>: <reason> [<path>]
    // [<path2>]"; what the station said is the part before the reason.
    std::string_view what = fe->what();
    constexpr std::string_view frame = "filesystem error: ";
    if (what.starts_with(frame)) what.remove_prefix(frame.size());
    const std::string reason = fe->code().message();
    // Matching the whole reason, not the first colon, keeps colons within what: "open: a: No such
    // file or directory [x]" leaves "open: a".
    if (const auto at = what.find(": " + reason); at != std::string_view::npos) {
        what = what.substr(0, at);
    } else if (const auto bracket = what.find(" ["); bracket != std::string_view::npos) {
        what = what.substr(0, bracket);
    }
    std::string text(what);
    if (!fe->path1().empty()) text += " " + platform::path_text(fe->path1());
    if (!fe->path2().empty()) text += " -> " + platform::path_text(fe->path2());
    // A zero code adds no reason, so the text ends with the paths.
    if (fe->code()) text += ": " + reason;
    return text;
}

std::string failure_text(const std::exception_ptr& e) {
    try {
        // rethrow_exception needs a non-null pointer; null falls through to the last return, as
        // non-standard exceptions do.
        if (e) std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return failure_text(ex);
    } catch (...) {
    }
    return "an unknown failure";
}

}  // namespace tsn
