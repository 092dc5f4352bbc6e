// The web pages and their embedded files: every file served with its
// content type, nothing else under /static/, and HTML that the service's
// Content-Security-Policy (script-src 'self'; style-src 'self') lets run
// whole: no inline script, no event-handler attribute, no style attribute
// or element.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <string>

#include "web/assets.h"
#include "web/page_routes.h"
#include "web/request_rules.h"

namespace tsn::web {
namespace {

// The lambda takes its character as unsigned char because std::tolower is undefined for negative
// values, which a signed char holding a byte above 0x7F would give it.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

TEST(page_routes, every_embedded_file_is_served_with_its_content_type) {
    struct served {
        const char* name;
        const char* type;
    };
    for (const served& s : {served{"index.html", "text/html; charset=utf-8"}, {"node.html", "text/html; charset=utf-8"},
                            {"app.css", "text/css; charset=utf-8"}, {"fleet.js", "text/javascript; charset=utf-8"},
                            {"node.js", "text/javascript; charset=utf-8"}, {"common.js", "text/javascript; charset=utf-8"},
                            {"dygraph.min.js", "text/javascript; charset=utf-8"},
                            {"dygraph.min.css", "text/css; charset=utf-8"}}) {
        const answer a = static_answer(s.name);
        EXPECT_EQ(a.status, 200) << s.name;
        EXPECT_EQ(a.content_type, s.type) << s.name;
        // The size check catches a file embedded empty or as a stub. The comparison with
        // find_asset below would not, since both sides would then be equally short.
        EXPECT_GT(a.body.size(), 100U) << s.name;
        EXPECT_EQ(a.body, std::string(find_asset(s.name)->bytes)) << s.name;
    }
    EXPECT_EQ(embedded_assets().size(), 8U) << "a file added to the assets needs its row above";
    EXPECT_NE(static_answer("dygraph.min.js").body.find("Dygraph"), std::string::npos) << "the chart library itself";
    // The pages and the /static/ names hand out the same bytes, so what the last test finds in
    // index.html and node.html by their static names holds for the pages too.
    EXPECT_EQ(fleet_page().body, static_answer("index.html").body);
    EXPECT_EQ(node_page(true).body, static_answer("node.html").body);
    EXPECT_EQ(node_page(true).status, 200);
    // The flag changes the status alone: 200 or 404, with node.html as the body both times.
    EXPECT_EQ(node_page(false).status, 404) << "the page still comes, and says the tag is not registered";
    EXPECT_EQ(node_page(false).body, static_answer("node.html").body);
}

TEST(page_routes, no_other_name_is_served_under_static) {
    // Near misses of real names: a name cut short, another case, an added ending. They show that a
    // name has to match whole and in its exact case.
    for (const char* name : {"", "index.htm", "INDEX.HTML", "dygraph.min.js.map", "app.css.bak", "web_assets.cpp"}) {
        EXPECT_EQ(static_answer(name).status, 404) << name;
    }
    // What the request rules leave of a traversal never reaches the files.
    EXPECT_EQ(judge({"GET", "/static/../x", std::nullopt}, "").status, 400);
    // %2f is decoded before the path is checked, so this holds a ".." segment just like the line
    // above and gets 400.
    EXPECT_EQ(judge({"GET", "/static/..%2findex.html", std::nullopt}, "").status, 400);
    // Nothing is malformed here, but a static name is a single segment, so the extra folder leads
    // to no route: 404, not 400.
    EXPECT_EQ(judge({"GET", "/static/a/index.html", std::nullopt}, "").status, 404);
}

TEST(page_routes, the_html_runs_under_the_content_security_policy) {
    const std::regex script_tag("<script\\b([^>]*)>", std::regex::icase);
    // [^>]* cannot cross the end of a tag, so a match needs whitespace and on...= inside one tag,
    // as in <a onclick=. The same words in the page's text do not count.
    const std::regex handler("<[^>]*\\son[a-z]+\\s*=", std::regex::icase);
    const std::regex style_attr("<[^>]*\\sstyle\\s*=", std::regex::icase);
    const std::regex outside("(src|href)\\s*=\\s*\"(https?:)?//", std::regex::icase);
    for (const char* page : {"index.html", "node.html"}) {
        const std::string html = static_answer(page).body;
        int scripts = 0;
        // The iterator refers to html and script_tag while it runs, so both are named objects that
        // outlive the loop, not temporaries.
        for (auto it = std::sregex_iterator(html.begin(), html.end(), script_tag); it != std::sregex_iterator(); ++it) {
            ++scripts;
            EXPECT_NE(lower((*it)[1].str()).find("src=\"/static/"), std::string::npos) << page << ": " << it->str();
            // The offset just past the opening tag's ">", where the script's body would begin.
            const std::size_t end = static_cast<std::size_t>(it->position() + it->length());
            // Nine characters are the length of "</script>", so the closing tag has to follow at
            // once; even a space or a line break between the tags fails.
            EXPECT_EQ(lower(html.substr(end, 9)), "</script>") << page << ": a script with a body";
        }
        // Without a lower bound the loop would pass unnoticed on a page in which the pattern found
        // no script tag at all.
        EXPECT_GE(scripts, 2) << page;
        EXPECT_FALSE(std::regex_search(html, handler)) << page << ": an on...= attribute";
        EXPECT_FALSE(std::regex_search(html, style_attr)) << page << ": a style attribute";
        EXPECT_EQ(lower(html).find("<style"), std::string::npos) << page << ": a style element";
        EXPECT_EQ(lower(html).find("javascript:"), std::string::npos) << page;
        EXPECT_FALSE(std::regex_search(html, outside)) << page << ": a file from elsewhere";
    }
}

}  // namespace
}  // namespace tsn::web
