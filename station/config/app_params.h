// The station's application parameters.
//
// app_root_class reads TSRN_ROOT/app_root.conf and, when it exists,
// TSRN_ROOT/private/debug.conf after it, checks every line against the fixed
// table of 24 parameters, shows its warnings and special-setting lines,
// creates the application folder and then answers lookups: the value given in
// the parameter files, else the parameter's default.
//
// A parameter line is "name, value" with "#" starting a comment; names match
// in any case; a later line for a name replaces an earlier one, so debug.conf
// overrides app_root.conf. Construction either completes or throws (a file
// error, param_error or param_number_error); nothing is left half-built.
//
// Threads: the object never changes after construction and may be read from
// any thread. get_conlog() may create the private folder (an existing folder
// is left alone).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/console_styles.h"
#include "config/config_findings.h"
#include "config/msg_keys.h"

namespace tsn {

class file_env;
struct lang_texts;

inline constexpr const char* TSRN_ROOT = "TSRN_ROOT";
inline constexpr const char* PRIV_DIR = "private";

// A failure of the parameter files, with its text:
//   "Not enough items which should be 2: <line>", "Invalid parameter <line>",
//   "Invalid value for the parameter <line>", "No parameter available for the name <name>".
class param_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A value that is not a number where the parameter needs a whole or real number.
class param_number_error : public param_error {
public:
    using param_error::param_error;
};

enum class param_kind { text, whole, real, flag, list };

// A parameter value: text, whole number, real number, yes/no flag, list of texts.
using param_value = std::variant<std::string, long long, double, bool, std::vector<std::string>>;

// One row of the parameter table.
struct param_spec {
    const char* name;  // lower case
    param_kind kind;
    std::optional<param_value> default_value;  // none: the parameter is required
};

// The 24 parameters in table order.
const std::vector<param_spec>& param_table();

// The value as the parameter report and the verbose list show it: text
// unchanged, whole number in decimal, real number in shortest form with at
// least one decimal ("2.55", "-1.0"), flag "True"/"False", list as
// ['15', '45'].
std::string param_value_text(const param_value& v);

// One line of a parameter file checked on its own, as the loader checks each:
// the text before any "#", trimmed; "name, value" with the name in any case;
// items after the second ignored (and kept in extra, for a finding).
struct param_line_result {
    std::string name;                   // lower case, with value
    std::optional<param_value> value;   // the parameter's value as set by the line
    std::optional<std::string> error;   // a rejected line: the text of its param_error
    bool not_a_number = false;          // with error: it is a param_number_error
    // With error: what the parameter takes ("tsn, csv, summary_csv,
    // summary_csv+tsn", "a whole number from 0 to 60"); empty when any text goes
    // or the name is no parameter's.
    std::string allowed;
    // With value: the items after the second, as written (", 4" of
    // "LOWBATT, 2, 4"); empty when the line has two.
    std::string extra;
    // The warnings the line gives about an obsolete setting (messages of the
    // configuration module's catalogue), shown before anything else, for a
    // rejected line too.
    std::vector<conf_key> warnings;
};

// The bytes of one line (without its line break), decoded with \xNN for
// bytes that do not decode. Neither value nor error for a line with nothing
// but blanks and a comment. Reads the parameter table only; never throws on
// any input. Any thread.
param_line_result parse_param_line(std::string_view line_bytes);

// An IPv4 address and port the web service listens on.
struct listen_address {
    std::string host;  // dotted decimal
    std::uint16_t port = 0;
};
// "a.b.c.d:port" (port 1 to 65535); none for anything else ("off" included).
std::optional<listen_address> parse_listen_address(std::string_view text);
// True for an address of the loopback network 127.0.0.0/8.
bool loopback_host(std::string_view host) noexcept;

// Receives console lines one at a time, without the closing line feed.
using console_sink = std::function<void(std::string_view)>;

// What a load does when the application folder does not exist: at start-up
// it is created; while the station runs (a reload) it must exist already, so
// that a network share that dropped is not made anew on the local disk.
enum class app_folder { create, must_exist };

class app_root_class {
public:
    // Reads and checks the parameter files under tsrn_root (see the header
    // comment). Warnings, the verbose parameter list and the special-setting
    // lines go to out, one call per line; without a sink they are printed to
    // standard output. Lines delivered before a failure stay delivered.
    // The files are read through fs; the warnings are in the language of tx.
    // The notes among those lines are painted in style (plain by default).
    // found, when given, receives every finding of the parameter files, also
    // those of a construction that fails: each rejected line (the failure is
    // the first), each line with more than two items, each byte that is not
    // UTF-8, each obsolete or ineffective setting, a required parameter
    // missing, and an application folder that does not exist yet.
    app_root_class(file_env& fs, const lang_texts& tx, const std::filesystem::path& tsrn_root, console_sink out = {},
                   app_folder folder = app_folder::create, const console_styles& style = PLAIN_STYLES,
                   load_findings* found = nullptr);

