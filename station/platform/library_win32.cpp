// LoadLibraryExW: the path is UTF-8 in the station and UTF-16 for the
// system. A path with a folder in it is made absolute against the working
// directory first, so that exactly that file is loaded and the loader's
// search order plays no part; the library's own dependencies are then
// searched in its folder first. A plain name is searched the usual way.
#include "platform/library.h"

#include "platform/win32_headers.h"
#include "platform/win32_text.h"

#include <string>

namespace tsn::platform {

namespace {

// The failure of the last call in this thread, 0 when none (GetLastError is
// overwritten by unrelated calls, so it is taken at once), and the library
// or symbol name it was about: the system's texts mostly leave it out.
thread_local DWORD LAST_ERROR = 0;
thread_local std::string LAST_NAME;

void remember(const char* name) noexcept {
    try {
        LAST_NAME = name;
    } catch (...) {
        LAST_NAME.clear();
    }
}

bool has_folder(std::wstring_view path) noexcept { return path.find_first_of(L"\\/") != std::wstring_view::npos; }

// The absolute form of path; empty when the system cannot make one.
std::wstring absolute(const std::wstring& path) {
    const DWORD n = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return {};
    std::wstring full(n, L'\0');
    const DWORD written = GetFullPathNameW(path.c_str(), n, full.data(), nullptr);
    if (written == 0 || written >= n) return {};
    full.resize(written);
    return full;
}

}  // namespace

std::string library_file(std::string_view name) {
    constexpr const char* width = sizeof(void*) == 8 ? "64" : "32";
    return ".\\" + std::string(name) + width + ".dll";
}

library_handle open_library(const char* path) noexcept {
    HMODULE lib = nullptr;
    remember(path);
    try {
        std::wstring name = win32::wide_of(path);
        if (has_folder(name)) {
            name = absolute(name);
            if (name.empty()) {
                LAST_ERROR = GetLastError() != 0 ? GetLastError() : ERROR_BAD_PATHNAME;
                return nullptr;
            }
            lib = LoadLibraryExW(name.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        } else {
            lib = LoadLibraryExW(name.c_str(), nullptr, 0);
        }
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    LAST_ERROR = lib == nullptr ? GetLastError() : 0;
    return reinterpret_cast<library_handle>(lib);
}

void* library_symbol(library_handle library, const char* name) noexcept {
    FARPROC sym = GetProcAddress(reinterpret_cast<HMODULE>(library), name);
    LAST_ERROR = sym == nullptr ? GetLastError() : 0;
    if (sym == nullptr) remember(name);
    return reinterpret_cast<void*>(sym);
}

std::string library_error() {
    const DWORD err = LAST_ERROR;
    LAST_ERROR = 0;
    if (err == 0) return {};
    std::string text = win32::system_message(err);
    // A few texts name the file by an insert ("%1 is not a valid Win32
    // application."); the others get the name in front, as dlerror gives it.
    if (const std::size_t at = text.find("%1"); at != std::string::npos) return text.replace(at, 2, LAST_NAME);
    return LAST_NAME + ": " + text;
}

}  // namespace tsn::platform
