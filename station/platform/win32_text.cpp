/*
 * Each conversion calls the Windows API twice, first without an output buffer to learn the length
 * and then to fill a string of that size. A sizing call that fails gives an empty string, not an
 * error. system_message lets Windows allocate the text, trims it and sends it through utf8_of.
 */
#include "platform/win32_text.h"

#include "platform/win32_headers.h"

#include <algorithm>
#include <climits>
#include <memory>

namespace tsn::platform::win32 {

namespace {
// FormatMessageW's buffer is the caller's to free with LocalFree.
struct local_free {
    void operator()(wchar_t* p) const noexcept { LocalFree(p); }
};
}  // namespace

std::wstring wide_of(std::string_view utf8) {
    if (utf8.empty()) return {};
    // The API takes an int length, where -1 means NUL-terminated text; longer input is cut at
    // INT_MAX instead of wrapping.
    const int size = static_cast<int>(std::min<std::size_t>(utf8.size(), INT_MAX));
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    if (n <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), n);
    return wide;
}

std::string utf8_of(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int size = static_cast<int>(std::min<std::size_t>(wide.size(), INT_MAX));
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string utf8(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), n, nullptr, nullptr);
    return utf8;
}

std::string system_message(unsigned long err) {
    wchar_t* text = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, err, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    // Takes ownership before the string work below, which can throw; when the call failed the
    // pointer is null and nothing is freed.
    const std::unique_ptr<wchar_t, local_free> owner(text);
    std::wstring_view wide = n > 0 && text != nullptr ? std::wstring_view(text, n) : std::wstring_view();
    while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ')) {
        wide.remove_suffix(1);
    }
    return wide.empty() ? "error " + std::to_string(err) : utf8_of(wide);
}

}  // namespace tsn::platform::win32
