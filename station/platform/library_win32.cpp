#include "platform/library.h"

#include "platform/win32_headers.h"

namespace tsn::platform {

namespace {
// The failure of the last call in this thread, 0 when none (GetLastError is
// overwritten by unrelated calls, so it is taken at once).
thread_local DWORD LAST_ERROR = 0;
}  // namespace

library_handle open_library(const char* path) noexcept {
    HMODULE lib = LoadLibraryA(path);
    LAST_ERROR = lib == nullptr ? GetLastError() : 0;
    return reinterpret_cast<library_handle>(lib);
}

void* library_symbol(library_handle library, const char* name) noexcept {
    FARPROC sym = GetProcAddress(reinterpret_cast<HMODULE>(library), name);
    LAST_ERROR = sym == nullptr ? GetLastError() : 0;
    return reinterpret_cast<void*>(sym);
}

std::string library_error() {
    const DWORD err = LAST_ERROR;
    LAST_ERROR = 0;
    if (err == 0) return {};
    char* text = nullptr;
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, err, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string out = n > 0 && text != nullptr ? std::string(text, n) : "error " + std::to_string(err);
    if (text != nullptr) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace tsn::platform
