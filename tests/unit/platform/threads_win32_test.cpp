// Thread names on Windows, read back as the system's tools read them
// (GetThreadDescription, looked up at run time like the name's setter).
// Runs under wine in the x64 Windows build.
#include "platform/threads.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <bit>
#include <string>
#include <thread>

namespace tsn::platform {
namespace {

using get_description_fn = HRESULT(WINAPI*)(HANDLE, PWSTR*);

std::wstring system_name_after(const std::string& name) {
    const FARPROC proc = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription");
    if (proc == nullptr) return L"(no GetThreadDescription)";
    const auto get = std::bit_cast<get_description_fn>(proc);
    std::wstring seen;
    std::thread([&] {
        name_this_thread(name);
        PWSTR text = nullptr;
        if (get(GetCurrentThread(), &text) >= 0 && text != nullptr) {
            seen = text;
            LocalFree(text);
        }
    }).join();
    return seen;
}

TEST(threads_win32, names_are_whole_and_utf8_becomes_the_systems_text) {
    EXPECT_EQ(system_name_after("TCP-000042"), L"TCP-000042");
    EXPECT_EQ(system_name_after("a name longer than fifteen bytes"), L"a name longer than fifteen bytes");
    EXPECT_EQ(system_name_after("\xE6\xB8\xAC\xE5\xAE\x9A"), L"\u6E2C\u5B9A");
}

}  // namespace
}  // namespace tsn::platform
