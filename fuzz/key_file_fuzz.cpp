// The bytes of one key file, through the check the registry step runs on
// every file in connection_keys (parse_key_file), under two names: the one
// the file's own ID field suggests (<ID>.key) and a fixed one.
//
// Properties: only 80-byte files are accepted; an accepted file gives the
// ID its name starts with and the 64 bytes after the ID field as the key,
// and its ID field begins with that ID; an 80-byte file whose ID field
// holds valid UTF-8 before its first NUL is accepted under its own name; a
// rejected file has a finding that names the file.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/text.h"
#include "config/conf_parser.h"
#include "config/messages.h"
#include "fuzz_check.h"

namespace {

void check(std::string_view name, std::string_view bytes) {
    using namespace tsn;
    const key_file_entry e = parse_key_file(default_texts(), name, bytes);
    if (!e.ok) {
        FUZZ_CHECK(e.error.starts_with(std::string(name) + ", ") && e.key.empty() && e.id.empty());
        return;
    }
    FUZZ_CHECK(bytes.size() == 80 && e.error.empty());
    FUZZ_CHECK(e.id == name.substr(0, name.find('.')));
    FUZZ_CHECK(e.id.size() <= 16 && bytes.starts_with(e.id) && is_valid_utf8(e.id));
    FUZZ_CHECK(e.key == bytes.substr(16));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tsn;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string_view field = bytes.substr(0, std::min<std::size_t>(size, 16));
    const std::string_view id = field.substr(0, field.find('\0'));
    // A file name shows undecodable bytes as \xNN, as the loader shows it.
    const std::string own_name = decode_utf8_lossy(id) + ".key";
    check(own_name, bytes);
    check("A01.key", bytes);
    if (size == 80 && is_valid_utf8(id)) FUZZ_CHECK(parse_key_file(default_texts(), own_name, bytes).ok);
    if (size != 80) FUZZ_CHECK(!parse_key_file(default_texts(), own_name, bytes).ok);
    return 0;
}
