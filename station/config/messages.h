// Operator messages in the chosen language.
//
// Every operator-facing message of the runtime, of the configuration module
// and of the schedule compiler lives in one of three catalogues (`ml_data`),
// addressed by its key, a named constant of the catalogue's own key type
// (msg::m0070, conf_msg::m018, ...; config/msg_keys.h). Each message has a default
// (English) text and one text per language the catalogue lists; all three
// catalogues list "ja". A server (`ml_server`) binds every key of one catalogue
// to the text of one language; a key without a text in that language is bound
// to "!!NO_DEF!!" (there is no fall-back to the default text).
//
// The station binds the three catalogues to one language at start-up
// (choose_app_lang, lang_texts below) and hands that lang_texts down: the
// runtime reads its texts from .base, the configuration module from .conf
// and the schedule compiler from .sched.
//
// Threads: catalogues and servers never change once made; any thread may
// read them. A lang_texts is made before the threads that read it start and
// outlives them.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/num_format.h"  // real_text, the number text of messages
#include "config/msg_keys.h"

namespace tsn {

class file_env;

// The text bound to a message that has no text in the chosen language.
inline constexpr std::string_view NO_DEF_TEXT = "!!NO_DEF!!";

namespace detail {

// The texts of a catalogue by key name; ml_data and ml_server below give them
// typed keys.
class ml_table {
public:
    using message_map = std::map<std::string, std::vector<std::string>, std::less<>>;

    explicit ml_table(std::vector<std::string> langs);
    void add(std::string_view key, std::vector<std::string> texts);
    const std::vector<std::string>& langs() const noexcept { return langs_; }
    const message_map& messages() const noexcept { return messages_; }
    std::size_t lang_index(std::string_view code) const;

private:
    std::vector<std::string> langs_;
    message_map messages_;
};

// One table bound to one language.
class ml_bound {
public:
    ml_bound(const ml_table& table, std::string_view lang);
    const std::string& at(std::string_view key) const;

private:
    std::map<std::string, std::string, std::less<>> texts_;
};

}  // namespace detail

template <class Catalogue>
class ml_server;

// A catalogue: its language codes (lower-cased when made) and its messages,
// each under a key of the catalogue's own type (config/msg_keys.h). Position 0
// of a message's texts is the default text, position i the text of the i-th
// listed language.
template <class Catalogue>
class ml_data {
public:
    using key_type = msg_key<Catalogue>;

    explicit ml_data(std::vector<std::string> langs) : table_(std::move(langs)) {}

    // Adds (or replaces) a message.
    void add(key_type key, std::vector<std::string> texts) { table_.add(key.name(), std::move(texts)); }

    const std::vector<std::string>& langs() const noexcept { return table_.langs(); }
    // The messages by key name.
    const detail::ml_table::message_map& messages() const noexcept { return table_.messages(); }

    // 1 + the position of code (compared in lower case) among the languages,
    // or 0 (default texts) when the code is not listed.
    std::size_t lang_index(std::string_view code) const { return table_.lang_index(code); }

private:
    friend class ml_server<Catalogue>;
    detail::ml_table table_;
};

// One catalogue bound to one language.
template <class Catalogue>
class ml_server {
public:
    using key_type = msg_key<Catalogue>;

    ml_server(const ml_data<Catalogue>& cat, std::string_view lang = "default") : texts_(cat.table_, lang) {}

    // The bound text; throws std::out_of_range for a key not in the catalogue.
    const std::string& operator[](key_type key) const { return texts_.at(key.name()); }

private:
    detail::ml_bound texts_;
};

// The three catalogues.
const ml_data<base_msgs>& ml_tsn_base_st();
const ml_data<conf_msgs>& ml_conf_parser();
const ml_data<sched_msgs>& ml_sched_parser();

// The station's texts in one language: each catalogue bound to it. The
// station makes one at start-up and hands it down; the configuration
// module and the schedule compiler read theirs through it too.
struct lang_texts {
    explicit lang_texts(std::string_view code = "default")
        : base(ml_tsn_base_st(), code), conf(ml_conf_parser(), code), sched(ml_sched_parser(), code) {}

    ml_server<base_msgs> base;    // the runtime's
    ml_server<conf_msgs> conf;    // the configuration module's
    ml_server<sched_msgs> sched;  // the schedule compiler's
};

// The default texts, for code that is given no language.
const lang_texts& default_texts();

// The language code the station starts with: the first command-line argument
// (argv[1]) when there is one; else the first line of tsrn_root/LANG.conf,
// decoded with \xNN for undecodable bytes and trimmed (a byte-order mark is
// part of the code); else "default". A LANG.conf that exists but cannot be
// read throws std::filesystem::filesystem_error.
std::string choose_app_lang(file_env& env, int argc, const char* const* argv, const std::filesystem::path& tsrn_root);

// printf-style filling of a catalogue text. Conversions: %s, %d, %f, %r and %%,
// with an optional "-" (left-align), width and ".precision" (%-16s, %.3f).
//   %s  text as is; a number in its plain form (whole: decimal; real: shortest
//       decimal that reads back the same, at least one digit after the point)
//   %d  whole number (a real is cut toward zero)
//   %f  real number with 6 decimals unless a precision is given
//   %r  the printed form of a value: the caller passes text already in the
//       form its message wants (an address as "('host', port)", "None", ...);
//       numbers as for %s
// Widths count characters (code points), not bytes. Arguments are used in
// order. A pattern that asks for more arguments than given, an unknown
// conversion, or a text given to %d or %f throws std::invalid_argument; extra
// arguments are ignored.
using msg_arg = std::variant<std::string, long long, double>;
std::string fill(std::string_view pattern, std::initializer_list<msg_arg> args);

}  // namespace tsn
