#include "runtime/command_line.h"

#include <CLI/CLI.hpp>

#include <ostream>
#include <vector>

#include "config/report_title.h"

namespace tsn {

command_line parse_command_line(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{"Base station of the wireless vibration-monitoring network: answers the nodes' time requests, "
                 "authenticates their uploads and stores the measurements under TSRN_ROOT in the working directory.",
                 "tsn_base"};
    app.footer("Exit codes: 0 quit; 1 cannot start (the configuration fails, another station runs); "
               "2 bad command line; 70 an internal error stopped the station; 96 terminal gone; 97 user logged off; "
               "98 SIGTERM; 99 reboot control file or interrupt.");
    station_options opts;
    std::string lang;
    app.add_option("LANG", lang, "Language of the messages (default: TSRN_ROOT/LANG.conf, else English)")
        ->check([](const std::string& s) {
            return s.starts_with("-") ? std::string("a language code does not start with '-'") : std::string();
        });
    CLI::Option* check = app.add_flag(
        "--check-config", opts.check_config,
        "Read the whole configuration, print every finding and exit: 0 when the station would start, 1 when "
        "it would not. Writes and creates nothing.");
    app.add_flag("--strict", opts.strict,
                 "With --check-config: exit 1 when there is any finding, even one the station would start with "
                 "(for a deploy script).")
        ->needs(check);
    app.set_version_flag("--version", "tsn_base " + std::string(BTS_VERSION));

    std::vector<std::string> args;
    for (int i = argc - 1; i >= 1; --i) args.emplace_back(argv[i]);  // CLI11 takes them in reverse
    try {
        app.parse(args);
    } catch (const CLI::CallForHelp&) {
        out << app.help();
        return {std::nullopt, 0};
    } catch (const CLI::CallForVersion& e) {
        out << e.what() << '\n';
        return {std::nullopt, 0};
    } catch (const CLI::ParseError& e) {
        err << "tsn_base: " << e.what() << "\n\n" << app.help();
        return {std::nullopt, 2};
    }
    if (app.count("LANG") > 0) opts.lang = lang;
    return {opts, 0};
}

}  // namespace tsn
