// tsn_base: the base station program. main() reads the command line (see
// runtime/command_line.h: help, version, the configuration check, a node
// command (runtime/node_admin.h), or the language to run in), then makes the station object and
// runs the start-up in its fixed order (console, descriptor limit, the
// system's sockets, filter library, language, the lock of the station root,
// configuration, temporary files left by an interrupted write, the uploads
// the last stop kept for this start, terminal,
// request handlers, stale control files, start message), then the listener
// loop until the station stops (it waits for a data management run still
// going), then the exit message and the removal of its pid files; the way
// the loop ended becomes the process exit code:
//   0   the quit question was confirmed
//   1   the station could not start: the configuration failed, another
//       station runs on the same station root (nothing written) or holds
//       the UDP port, the system's sockets cannot be started, the filter
//       library is missing; or the listener failed
//   70  an internal error stopped the station (the fatal-error routine)
//   2   a command line it does not understand (nothing written)
//   99  the reboot control file, or an interrupt from the terminal (SIGINT)
//   98  SIGTERM (orderly shutdown, like a system shutdown)
//   96  SIGHUP with standard input a terminal: the terminal went away (on
//       Windows: the console was closed)
//   97  user logged off (Windows)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/file_env.h"
#include "common/file_error.h"
#include "config/conf_parser.h"
#include "config/messages.h"
#include "config/report_title.h"
#include "config/sched_parser.h"
#include "core/console.h"
#include "core/evt_log.h"
#include "core/fatal.h"
#include "core/spooler.h"
#include "core/state.h"
#include "device/kept_restore.h"
#include "device/udp_responder.h"
#include "device/upload_store.h"
#include "history/history_fill.h"
#include "history/history_writer.h"
#include "measure/sigfilt_binding.h"
#include "platform/files.h"
#include "platform/memory.h"
#include "platform/sockets.h"
#include "runtime/command_line.h"
#include "runtime/config_check.h"
#include "runtime/descriptors.h"
#include "runtime/leftovers.h"
#include "runtime/listener.h"
#include "runtime/node_admin.h"
#include "runtime/outside_requests.h"
#include "runtime/single_station.h"
#include "runtime/keyboard.h"

namespace {

using namespace tsn;

// What to create when the configuration failed because a file or folder of
// the station root is missing; empty for any other failure.
std::string missing_file_hint(const std::exception_ptr& e) {
    struct root_file {
        const char* name;
        const char* what;
    };
    static constexpr root_file ROOT_FILES[] = {
        {"app_root.conf", "the station's parameters, one \"NAME, value\" a line (APP_ROOT and DATA_GEN at least)"},
        {"tags.conf", "the registered nodes, one \"tag, node ID\" a line"},
        {"schedule.conf", "the wake schedules, with a default line for \"*\""},
        {"connection_keys", "the folder of the node key files (one ID.key of 80 bytes for each node)"},
    };
    try {
        std::rethrow_exception(e);
    } catch (const std::filesystem::filesystem_error& fe) {
        if (fe.code() != std::errc::no_such_file_or_directory) return {};
        for (const root_file& f : ROOT_FILES) {
            if (fe.path1() == tsrn_root_path() / f.name) {
                return "Create " + platform::path_text(fe.path1()) + ": " + f.what + ".";
            }
        }
    } catch (...) {
    }
    return {};
}

// The configuration failed at start-up: the error lines, the reason (and
// what to create when a file is missing), the summary of the load's findings
// (every parameter line it rejected, say), and for a schedule file without a
// valid default schedule the framed hint.
int config_failure(const station& stn, const std::exception_ptr& e, const load_findings& found = {}) {
    std::fputs("\n####\n## Error in parsing config.\n####\n", stdout);
    std::fflush(stdout);
    std::fprintf(stderr, "!! %s\n", failure_text(e).c_str());
    if (const std::string hint = missing_file_hint(e); !hint.empty()) std::fprintf(stderr, "!! %s\n", hint.c_str());
    for (const std::string& line : findings_summary(found)) std::fprintf(stderr, "%s\n", line.c_str());
    bool no_default = false;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        no_default = std::string(ex.what()) == "No default schedule";
    } catch (...) {
    }
    if (no_default) {
        const std::string frame(80, '#');
        for (const std::string& line : {frame, stn.tx.base[msg::m0000], stn.tx.base[msg::m0010], stn.tx.base[msg::m0020], frame}) {
            std::printf("%s\n", stn.style.paint(tone::strng, line).c_str());
        }
    }
    std::fflush(stdout);
    return EXIT_START_FAILED;
}

