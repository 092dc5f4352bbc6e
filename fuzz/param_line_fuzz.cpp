// One line of app_root.conf (or private/debug.conf) as its bytes, through
// the check the parameter loader runs on every line (parse_param_line).
//
// Properties: a line is blank, sets one parameter or is rejected, never two
// of these; a value has the kind of its parameter and lies in its range;
// warnings name catalogue texts that exist; and the value, written back in
// its plain form ("name, value"), is read again as the same value, bit for
// bit for real numbers.
#include <bit>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "config/app_params.h"
#include "config/messages.h"
#include "fuzz_check.h"

namespace {

using namespace tsn;

const param_spec* spec_of(const std::string& name) {
    for (const param_spec& p : param_table()) {
        if (name == p.name) return &p;
    }
    return nullptr;
}

bool has_kind(const param_value& v, param_kind k) {
    switch (k) {
        case param_kind::text: return std::holds_alternative<std::string>(v);
        case param_kind::whole: return std::holds_alternative<long long>(v);
        case param_kind::real: return std::holds_alternative<double>(v);
        case param_kind::flag: return std::holds_alternative<bool>(v);
        case param_kind::list: return std::holds_alternative<std::vector<std::string>>(v);
    }
    return false;
}

// The value as an operator would write it: flags as the one word each
// accepts ("yes" switches on, "disable" switches off), lists as words.
std::string plain_text(const param_value& v) {
    if (const auto* b = std::get_if<bool>(&v)) return *b ? "yes" : "disable";
    if (const auto* list = std::get_if<std::vector<std::string>>(&v)) {
        std::string out;
        for (const std::string& w : *list) out += (out.empty() ? "" : " ") + w;
        return out;
    }
    return param_value_text(v);
}

bool same_value(const param_value& a, const param_value& b) {
    if (a.index() != b.index()) return false;
    if (const auto* x = std::get_if<double>(&a)) return std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(std::get<double>(b));
    return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const param_line_result r = parse_param_line(line);

    for (const conf_key key : r.warnings) {
        FUZZ_CHECK(key == conf_msg::m028 || key == conf_msg::m029);
        FUZZ_CHECK(!default_texts().conf[key].empty());
    }
    FUZZ_CHECK(!(r.value && r.error));
    FUZZ_CHECK(!r.not_a_number || r.error);
    if (r.error) FUZZ_CHECK(!r.error->empty());
    if (!r.value) {
        FUZZ_CHECK(r.name.empty());
        return 0;
    }

    const param_spec* spec = spec_of(r.name);
    FUZZ_CHECK(spec != nullptr);
    FUZZ_CHECK(has_kind(*r.value, spec->kind));
    if (const auto* d = std::get_if<double>(&*r.value)) FUZZ_CHECK(std::isfinite(*d));
    if (r.name == "sched_offset") FUZZ_CHECK(std::get<long long>(*r.value) >= 0 && std::get<long long>(*r.value) <= 60);
    if (r.name == "clkcal_minute") {
        FUZZ_CHECK(std::get<long long>(*r.value) >= 1 && std::get<long long>(*r.value) <= 1440);
    }
    (void)param_value_text(*r.value);

    const std::string again_line = r.name + ", " + plain_text(*r.value);
    const param_line_result again = parse_param_line(again_line);
    FUZZ_CHECK(!again.error);
    FUZZ_CHECK(again.value && again.name == r.name);
    FUZZ_CHECK(same_value(*again.value, *r.value));
    return 0;
}
