// Text rules shared by every file the station reads or writes: UTF-8 with
// undecodable bytes shown as \xNN, Unicode line breaks, Unicode white space.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tsn {

// The byte-order mark U+FEFF as UTF-8.
inline constexpr std::string_view UTF8BOM = "\xEF\xBB\xBF";

// Valid UTF-8 sequences pass unchanged; every byte that does not start or
// continue a valid sequence becomes the four characters \xNN (lower-case hex).
std::string decode_utf8_lossy(std::string_view bytes);

// True when bytes are entirely valid UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view bytes);

// A byte that does not start or continue a valid UTF-8 sequence: where it
// stands (1 for the first byte) and its value.
struct undecodable_byte {
    std::size_t position;
    unsigned char value;
};

// Every undecodable byte of bytes, in order (none for valid UTF-8).
std::vector<undecodable_byte> undecodable_bytes(std::string_view bytes);

// True when name may be one component of a path: not empty, not "." or "..",
// without "/", "\\" or NUL. A tag names its node's data folder, an ID its
// timing dump: either must pass before it becomes part of a path.
bool safe_path_part(std::string_view name) noexcept;

// Splits at line breaks: LF, CR LF, CR, VT, FF, FS, GS, RS, NEL, LS and PS.
// A break at the very end does not start another (empty) line.
std::vector<std::string> split_lines(std::string_view text);

// Removes white space (ASCII and Unicode spaces, line breaks) at both ends.
std::string_view trim(std::string_view s);

// The part of a configuration line before any "#" (a comment), trimmed.
std::string_view uncommented(std::string_view line);

// Splits at every occurrence of sep; n separators give n + 1 items.
std::vector<std::string_view> split(std::string_view s, char sep);

// The text with ASCII letters in lower case; every other byte (UTF-8
// sequences included) unchanged.
std::string ascii_lower(std::string_view s);

// Escapes bytes that are not printable ASCII as \xNN, for showing untrusted
// text (a node ID from the network, say) on the console or in the log.
std::string printable(std::string_view bytes);

// The text without its terminal control: escape sequences (ESC "[" ... a
// final letter, or ESC and one character) and the bell removed, for a file
// or a pipe that shows them as noise.
std::string without_styles(std::string_view text);

}  // namespace tsn
