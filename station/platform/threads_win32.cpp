// SetThreadDescription exists from Windows 10 1607 on and is not declared
// by every toolchain's headers: it is looked up at run time, and a system
// without it leaves threads unnamed.
#include "platform/threads.h"

#include "platform/win32_headers.h"
#include "platform/win32_text.h"

#include <bit>

namespace tsn::platform {

namespace {

using set_description_fn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

set_description_fn set_description() noexcept {
    static const set_description_fn fn = [] {
        const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
        const FARPROC proc = kernel != nullptr ? GetProcAddress(kernel, "SetThreadDescription") : nullptr;
        return proc != nullptr ? std::bit_cast<set_description_fn>(proc) : nullptr;
    }();
    return fn;
}

}  // namespace

void name_this_thread(std::string_view name) noexcept {
    const set_description_fn set = set_description();
    if (set == nullptr) return;
    try {
        set(GetCurrentThread(), win32::wide_of(name).c_str());
    } catch (...) {
        // A name is a help for the tools only: without memory, none.
    }
}

}  // namespace tsn::platform
