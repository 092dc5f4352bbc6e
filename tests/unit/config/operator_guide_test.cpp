// The operator's guide (docs/operator-guide.md) against the station's own
// parameter table: its table of app_root.conf lists every parameter the
// station knows, in the table's order, and no other, each with the default
// the station uses, so the guide cannot drift from the code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/app_params.h"

using namespace tsn;

namespace {

struct guide_row {
    std::string name;     // as written: upper case
    std::string default_cell;
};

std::string trimmed(std::string s) {
    const auto first = s.find_first_not_of(' ');
    const auto last = s.find_last_not_of(' ');
    return first == std::string::npos ? std::string() : s.substr(first, last - first + 1);
}

// The rows of the table headed "| Parameter | Default | ...": one row per
// parameter, its first cell the name in backticks.
std::vector<guide_row> parameter_rows(std::istream& in) {
    std::vector<guide_row> rows;
    bool in_table = false;
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("| Parameter | Default |")) {
            in_table = true;
            continue;
        }
        if (!in_table) continue;
        if (!line.starts_with("|")) break;
        if (line.starts_with("|---")) continue;
        std::vector<std::string> cells;
        std::stringstream cs(line.substr(1));
        std::string cell;
        while (std::getline(cs, cell, '|')) cells.push_back(trimmed(cell));
        if (cells.size() < 2 || cells[0].size() < 3 || cells[0].front() != '`' || cells[0].back() != '`') {
            ADD_FAILURE() << "a row of the parameter table without a name in backticks: " << line;
            continue;
        }
        rows.push_back({cells[0].substr(1, cells[0].size() - 2), cells[1]});
    }
    return rows;
}

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// The default as the guide writes it: "none (required)", on/off for a
// flag, a text or a list in backticks (a list as the words a file would
// hold), a number as the parameter report shows it.
std::string guide_default(const param_spec& p) {
    if (!p.default_value) return "none (required)";
    const param_value& v = *p.default_value;
    if (const auto* b = std::get_if<bool>(&v)) return *b ? "on" : "off";
    if (const auto* s = std::get_if<std::string>(&v)) return "`" + *s + "`";
    if (const auto* l = std::get_if<std::vector<std::string>>(&v)) {
        std::string words;
        for (const std::string& w : *l) words += (words.empty() ? "" : " ") + w;
        return "`" + words + "`";
    }
    return param_value_text(v);
}

}  // namespace

TEST(operator_guide, lists_every_parameter_with_its_default_in_table_order) {
    std::ifstream in(TSN_DOCS_DIR "/operator-guide.md");
    ASSERT_TRUE(in) << "docs/operator-guide.md cannot be read";
    const std::vector<guide_row> rows = parameter_rows(in);
    const std::vector<param_spec>& table = param_table();
    ASSERT_EQ(rows.size(), table.size()) << "the guide's parameter table and the station's differ in length";
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].name);
        EXPECT_EQ(rows[i].name, upper(table[i].name));
        EXPECT_EQ(rows[i].default_cell, guide_default(table[i]));
    }
}
