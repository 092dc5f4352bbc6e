#include "platform/threads.h"

#include "platform/win32_headers.h"

#include <algorithm>
#include <climits>
#include <string>

namespace tsn::platform {

void name_this_thread(std::string_view name) noexcept {
    try {
        const int size = static_cast<int>(std::min<std::size_t>(name.size(), INT_MAX));
        const int n = MultiByteToWideChar(CP_UTF8, 0, name.data(), size, nullptr, 0);
        std::wstring wide(static_cast<std::size_t>(n), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, name.data(), size, wide.data(), n);
        SetThreadDescription(GetCurrentThread(), wide.c_str());
    } catch (...) {
        // A name is a help for the tools only: without memory, none.
    }
}

}  // namespace tsn::platform
