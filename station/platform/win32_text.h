// Text between the station (UTF-8) and the Windows API (UTF-16), and the
// system's own text for an error number. Win32 sources of this floor only.
#pragma once

#include <string>
#include <string_view>

namespace tsn::platform::win32 {

// UTF-16 of UTF-8 text; invalid bytes become U+FFFD.
std::wstring wide_of(std::string_view utf8);
// UTF-8 of UTF-16 text; unpaired surrogates become U+FFFD.
std::string utf8_of(std::wstring_view wide);

// The system's message for error number err (GetLastError, WSAGetLastError)
// in the user's language, without the line break it ends with; "error N"
// when the system has none.
std::string system_message(unsigned long err);

}  // namespace tsn::platform::win32