void take_clock_params(station& stn, const key_tag_sched& c) {
    const auto& ap = c.aprt();
    stn.CLK_PARAMS.CLK_ADJ_MAX = ap.get_clk_adj_max();
    stn.CLK_PARAMS.CLK_ADJ_MIN = ap.get_clk_adj_min();
    stn.CLK_PARAMS.USE_INIT_US = ap.get_use_init_us();
    stn.CLK_PARAMS.K_CLK_DLY = ap.get_k_clk_dly();
    stn.CLK_PARAMS.AWTH_MIN_SEC = ap.get_awth_min_sec();
    stn.CLK_PARAMS.AWTH_MAX_SEC = ap.get_awth_max_sec();
    stn.CLK_PARAMS.AWTH_INTVL_RATIO = ap.get_awth_intvl_ratio();
    stn.CLK_PARAMS.TIMING_DUMP = ap.get_tdump();
}

// Takes the lock of the station root, held open until the process ends;
// false when another station holds it (said on the console) or it cannot be
// taken (said on the error output).
bool lock_root(const station& stn) {
    try {
        if (lock_station_root(stn.fs, tsrn_root_path()) >= 0) return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "!! %s\n", e.what());
        return false;
    }
    con::print_direct("\n" + stn.style.paint(tone::strng, stn.tx.base[msg::m0360]) + "\n\n");
    return false;
}

// Removes the temporary files that writes of an interrupted station left.
void remove_leftovers(station& stn, const key_tag_sched& c) {
    const auto report = [&stn](const std::string& line) {
        con::console_line(stn, stn.style.paint(tone::strng, "!! " + line));
    };
    const std::size_t n = remove_atomic_temps(stn.fs, station_temp_roots(tsrn_root_path(), c.aprt().app_root_path()), report);
    if (n > 0) {
        con::console_line(stn, 
            fill("# Removed %d temporary file(s) left by an interrupted write", {static_cast<long long>(n)}));
    }
}

// Console, descriptor limit, sockets, filter library, language, the lock of
// the station root, the configuration and the sweep of temporary files: the
// exit code when the station cannot start, none when it can. own_pid_files
// gets the pid files the configuration wrote.
std::optional<int> start_up(station& stn, const station_options& opts, std::vector<std::filesystem::path>& own_pid_files) {
    // Console output: colours and the status line; as many open
    // descriptors as the system allows (one per node connection).
    con::init_from_environment(stn);
    con::enable_vt_output();
    raise_open_file_limit();

    // The system's socket layer (Windows starts it once per process); the
    // station is nothing without its sockets.
    if (!platform::start_sockets()) {
        std::fprintf(stderr, "!! The system's sockets cannot be started: %s\n",
                     platform::last_socket_error().code.message().c_str());
        return 1;
    }

    // The filter library; without it the station does not start.
    try {
        load_filter_library();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "!! %s\n", e.what());
        return 1;
    }

    // Language.
    try {
        const char* args[] = {"tsn_base", opts.lang ? opts.lang->c_str() : nullptr};
        stn.tx = lang_texts(choose_app_lang(stn.fs, opts.lang ? 2 : 1, args, tsrn_root_path()));
    } catch (...) {
        return config_failure(stn, std::current_exception());
    }

    // Without a station root there is nothing to serve: said plainly, and
    // nothing is made (the lock would create TSRN_ROOT/private).
    if (const auto missing = no_station_root(stn.fs, tsrn_root_path())) {
        std::fprintf(stderr,
                     "!! %s\n"
                     "!! Make it with app_root.conf, tags.conf, schedule.conf and connection_keys/ in it, or start "
                     "the station in the folder that holds it.\n",
                     missing->c_str());
        return EXIT_START_FAILED;
    }

    // One station per station root, before anything is written.
    if (!lock_root(stn)) return 1;

    // Configuration (it writes the reports), then the pid files. The status
    // store's banners go to the error output; a failure shows every finding.
    load_findings found;
    try {
        auto c = std::make_shared<const key_tag_sched>(
            stn.fs, stn.tx, tsrn_root_path(), [&stn](std::string_view l) { con::console_line(stn, l); },
            [&stn](std::string_view l) { con::error_line(stn, l); }, app_folder::create, CONFIG_STYLES, &found);
        write_pid_files_and_params(stn.fs, tsrn_root_path(), *c);
        stn.VERBOSE = c->aprt().get_verbose();
        take_clock_params(stn, *c);
        own_pid_files = pid_files(tsrn_root_path(), *c);
        stn.set_cnf(std::move(c));
    } catch (...) {
        return config_failure(stn, std::current_exception(), found);
    }

    // Temporary files left by a station that was killed while writing, and
    // the uploads the last stop had no time to store.
    remove_leftovers(stn, *stn.cnf());
    store_kept_uploads(stn, *stn.cnf(), store_env_of(stn));
    return std::nullopt;
}

