// Evaluation and storage of one upload.
#include "device/upload_store.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <exception>
#include <system_error>

#include "common/byte_view.h"
#include "common/clock.h"
#include "common/file_env.h"
#include "common/file_error.h"
#include "common/mirror.h"
#include "common/text.h"
#include "common/text_file.h"
#include "common/time_text.h"
#include "config/conf_parser.h"
#include "config/messages.h"
#include "core/evt_log.h"
#include "core/file_faults.h"
#include "core/log_rotate.h"
#include "core/spooler.h"
#include "device/container_file.h"
#include "device/kept_uploads.h"
#include "platform/files.h"

namespace tsn {

namespace fs = std::filesystem;

namespace {

constexpr double POLL_SEC = 0.1;  // between two looks at a busy data tree

std::string strng(const station& stn, std::string_view text) {
    return stn.style.paint(tone::strng, std::string(text));
}

std::string rec_u32(const rtc_mem_decode& r, rtc_f f) {
    return std::to_string(static_cast<long long>(rtc_number(r.get(f))));
}

double rec_f64(const rtc_mem_decode& r, rtc_f f) { return rtc_number(r.get(f)); }

}  // namespace

// ---- Pure helpers -------------------------------------------------------------------

std::string hw_error_names(double vbat, double ver_nums) {
    if (!std::isfinite(vbat)) return "unknown";
    // The code is read modulo 2^32: only its low bits name parts.
    const double code_d = std::fmod(std::floor(-vbat / 10.0), 4294967296.0);
    std::uint32_t code = code_d > 0 ? static_cast<std::uint32_t>(code_d) : 0u;
    const bool new_fw = ver_nums > 2000000.0;
    if (!new_fw) code &= 4294967292u;
    if (code == 0) return "unknown";
    struct part {
        std::uint32_t bit;
        const char* name;
    };
    static constexpr std::array<part, 7> parts{{{64, "POW_SW"},
                                                {32, "FLASH_MEM"},
                                                {16, "SPIFFS"},
                                                {8, "ADXL345"},
                                                {4, "SRAM"},
                                                {2, "TIMER"},
                                                {1, "DEG_C"}}};
    std::string names;
    for (const part& p : parts) {
        if ((code & p.bit) == 0) continue;
        if (!names.empty()) names += ',';
        names += p.name;
    }
    return names;
}

std::string csv_file_text(std::string_view id, std::string_view tag, std::string_view text) {
    std::string s;
    s.reserve(UTF8BOM.size() + id.size() + tag.size() + text.size() + 12);
    s += UTF8BOM;
    s += "Ident,";
    s += id;
    s += "\nTag,";
    s += tag;
    s += '\n';
    s += text;
    return s;
}

bool sample_time_ahead(double sample_ts, double now) noexcept { return !(sample_ts - now <= FUTURE_LIMIT); }

fs::path future_dir(const fs::path& tsrn_root) { return tsrn_root / PRIV_DIR / "future"; }

// ---- Evaluation --------------------------------------------------------------------

namespace {

// One data file to write: where, and where its mirror copy goes (if any).
struct file_job {
    fs::path main;
    std::optional<fs::path> mirror;  // always in the application folder
    std::span<const std::uint8_t> bytes;
    bool main_in_app_folder = false;  // the data tree is the application folder
};

// Writes a job's file and its copy; a file that cannot be written is
// reported and the other steps go on. An access denial gives the report and
// event-log line it always gave. Any other fault of the environment (a full
// disk, an I/O error, an application folder that went away) gives that line
// with the error in the report and is shown once on the console; the data
// file's line also goes to the event log, since that upload is lost. The
// application folder is never created here: when it is gone, its copy waits
// for data management to mirror it once the folder is back.
bool run_job(upload_session& s, const file_job& job, const fs::path& app_folder) {
    auto failed = [&](const char* what, std::string_view kind, const fs::path& p, const std::exception& e,
                      bool log) {
        std::string text = fill(what, {s.tagname, s.ca_id, platform::path_text(p)});
        const bool denied = is_access_denied(e);
        if (!denied) {
            if (!is_environment_failure(e)) throw;
            text += " (" + failure_text(e) + ")";
            file_fault(s.stn, kind, e);
        }
        if (denied || log) s.local_log(text);
        s.msg += strng(s.stn, text);
        s.msg += "\r\n";
    };
    try {
        if (job.main_in_app_folder) {
            create_folders_under(s.stn.fs, app_folder, job.main.parent_path());
        } else {
            s.stn.fs.create_folders(job.main.parent_path());
        }
        write_file_atomic(s.stn.fs, job.main, as_chars(job.bytes));
    } catch (const std::exception& e) {
        failed("%s(%s): Failed to save data to %s!", DATA_FILE, job.main, e, true);
        return false;  // nothing new to copy
    }
    file_ok(s.stn, DATA_FILE);
    if (!job.mirror) return true;
    try {
        create_folders_under(s.stn.fs, app_folder, job.mirror->parent_path());
        mirror_upload(s.stn.fs, job.main, as_chars(job.bytes), *job.mirror);
    } catch (const std::exception& e) {
        // Data management copies it again once the application folder takes it.
        failed("%s(%s): Failed to copy file to %s!", MIRROR_FILE, *job.mirror, e, false);
        return true;
    }
    file_ok(s.stn, MIRROR_FILE);
    return true;
}

// The files of an upload whose sample time lies ahead of the station's time
// now, each a job under future_dir: reported once, in the report and the
// event log, then written like any data file. They never go into a tag
// folder or the application folder, where a forged or wrong time would
// replace the genuine file of that name or, sorting after every genuine
// file, make data management delete them. The node's status is left as it
// was: a last data time years ahead would keep the node from ever being
// announced overdue, and stay so after its clock is right again.
// FILE_SAVED stays as it is: nothing data management looks after changed.
bool store_ahead(upload_session& s, const std::vector<file_job>& jobs, const fs::path& app_folder, double now) {
    std::string where;
    for (const file_job& j : jobs) where += (where.empty() ? "" : " and ") + platform::path_text(j.main);
    const std::string text = fill("Sample time %s is more than a day ahead of the station's time %s: stored apart in %s, "
                                  "the node's status left as it was",
                                  {mk_strts(s.sample_ts), date_time_text(now), where});
    s.local_log(text);
    if (!s.msg.empty() && s.msg.back() != '\n') s.msg += '\n';  // a line of its own after the battery value
    s.warn(s.tagname + "(" + s.ca_id + "): " + text);
    bool written = true;
    for (const file_job& j : jobs) written = run_job(s, j, app_folder) && written;
    return written;
}

void quit_continuous(upload_session& s, const key_tag_sched& cnf) {
    cnf.clear_cont_by_id(s.ca_id);
    s.msg += "\n" + s.stn.style.paint(tone::blfg, local_time_text(s.stn.now(), "%Y-%m-%d %H:%M:%S") +
             "     *** Quit continuous mode") + "  ";
}

void timing_dump(upload_session& s, const store_env& env, bool decoded, bool verbose) {
    // The dump file is named after the node: never after an ID that is not registered.
    if (s.id_rejected || (s.id_known && !safe_path_part(s.ca_id))) return;
    const fs::path dir = env.tsrn_root / TDUMP_DIR;
    const fs::path file = dir / (s.ca_id + ".txt");
    // A dump another program holds is skipped unless verbose; any other fault
    // of the file is shown once and survived.
    survive_file_fault(s.stn, 
        TIMING_DUMP_FILE,
        [&] {
            s.stn.fs.create_folders(dir);
            if (const auto gens = s.stn.logs.rotate(file)) {
                const std::string note = "$$ " + date_time_text(s.stn.now()) + " " +
                                         fill("Log %s rotated, now %d additional generation(s)",
                                              {platform::path_text(file.filename()), static_cast<long long>(*gens)});
                prt_spooler(s.stn, s.stn.style.paint(tone::grbg, note));
                put_log(s.stn, note);
            }
            const double old_vdd = s.rtc_mem ? rec_f64(*s.rtc_mem, rtc_f::old_vdd3v3) : 0.0;
            std::string line;
            if (decoded) {
                const auto& d = s.data_obje.dbldata;
                line = fill("%f,%f,%f,%f,%s,%.1f,%.1f,%.0f\n", {s.vbat, old_vdd, s.sess_time_sec, s.clck_adj_dly,
                                                                mk_strts(s.sample_ts), d[sv::AP_RSSI],
                                                                d[sv::Dev_Tmp], d[sv::Versions]});
            } else {
                line = fill("%f,%f,%f,%f,%s\n",
                            {s.vbat, old_vdd, s.sess_time_sec, s.clck_adj_dly, mk_strts(s.sample_ts)});
            }
            append_text_file(s.stn.fs, file, line);
        },
        !verbose);
}

// ---- The steps of an evaluation -------------------------------------------------------

// The report's head in verbose mode: the times of the session and the peer.
void report_head(upload_session& s) {
    s.msg += s.str_lts + " / " + s.str_sts + " / " + local_time_text(s.local_ts, "%H:%M:%S ") + "Connection from ";
    s.msg += fill("%-23s", {s.peer.host + ":" + std::to_string(s.peer.port) + "; "});
}

// Whether a whole block arrived after an accepted record (data_ok); a short
// or long one is reported and not stored.
void check_completeness(upload_session& s, bool verbose) {
    const std::optional<std::size_t> data_len = s.data.length();
    if (data_len == UPLOAD_BLOCK_SIZE) {
        if (verbose) s.msg += fill("Received %d byte; ", {static_cast<long long>(*data_len)});
        s.data_ok = s.rtc_mem.has_value() && s.data.complete();
        if (!s.data_ok) s.save_data = false;
        return;
    }
    const std::string count = data_len ? std::to_string(*data_len) : std::string("None");
    const std::string text =
        fill("Received %r byte (!=%d) of data; ", {count, static_cast<long long>(UPLOAD_BLOCK_SIZE)});
    s.local_log(text);
    s.msg += text;
    prt_spooler(s.stn, s.stn.style.paint(tone::strng, "!! " + text));
    if (!verbose) s.msg += '\n';
    s.save_data = false;
}

// The node's own link counters, in verbose mode.
void report_counters(upload_session& s) {
    s.msg += " disconnected.\n";
    if (!s.rtc_mem) return;
    const rtc_mem_decode& r = *s.rtc_mem;
    s.msg += "  OK cnt/seq,NG cnt/seq: ";
    const rtc_link_counters groups[] = {RTC_WIFI, RTC_UDP, RTC_TCP};
    const char* shown[] = {"WiFi", "UDP", "TCP"};
    for (std::size_t g = 0; g < 3; ++g) {
        const rtc_link_counters& k = groups[g];
        if (g > 0) s.msg += ',';
        s.msg += std::string(shown[g]) + "(" + rec_u32(r, k.ok_cnt) + "/" + rec_u32(r, k.last_ok_seq) + "," +
                 rec_u32(r, k.ng_cnt) + "/" + rec_u32(r, k.last_ng_seq) + ")";
    }
    s.msg += ' ';
}

// The kinds of data file the setting FILE_TYPE asks for.
struct file_kinds {
    bool summary;   // summary CSV: the summary lines only
    bool csv;       // a CSV data file (else a container file)
    bool plus_tsn;  // a container file beside the summary CSV file
};
file_kinds kinds_of(const std::string& ftype) {
    return {ftype.starts_with("summary_csv"), ftype != "tsn", ftype == "summary_csv+tsn"};
}

// What the block became.
struct converted {
    std::string file_name;            // of the data file
    std::string file_bytes;           // CSV data file
    std::vector<std::uint8_t> container;  // container file
};

// Builds the data file's bytes (and the container of block) once the
// worker's predecessor is done; a conversion that cannot be done is reported
// and the upload not stored. The stop's end (STOP_DECODE) leaves the upload
// to be kept instead.
void convert(upload_session& s, std::span<const std::uint8_t> block, file_kinds kinds, const std::string& predecessor,
             bool verbose, converted& out) {
    s.stn.LIVE_WORKERS.wait_gone(predecessor);
    if (s.stn.STOP_DECODE) {
        s.kept = true;
        return;
    }
    const double t_start = s.stn.now();
    if (kinds.csv) {
        try {
            csv_result r = s.data_obje.main(kinds.summary, &s.stn.STOP_DECODE);
            if (!r.complete) {
                s.kept = true;  // a cut text is never stored
                return;
            }
            out.file_name = r.FileName;
            out.file_bytes = csv_file_text(s.ca_id, s.tagname, r.text);
        } catch (const conversion_error& e) {
            const std::string text = "Data conversion failed: " + std::string(e.what());
            s.local_log(text);
            s.warn(s.tagname + "(" + s.ca_id + "): " + text);
            s.save_data = false;
        }
    } else {
        out.file_name = container_name(s.data_obje.FileName);
    }
    if (s.save_data && (!kinds.csv || kinds.plus_tsn)) {
        out.container = container_bytes(s.ca_id, container_name(s.data_obje.FileName), block);
    }
    if (verbose) prt_spooler(s.stn, fill("# parse data for %s took %.3f [s]", {s.tagname, s.stn.now() - t_start}));
}

// The node's continuous mode as this upload leaves it.
struct cont_verdict {
    bool on = false;     // the node was in continuous mode
    bool quits = false;  // and this upload ends it
};
// Continuous mode ends with a battery value at or below its threshold, or
// without a block (counted as 0 V).
cont_verdict continuous_verdict(const upload_session& s, const key_tag_sched& cnf) {
    if (!s.id_known) return {};
    const cont_state cont = cnf.is_cont_by_id(s.ca_id);
    const double v = s.data_ok ? s.vbat : 0.0;
    return {cont.on, cont.on && cont.thrsh && v <= *cont.thrsh};
}

// The battery value of a decoded block: in continuous mode it is shown,
// marked when low; else a negative value names the faulty parts and a low
// one is warned about.
void judge_battery(upload_session& s, const key_tag_sched& cnf, bool continuous, bool verbose) {
    const double ver_nums = s.data_obje.dbldata[sv::Versions];
    const double old_vdd = s.rtc_mem ? rec_f64(*s.rtc_mem, rtc_f::old_vdd3v3) : 0.0;
    const std::string vtext =
        verbose ? fill("Vbat = %.3f/%.3f [V]", {s.vbat, old_vdd}) : fill("Vbat = %.3f [V]", {s.vbat});
    const double lowbatt = cnf.aprt().get_lowbatt();
    if (continuous) {
        s.msg += s.vbat < lowbatt ? strng(s.stn, vtext) : vtext;
    } else if (s.vbat < 0) {
        const std::string names = hw_error_names(s.vbat, ver_nums);
        s.local_log(vtext + " **HW error** **HW error** " + names);
        s.msg += strng(s.stn, vtext) + "\n" + strng(s.stn, "*** HW error: " + names);
    } else if (s.vbat < lowbatt) {
        s.local_log(vtext + " **LOW**");
        s.msg += strng(s.stn, vtext) + "\n\a    " +
                 strng(s.stn,
                       "*** Low Battery * Low Battery * Low Battery * Low Battery * Low Battery * Low Battery * "
                       "Low Battery ***");
    } else {
        s.msg += vtext;
    }
}

// Hands a whole block to the session's decoder; the battery value is known
// from then on.
void take_block(upload_session& s, std::span<const std::uint8_t> block) {
    s.data_obje.set_data(block);
    s.vbat = s.data_obje.dbldata[sv::Vdd3V3];
}

// Decodes an accepted block (data_ok: whole, after an accepted record) and
// converts it when it is to be stored. A negative battery value is a
// hardware error code: such a block is not converted, nor the upload stored.
converted decode_block(upload_session& s, const key_tag_sched& cnf, const std::string& predecessor, bool verbose) {
    converted out;
    if (!s.data_ok) return out;
    take_block(s, s.data.bytes());
    if (s.vbat < 0) s.save_data = false;
    if (s.save_data) convert(s, s.data.bytes(), kinds_of(cnf.aprt().get_effective_file_type()), predecessor, verbose, out);
    s.data.reset();  // the block is in the decoder (and the container) now
    return out;
}

// Counts a stored or kept upload in its node's status: not one kept at the
// last stop (counted when it arrived), nor one dated ahead (see store_ahead).
void count_in_status(upload_session& s, const key_tag_sched& cnf) {
    if (s.recovered || sample_time_ahead(s.sample_ts, s.stn.now())) return;
    cnf.update_stat_by_tag(s.tagname, s.vbat, s.sample_ts, s.sched.now, s.sched.next);
}

// The raw block of a session whose upload could not be stored before the
// stop, written to the pending folder for the next start; the node's status
// is updated as for a stored upload (the block arrived whole).
void keep_for_next_start(upload_session& s, const key_tag_sched& cnf, const store_env& env) {
    const kept_upload k{s.ca_id, s.tagname, s.sample_ts, s.stn.now(),
                        pack_block({s.data_obje.dbldata, s.data_obje.bdata})};
    try {
        const fs::path file = write_kept_upload(s.stn.fs, pending_dir(env.tsrn_root), k);
        const std::string text =
            fill("%s(%s): station stopping: upload kept in %s, stored at the next start",
                 {s.tagname, s.ca_id, platform::path_text(file)});
        s.local_log(text);
        s.msg += "$$ " + text + "\n";
        file_ok(s.stn, DATA_FILE);
    } catch (const std::exception& e) {
        if (!is_access_denied(e) && !is_environment_failure(e)) throw;
        const std::string text = fill("%s(%s): Failed to keep the upload for the next start! (%s)",
                                      {s.tagname, s.ca_id, failure_text(e)});
        s.local_log(text);
        s.warn(text);
        file_fault(s.stn, DATA_FILE, e);
        s.save_data = false;
        return;
    }
    count_in_status(s, cnf);
}

// Hands a stored upload to the station's history (core/stored_uploads.h):
// its data file's summary block and what the session knew.
void to_history(const upload_session& s, const file_kinds kinds, const std::string& file_name) {
    stored_upload_sink* sink = s.stn.stored_uploads.load();
    if (sink == nullptr) return;
    sink->take({s.tagname, s.ca_id, file_name, !kinds.csv ? "tsn" : kinds.summary ? "summary_csv" : "csv",
                s.data_obje.main(true).text,
                {s.sched.now, s.sched.next, s.clck_adj_raw, s.clck_adj_dly, s.stn.now() - s.sample_ts}});
}

// Writes the data file (and the container file beside a summary CSV file)
// into the tag's folder, with their copies by DATA_SYNC, once data
// management lets go of the tree; then the node's status. An upload dated
// ahead goes apart instead (store_ahead). False when the data file was not
// written.
bool store(upload_session& s, const key_tag_sched& cnf, const store_env& env, converted& block, bool verbose) {
    if (!safe_path_part(s.tagname)) {
        const std::string text =
            fill("%s(%s): Failed to save data: the tag cannot name a folder", {printable(s.tagname), s.ca_id});
        s.local_log(text);
        s.warn(text);
        s.save_data = false;
        return false;
    }
    while (s.stn.D_DIR_BUSY) {
        if (s.stn.STOP_DECODE) {
            keep_for_next_start(s, cnf, env);
            return false;
        }
        sleep_s(POLL_SEC);
    }
    const app_root_class& prm = cnf.aprt();
    const file_kinds kinds = kinds_of(prm.get_effective_file_type());
    const std::string& sync = prm.get_data_sync();
    const fs::path app_root = prm.app_root_path();
    const fs::path tag = platform::path_of_text(s.tagname);
    const fs::path root = sync == "off_app_only" ? app_root : env.data_dir;
    const bool copy = sync == "on";
    const bool in_app = sync == "off_app_only";
    const std::span<const std::uint8_t> main_bytes =
        kinds.csv ? as_bytes(block.file_bytes) : std::span<const std::uint8_t>(block.container);
    if (const double now = s.stn.now(); sample_time_ahead(s.sample_ts, now)) {
        const fs::path apart = future_dir(env.tsrn_root);
        std::vector<file_job> jobs{{apart / tag / block.file_name, std::nullopt, main_bytes, false}};
        if (kinds.plus_tsn) {
            jobs.push_back({apart / PLUS_TSN_DIR / tag / container_name(block.file_name), std::nullopt, block.container, false});
        }
        return store_ahead(s, jobs, prm.app_root_abs(), now);
    }
    file_job main_job{root / tag / block.file_name, std::nullopt, main_bytes, in_app};
    if (copy) main_job.mirror = app_root / tag / block.file_name;
    const bool written = run_job(s, main_job, prm.app_root_abs());
    if (written) to_history(s, kinds, block.file_name);
    if (kinds.plus_tsn) {
        const std::string cname = container_name(block.file_name);
        file_job extra{root / PLUS_TSN_DIR / tag / cname, std::nullopt, block.container, in_app};
        if (copy) extra.mirror = app_root / PLUS_TSN_DIR / tag / cname;
        run_job(s, extra, prm.app_root_abs());
    }
    count_in_status(s, cnf);
    if (verbose) survive_file_fault(s.stn, STATUS_REPORT_FILE, [&] { cnf.stat_report(cnf.rpt_measurements()); });
    s.stn.FILE_SAVED = true;
    return written;
}

// The schedule offset, once in a report: it ends the part shown early when
// data management holds the tree, else it follows the times.
void note_time_diff(upload_session& s) {
    if (s.time_diff_sent) return;
    s.msg += fill(", dt: %f\n", {s.time_diff});
    s.time_diff_sent = true;
}

// The end of the report: the times in verbose mode, the schedule offset, and
// whether the data was stored.
void report_tail(upload_session& s, bool verbose) {
    if (verbose) s.msg += fill("\n\t\t\t%s - %s", {s.th_start, ts_w_ms(s.stn.now())});
    note_time_diff(s);
    if (!s.sec_init_msg.empty()) {
        s.msg += "$$! " + s.sec_init_msg;
        if (!s.save_data) s.msg += ": Data not saved...";
        s.msg += '\n';
    } else if (!s.save_data) {
        s.msg += "$$! Data not saved...\n";
    }
}

// ">> tag=ID slot {Ax,Ay,Az}=... RSSI=... DevTmp=...": from the block when
// it was decoded, else from the record.
std::string summary_line(const upload_session& s, bool decoded) {
    std::string line = fill(">> %s=%s %s ", {s.tagname, s.ca_id, s.str_scd_now}) + "{Ax,Ay,Az}=";
    if (decoded) {
        const auto& d = s.data_obje.dbldata;
        line += fill("{%.3f,%.3f,%.3f} ", {d[sv::AccAveX], d[sv::AccAveY], d[sv::AccAveZ]});
        line += fill("RSSI=%.1f DevTmp=%.1f", {d[sv::AP_RSSI], d[sv::Dev_Tmp]});
    } else if (s.rtc_mem) {
        line += "{n/a,n/a,n/a} ";
        line += fill("RSSI=%.1f DevTmp=%.1f", {rec_f64(*s.rtc_mem, rtc_f::AP_RSSI), rec_f64(*s.rtc_mem, rtc_f::Dev_Tmp)});
    } else {
        line += "{n/a,n/a,n/a} RSSI=n/a DevTmp=n/a";
    }
    return line + "\n";
}

// What became of an upload, for the station's counters; none for a session
// that never had its record accepted (the session's outcome tells it).
std::optional<upload_result> result_of(const upload_session& s, bool written) {
    if (!s.rtc_mem) return std::nullopt;
    if (!s.data_ok) return upload_result::incomplete;
    if (s.vbat < 0) return upload_result::hardware_error;
    if (s.kept) return s.save_data ? upload_result::kept : upload_result::write_failed;
    if (!s.save_data) return upload_result::dropped;
    if (!written) return upload_result::write_failed;
    return sample_time_ahead(s.sample_ts, s.stn.now()) ? upload_result::stored_apart : upload_result::stored;
}

}  // namespace

std::optional<stored_upload> stored_container(std::span<const std::uint8_t> head, std::string_view tag,
                                              std::string_view file_name) {
    if (head.size() < CONTAINER_HEAD_SIZE + SUMMARY_BYTES) return std::nullopt;
    const auto id_bytes = as_chars(head.first(CONTAINER_ID_SIZE));
    const std::string_view id = id_bytes.substr(0, id_bytes.find('\0'));
    saver sv;
    sv.set_data(head.subspan(CONTAINER_HEAD_SIZE, SUMMARY_BYTES));
    sv.bdata.resize((UPLOAD_BLOCK_SIZE - SUMMARY_BYTES) / 4);  // the block's sample words, counted in the summary
    // The name the live upload's summary block carries: its CSV name.
    const std::size_t dot = file_name.rfind('.');
    sv.FileName = std::string(file_name.substr(0, dot)) + ".csv";
    return stored_upload{std::string(tag), std::string(id), std::string(file_name), "tsn", sv.main(true).text, {}};
}

void evaluate_upload(upload_session& s, const key_tag_sched& cnf, const std::string& predecessor,
                     const store_env& env) {
    const bool verbose = s.stn.VERBOSE;
    s.sess_time_sec = s.stn.now() - s.sample_ts;  // since the node took its sample
    if (verbose) report_head(s);
    check_completeness(s, verbose);
    if (verbose) report_counters(s);
    converted block = decode_block(s, cnf, predecessor, verbose);
    // Continuous mode's end is noted before the battery value, or at the
    // end of the report when no block came.
    const cont_verdict cont = continuous_verdict(s, cnf);
    if (s.data_ok) {
        if (cont.quits) quit_continuous(s, cnf);
        judge_battery(s, cnf, cont.on, verbose);
    }

    // Data management holds the tree: the report so far is shown now.
    if (s.stn.D_DIR_BUSY) {
        note_time_diff(s);
        prt_spooler(s.stn, std::move(s.msg));
        s.msg.clear();
    }
    bool written = false;
    if (s.save_data && s.data_ok) {
        if (s.kept) {
            keep_for_next_start(s, cnf, env);
        } else {
            written = store(s, cnf, env, block, verbose);
        }
    }
    if (const auto r = result_of(s, written)) s.stn.metrics.count(*r, s.stn.now());
    block = {};  // the megabytes of text go before the reports
    if (env.timing_dump) timing_dump(s, env, s.data_ok, verbose);
    if (cont.quits && !s.data_ok) quit_continuous(s, cnf);
    report_tail(s, verbose);
    prt_spooler(s.stn, s.msg);  // the report, as one item
    prt_spooler(s.stn, summary_line(s, s.data_ok));  // from the block when it was decoded
}

bool store_kept_upload(station& stn, const key_tag_sched& cnf, const store_env& env, const kept_upload& k) {
    upload_session s(stn, peer_address{"kept", 0}, false, stn.now());
    s.ca_id = k.id;
    s.tagname = k.tag;
    s.id_known = true;
    s.recovered = true;
    s.sample_ts = k.sample_ts;
    s.data_obje.set_identity(k.id, k.sample_ts);
    take_block(s, k.block);
    s.data_ok = true;
    const bool verbose = stn.VERBOSE;
    converted block;
    convert(s, k.block, kinds_of(cnf.aprt().get_effective_file_type()), std::string(), verbose, block);
    bool written = false;
    if (s.save_data && !s.kept) written = store(s, cnf, env, block, verbose);
    const std::string head = fill("$$ %s(%s): upload of %s kept at the last stop ", {s.tagname, s.ca_id, mk_strts(s.sample_ts)});
    prt_spooler(stn, head + (written ? "stored" : "not stored") + (s.msg.empty() ? "" : "\n" + s.msg));
    return written;
}

}  // namespace tsn
