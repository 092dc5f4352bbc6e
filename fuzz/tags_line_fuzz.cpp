// tags.conf text as its bytes, decoded and split into lines the way the
// registry step reads the file, each line through the check the step runs
// on it (parse_tags_line).
//
// Properties: a registered line gives a tag and an ID that are neither empty
// nor padded and hold no comma or "#"; a line has at most one finding, which
// names its line number; and "tag, ID" written back registers the same pair
// without a finding.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "config/conf_parser.h"
#include "config/messages.h"
#include "fuzz_check.h"

namespace {

void check_name(const std::string& s) {
    FUZZ_CHECK(!s.empty());
    FUZZ_CHECK(tsn::trim(s) == s);
    FUZZ_CHECK(s.find(',') == std::string::npos && s.find('#') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tsn;
    std::string text = decode_utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
    if (text.starts_with(UTF8BOM)) text.erase(0, UTF8BOM.size());
    const std::vector<std::string> lines = split_lines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto number = static_cast<long long>(i + 1);
        const tags_line_entry e = parse_tags_line(default_texts(), lines[i], number);
        FUZZ_CHECK(e.errors.size() <= 1);
        for (const std::string& finding : e.errors) FUZZ_CHECK(finding.starts_with(std::to_string(number) + ", "));
        if (!e.ok) {
            FUZZ_CHECK(e.tag.empty() && e.id.empty());
            continue;
        }
        check_name(e.tag);
        check_name(e.id);
        const tags_line_entry again = parse_tags_line(default_texts(), e.tag + ", " + e.id, number);
        FUZZ_CHECK(again.ok && again.errors.empty());
        FUZZ_CHECK(again.tag == e.tag && again.id == e.id);
    }
    return 0;
}
