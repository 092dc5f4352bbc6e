// Whether the console is a Windows console, for the few console texts whose
// colours differ by system (common/console_styles.h). Header only; any
// thread.
#pragma once

namespace tsn::platform {

#ifdef _WIN32
inline constexpr bool WINDOWS_CONSOLE = true;
#else
inline constexpr bool WINDOWS_CONSOLE = false;
#endif

}  // namespace tsn::platform