// Raw key input when standard input is a terminal, the bell that says the
// station is starting, the signal (or console control) handlers, and the
// control files left from an earlier run, consumed so they do not act at
// once. The listener's settings that follow from the terminal.
listener_config take_terminal(station& stn) {
    listener_config run;
    if (init_terminal()) {
        install_terminal_restore();
        set_curses_term();
    } else {
        // A service: no key menu, and no status line to go with it.
        run.key_input = false;
        stn.STATUS_LINE = false;
        con::print_direct("# Standard input is not a terminal: the key menu is off.\n");
    }
    con::beep(stn);
    install_request_handlers();
    chk_reboot(stn.fs);
    chk_reload(stn.fs);
    return run;
}

// The start message, on the console and in the event log.
void announce_start(station& stn) {
    stn.BTS_START_TT = stn.now();
    const std::string start = stn.style.paint(tone::nega, "Starting tessarin Base Station " + std::string(BTS_VERSION) +
                              " [" + std::string(MAKER_NOTICE) + "]");
    prt_spooler(stn, now_text(stn) + " " + start);
    evt_logger(stn, start);

    // Where the station listens and what it serves; the configuration's
    // findings, which otherwise show only in the error lists or nowhere.
    const key_tag_sched& c = *stn.cnf();
    std::error_code ec;
    prt_spooler(stn, fill("# Listening on TCP port %d and UDP port %d; station root %s; %d registered node(s)",
                          {static_cast<long long>(LISTEN_PORT), static_cast<long long>(BCAST_PORT),
                           platform::path_text(std::filesystem::absolute(tsrn_root_path(), ec)),
                           static_cast<long long>(c.node_order().size())}));
    show_findings(stn, c.findings());
}

// The exit message, a short wait, and the exit code (-1 becomes 0).
int announce_exit(station& stn) {
    std::string text = "App. exit with code: ";
    int code = stn.EXIT_CODE;
    if (code == -1) {
        code = 0;
        text += "0\n(The code -1 is replaced with 0 (zero) to prevent exiting quietly.)";
    } else {
        text += std::to_string(code);
    }
    stn.EXIT_CODE = code;
    try {
        evt_logger(stn, text);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "!! %s\n", failure_text(e).c_str());
    }
    // Entries kept while the event log could not be written are lost now:
    // the operator learns how many.
    if (const std::size_t lost = evt_log_pending(stn); lost > 0) {
        std::fprintf(stderr, "!! %zu event-log entries could not be written to %s\n", lost,
                     platform::path_text(stn.cnf()->rpt_evtlog()).c_str());
    }
    con::print_direct(text + "\n");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (PAUSE_CMD[0] != '\0') {
        const int ignored = std::system(PAUSE_CMD);
        (void)ignored;
    }
    return code;
}

// Where the history is and what it fills from: the data tree, or the
// application folder when the data files go there only.
history_setup history_setup_of(const app_root_class& prm) {
    history_setup h;
    h.db_path = history_path(tsrn_root_path());
    h.data_root = prm.data_files_folder(DATA_DIR());
    h.keep_days = prm.get_history_days();
    h.containers = stored_container;
    return h;
}

