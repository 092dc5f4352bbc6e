// Whether a test of the Windows build runs under wine rather than Windows:
// a few behaviours of the system are wine's own (see the tests that ask).
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

namespace tsn::platform {

inline bool under_wine() {
#ifdef _WIN32
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
    return false;
#endif
}

}  // namespace tsn::platform