    // The value of a parameter named in any case: explicit, else default.
    // Throws param_error "No parameter available for the name <name as passed>".
    param_value get(std::string_view name) const;

    // True when the parameter files set the parameter (the parameter report's
    // "Use default" column shows "No").
    bool is_explicit(std::string_view name) const;

    // The values from the parameter files, and the defaults; keyed by lower-case name.
    const std::map<std::string, param_value, std::less<>>& explicit_values() const noexcept { return explicit_; }
    static const std::map<std::string, param_value, std::less<>>& default_values();

    // Typed accessors, one per parameter.
    const std::string& get_app_root() const;  // as written (may be relative or empty)
    // The application folder as written, as a path: its UTF-8 text made a
    // path without the system's narrow code page.
    std::filesystem::path app_root_path() const;
    long long get_data_gen() const;
    const std::string& get_data_sync() const;  // "on", "off" or "off_app_only"
    const std::string& get_file_type() const;  // "tsn", "csv", "summary_csv", "summary_csv+tsn"
    bool get_summary_csv() const;
    bool get_sched30() const;
    long long get_sched_offset() const;
    double get_k_clk_dly() const;
    long long get_use_init_us() const;
    long long get_awth_min_sec() const;
    long long get_awth_max_sec() const;
    double get_awth_intvl_ratio() const;
    double get_clk_adj_max() const;
    double get_clk_adj_min() const;
    const std::vector<std::string>& get_conf_reload() const;
    bool get_verbose() const;
    bool get_conlog_flag() const;
    bool get_tdump() const;
    double get_lowbatt() const;
    bool get_save_all() const;
    long long get_clkcal_minute() const;
    // Seconds from a node's first byte within which its whole upload must
    // have arrived; its connection is closed then, as for a silent node.
    long long get_session_max() const;
    // Where the web service listens; none for "off".
    std::optional<listen_address> get_http_listen() const;
    // The bearer-token file as written; empty: no token.
    const std::string& get_http_token_file() const;
    // That file, a relative path taken against TSRN_ROOT; empty: no token.
    std::filesystem::path http_token_path() const;
    // Days the upload history keeps its rows; 0 keeps them all.
    long long get_history_days() const;

    // "summary_csv" when summary_csv is on and file_type is "csv"; else file_type.
    const std::string& get_effective_file_type() const;

    // With conlog on: TSRN_ROOT/private/console.log, the private folder being
    // created first through env when missing (a failure to create it throws a file error).
    // With conlog off: no path.
    std::optional<std::filesystem::path> get_conlog(file_env& env) const;

    const std::filesystem::path& tsrn_root() const noexcept { return tsrn_root_; }
    // The application folder made absolute against the working directory at
    // construction; it exists once construction has completed.
    const std::filesystem::path& app_root_abs() const noexcept { return app_root_abs_; }
    // The folder the data files are stored in: the application folder with
    // DATA_SYNC off_app_only, else data_tree (TSRN_ROOT/data).
    std::filesystem::path data_files_folder(const std::filesystem::path& data_tree) const {
        return get_data_sync() == "off_app_only" ? app_root_abs_ : data_tree;
    }
    // The latest modification time of the parameter files read, in seconds since the epoch.
    double files_mtime() const noexcept { return files_mtime_; }

private:
    void read_lines(file_env& env, const lang_texts& tx, const console_sink& out, const console_styles& style,
                    load_findings& found);
    void check_http_access(load_findings& found) const;
    void check_app_folder(file_env& env, app_folder folder, load_findings& found);
    const param_value& lookup(std::string_view name) const;
    template <class T>
    const T& value_of(std::string_view name) const;

    std::filesystem::path tsrn_root_;
    std::filesystem::path app_root_abs_;
    std::map<std::string, param_value, std::less<>> explicit_;
    // Where each explicit value was set: file under TSRN_ROOT and line.
    std::map<std::string, std::pair<std::string, long long>, std::less<>> set_at_;
    double files_mtime_ = 0.0;
};

}  // namespace tsn