// tsn_base --rebuild-history: the rows the data files hold and the history
// lacks, with a progress bar on standard output; the rows older than
// HISTORY_DAYS deleted. A damaged database is moved aside and made anew. The parameters are read as the station reads them,
// nothing else of the station root is written.
int rebuild_history(const std::optional<std::string>& lang) {
    file_env files;
    try {
        const char* args[] = {"tsn_base", lang ? lang->c_str() : nullptr};
        const lang_texts tx(choose_app_lang(files, lang ? 2 : 1, args, tsrn_root_path()));
        const app_root_class prm(files, tx, tsrn_root_path(), {}, app_folder::must_exist);
        const history_setup h = history_setup_of(prm);
        if (!history_built()) {
            std::fprintf(stderr, "!! History not built for Windows: nothing to rebuild\n");
            return 1;
        }
        files.create_folders(h.db_path.parent_path());
        std::filesystem::path damaged;
        const std::unique_ptr<history_db> made = open_for_rebuild(files, h.db_path, files.now(), damaged);
        history_db& db = *made;
        if (!damaged.empty()) {
            std::printf("History: %s was damaged: moved to %s; a new one is made from the data files\n",
                        platform::path_text(h.db_path).c_str(), platform::path_text(damaged).c_str());
        }
        const auto bar = [](std::size_t done, std::size_t total) {
            constexpr std::size_t WIDTH = 40;
            const std::size_t filled = total == 0 ? WIDTH : done * WIDTH / total;
            std::printf("\rHistory: [%s%s] %zu/%zu tag folders", std::string(filled, '#').c_str(),
                        std::string(WIDTH - filled, ' ').c_str(), done, total);
            std::fflush(stdout);
        };
        const double now = files.now();
        const std::optional<long long> oldest =
            h.keep_days > 0 ? std::optional<long long>(static_cast<long long>(now) - h.keep_days * 86400) : std::nullopt;
        const fill_result r = fill_history(files, db, h.data_root, bar, nullptr, oldest, h.containers);
        const std::size_t gone = oldest ? db.delete_before(*oldest) : 0;
        std::printf("\nHistory: %zu data file(s) read, %zu row(s) added, %zu row(s) older than HISTORY_DAYS deleted: %s\n",
                    r.files, r.added, gone, platform::path_text(h.db_path).c_str());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "\n!! %s\n", failure_text(e).c_str());
        return 1;
    }
}

int run_station(const station_options& opts) {
    station stn;
    std::vector<std::filesystem::path> own_pid_files;
    if (const auto failed = start_up(stn, opts, own_pid_files)) return *failed;
    listener_config run = take_terminal(stn);
    announce_start(stn);

    // The listener loop, with the UDP time service as its third thread.
    run.udp_service = udp_responder;
    run.http_service = true;
    stn.EXIT_CODE = -1;
    // The history's writer: the station's stored-upload sink from before
    // the first upload until every worker and the web service have ended
    // (the listener's shutdown joins them); its stop writes what is queued.
    // A build without SQLite keeps no history: no sink.
    history_writer history(stn, history_setup_of(stn.cnf()->aprt()));
    history.start();
    if (history_built()) stn.stored_uploads = &history;
    try {
        listener(stn, run);
    } catch (...) {
        stn.stored_uploads = nullptr;
        std::fprintf(stderr, "Traceback: raised in the listener loop\n%s\n",
                     error_repr(std::current_exception()).c_str());
        return 1;
    }
    stn.stored_uploads = nullptr;
    history.stop();
    const int code = announce_exit(stn);

    // The pid files, where they still name this process (a reload may
    // have moved the application folder).
    for (const auto& f : pid_files(tsrn_root_path(), *stn.cnf())) own_pid_files.push_back(f);
    for (const auto& f : own_pid_files) remove_own_pid_file(stn.fs, f);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    tsn::platform::tune_allocator();
    try {
        const command_line cl = parse_command_line(argc, argv, std::cout, std::cerr);
        if (cl.node) {
            tsn::file_env files;
            return run_node_command(files, *cl.node, std::cout, std::cerr, std::cout);
        }
        if (!cl.run) return cl.exit_code;
        if (cl.run->check_config) return check_config(tsn::tsrn_root_path(), cl.run->lang, std::cout, cl.run->strict);
        if (cl.run->rebuild_history) return rebuild_history(cl.run->lang);
        return run_station(*cl.run);
    } catch (...) {
        std::fprintf(stderr, "Traceback: raised during start-up\n%s\n",
                     tsn::error_repr(std::current_exception()).c_str());
        return 1;
    }
}
