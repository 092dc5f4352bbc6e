// Evaluation and storage of one upload.
#include "device/upload_store.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <exception>
#include <system_error>

#include "common/byte_view.h"
#include "common/clock.h"
#include "common/file_env.h"
#include "common/posix_file.h"
#include "common/text.h"
#include "common/text_file.h"
#include "common/time_text.h"
#include "config/conf_parser.h"
#include "config/messages.h"
#include "core/console.h"
#include "core/evt_log.h"
#include "core/file_faults.h"
#include "core/log_rotate.h"
#include "core/spooler.h"

namespace tsn {

namespace fs = std::filesystem;

namespace {

constexpr double POLL_SEC = 0.1;

std::string strng(std::string_view text) {
    return std::string(con::esc_strng) + std::string(text) + std::string(con::esc_norm);
}

// Milliseconds of t rounded, with the whole seconds.
struct split_ms {
    double whole;
    long long ms;
};
split_ms split_time(double t) {
    const double whole = std::floor(t);
    return {whole, std::llround((t - whole) * 1000.0)};
}

std::string three_digits(long long ms) {
    std::string s = std::to_string(ms);
    if (s.size() < 3) s.insert(0, 3 - s.size(), '0');
    return s;
}

// Takes the decoder out of the list when the conversion ends by any path.
class decoder_hold {
public:
    decoder_hold(decoder_list& list, const saver* s) : list_(list), s_(s) { list_.add(s_); }
    ~decoder_hold() { list_.remove(s_); }
    decoder_hold(const decoder_hold&) = delete;
    decoder_hold& operator=(const decoder_hold&) = delete;

private:
    decoder_list& list_;
    const saver* s_;
};

std::string rec_u32(const rtc_mem_decode& r, std::string_view key) {
    const auto v = r.get(key);
    return v ? std::to_string(static_cast<long long>(rtc_number(*v))) : std::string("0");
}

double rec_f64(const rtc_mem_decode& r, std::string_view key) {
    const auto v = r.get(key);
    return v ? rtc_number(*v) : 0.0;
}

}  // namespace

// ---- Session ----------------------------------------------------------------------

std::optional<peer_address> parse_address(std::string_view a) {
    // ('host', port)
    if (a.size() < 7 || a.substr(0, 2) != "('" || a.back() != ')') return std::nullopt;
    const auto q = a.find("', ", 2);
    if (q == std::string_view::npos) return std::nullopt;
    peer_address p;
    p.host = std::string(a.substr(2, q - 2));
    const std::string_view num = a.substr(q + 3, a.size() - q - 4);
    if (num.empty() || num.size() > 5) return std::nullopt;
    int port = 0;
    for (const char c : num) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    p.port = port;
    return p;
}

upload_session::upload_session(std::string_view address, bool save_all_param, double t)
    : th_start(ts_w_ms(t)), local_ts(t), save_all(save_all_param), peer(parse_address(address)) {
    if (peer) ip = peer->host;
}

void upload_session::local_log(std::string_view text) const {
    put_log(tagname + "(" + ca_id + "): " + std::string(text));
}

void upload_session::warn(std::string_view text) {
    msg += strng("!!\a " + std::string(text));
    msg += '\n';
}

// ---- Pure helpers -------------------------------------------------------------------

std::string ts_w_ms(double t) {
    const split_ms s = split_time(t);
    return local_time_text(s.whole, "%H:%M:%S.") + three_digits(s.ms);
}

std::string mk_strts(double t) {
    split_ms s = split_time(t);
    if (s.ms >= 1000) {
        s.whole += 1.0;
        s.ms -= 1000;
    }
    return date_time_text(s.whole) + "." + three_digits(s.ms);
}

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

std::string container_name(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return std::string(file_name);
    return std::string(file_name.substr(0, dot + 1)) + "tsn";
}

std::vector<std::uint8_t> container_bytes(std::string_view id, std::string_view name,
                                          std::span<const std::uint8_t> block) {
    std::vector<std::uint8_t> b(CONTAINER_ID_SIZE + CONTAINER_NAME_SIZE + block.size(), 0);
    std::size_t id_len = std::min(id.size(), CONTAINER_ID_SIZE);
    // Never cut inside a character: drop continuation bytes at the cut.
    while (id_len < id.size() && id_len > 0 && (static_cast<unsigned char>(id[id_len]) & 0xC0) == 0x80) --id_len;
    std::copy_n(id.begin(), id_len, b.begin());
    std::copy_n(name.begin(), std::min(name.size(), CONTAINER_NAME_SIZE), b.begin() + CONTAINER_ID_SIZE);
    if (!block.empty()) std::memcpy(b.data() + CONTAINER_ID_SIZE + CONTAINER_NAME_SIZE, block.data(), block.size());
    return b;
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

bool safe_path_part(std::string_view name) noexcept {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// ---- Storing -----------------------------------------------------------------------

namespace {

// Modification times closer than this count as equal (file systems keep
// times at different resolutions).
constexpr std::int64_t SAME_MTIME_NS = 5'000'000;

double seconds(const timespec& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9; }

std::int64_t abs_delta_ns(const timespec& a, const timespec& b) {
    const std::int64_t d = (static_cast<std::int64_t>(a.tv_sec) - static_cast<std::int64_t>(b.tv_sec)) * 1'000'000'000 +
                           (static_cast<std::int64_t>(a.tv_nsec) - static_cast<std::int64_t>(b.tv_nsec));
    return d < 0 ? -d : d;
}

// Why dst needs a fresh copy of src ("dst not exists", or how size and
// modification time differ); none when dst already matches src.
std::optional<std::string> copy_reason(const fs::path& src, const fs::path& dst) {
    file_env& env = files();
    const auto s = env.stat(src);
    if (!s) throw_file_error("cannot read file status", src, ENOENT);
    const auto d = env.stat(dst);
    if (!d) return "dst not exists";
    const std::int64_t delta = abs_delta_ns(s->mtime, d->mtime);
    if (s->size == d->size && delta <= SAME_MTIME_NS) return std::nullopt;
    return fill("size %r/%r (%s), mtime %.3f/%.3f (abs_delta: %.3f)",
                {static_cast<long long>(s->size), static_cast<long long>(d->size),
                 std::string(s->size != d->size ? "different" : "same"), seconds(s->mtime), seconds(d->mtime),
                 static_cast<double>(delta) * 1e-9});
}

}  // namespace

bool mirror_file(const fs::path& src, const fs::path& dst, mirror_when when) {
    if (when == mirror_when::always) {
        refuse_unwritable(dst);
    } else {
        const std::optional<std::string> why = copy_reason(src, dst);
        if (!why) return false;
        if (VERBOSE) {
            prt_spooler(std::vector<std::string>{fill("### copy@data\\manage: %s -> %s", {src.string(), dst.string()}),
                                                 "###      " + *why});
        }
    }
    copy_file_whole(src, dst);
    return true;
}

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
void run_job(upload_session& s, const file_job& job, const fs::path& app_folder) {
    auto failed = [&](const char* what, std::string_view kind, const fs::path& p, const std::exception& e,
                      bool log) {
        std::string text = fill(what, {s.tagname, s.ca_id, p.string()});
        const bool denied = is_access_denied(e);
        if (!denied) {
            if (!is_environment_failure(e)) throw;
            text += std::string(" (") + e.what() + ")";
            file_fault(kind, e);
        }
        if (denied || log) s.local_log(text);
        s.msg += strng(text);
        s.msg += "\r\n";
    };
    try {
        if (job.main_in_app_folder) {
            create_folders_under(app_folder, job.main.parent_path());
        } else {
            files().create_folders(job.main.parent_path());
        }
        write_file_atomic(job.main, as_chars(job.bytes));
    } catch (const std::exception& e) {
        failed("%s(%s): Failed to save data to %s!", DATA_FILE, job.main, e, true);
        return;  // nothing new to copy
    }
    file_ok(DATA_FILE);
    if (!job.mirror) return;
    try {
        create_folders_under(app_folder, job.mirror->parent_path());
        mirror_file(job.main, *job.mirror);
    } catch (const std::exception& e) {
        failed("%s(%s): Failed to copy file to %s!", MIRROR_FILE, *job.mirror, e, false);
        return;
    }
    file_ok(MIRROR_FILE);
}

void quit_continuous(upload_session& s, const key_tag_sched& cnf) {
    cnf.clear_cont_by_id(s.ca_id);
    s.msg += "\n" + std::string(con::esc_blfg) + date_time_text(now()) +
             "     *** Quit continuous mode" + std::string(con::esc_norm) + "  ";
}

void timing_dump(upload_session& s, const store_env& env, bool decoded, bool verbose) {
    // The dump file is named after the node: never after an ID that is not registered.
    if (s.id_rejected || (s.id_known && !safe_path_part(s.ca_id))) return;
    const fs::path dir = env.tsrn_root / TDUMP_DIR;
    const fs::path file = dir / (s.ca_id + ".txt");
    // A dump another program holds is skipped unless verbose; any other fault
    // of the file is shown once and survived.
    survive_file_fault(
        TIMING_DUMP_FILE,
        [&] {
            files().create_folders(dir);
            if (const auto gens = rotate(file)) {
                const std::string note = "$$ " + date_time_text(now()) + " " +
                                         fill("Log %s rotated, now %d additional generation(s)",
                                              {file.filename().string(), static_cast<long long>(*gens)});
                prt_spooler(std::string(con::esc_grbg) + note + std::string(con::esc_norm));
                put_log(note);
            }
            const double old_vdd = s.rtc_mem ? rec_f64(*s.rtc_mem, "old_vdd3v3") : 0.0;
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
            append_text_file(file, line);
        },
        !verbose);
}

}  // namespace

void evaluate_upload(upload_session& s, const key_tag_sched& cnf, decoder_list& decoders,
                     const std::string& predecessor, const store_env& env) {
    const bool verbose = VERBOSE;
    const app_root_class& prm = cnf.aprt();

    // How long since the node took its sample.
    s.sess_time_sec = now() - s.sample_ts;

    // With verbose: the node's times and where the connection came from.
    if (verbose) {
        s.msg += s.str_lts + " / " + s.str_sts + " / " + local_time_text(s.local_ts, "%H:%M:%S ") + "Connection from ";
        s.msg += s.peer ? fill("%-23s", {s.peer->host + ":" + std::to_string(s.peer->port) + "; "}) : "unknown; ";
    }

    // Completeness: a block of any other length is reported and not saved.
    const std::optional<std::size_t> data_len = s.data.length();
    if (data_len == UPLOAD_BLOCK_SIZE) {
        if (verbose) s.msg += fill("Received %d byte; ", {static_cast<long long>(*data_len)});
        s.data_ok = s.rtc_mem.has_value() && s.data.complete();
        if (!s.data_ok) s.save_data = false;
    } else {
        const std::string count = data_len ? std::to_string(*data_len) : std::string("None");
        const std::string text = fill("Received %r byte (!=128448) of data; ", {count});
        s.local_log(text);
        s.msg += text;
        prt_spooler(std::string(con::esc_strng) + "!! " + text + std::string(con::esc_norm));
        if (!verbose) s.msg += '\n';
        s.save_data = false;
    }

    // With verbose: the node's own counts of good and failed WiFi, UDP and TCP
    // exchanges, from its retained memory.
    if (verbose) {
        s.msg += " disconnected.\n";
        if (s.rtc_mem) {
            const rtc_mem_decode& r = *s.rtc_mem;
            s.msg += "  OK cnt/seq,NG cnt/seq: ";
            const char* groups[] = {"wifi", "udp", "tcp"};
            const char* shown[] = {"WiFi", "UDP", "TCP"};
            for (std::size_t g = 0; g < 3; ++g) {
                const std::string k = groups[g];
                if (g > 0) s.msg += ',';
                s.msg += std::string(shown[g]) + "(" + rec_u32(r, k + ".ok_cnt") + "/" + rec_u32(r, k + ".last_ok_seq") +
                         "," + rec_u32(r, k + ".ng_cnt") + "/" + rec_u32(r, k + ".last_ng_seq") + ")";
            }
            s.msg += ' ';
        }
    }

    // The block: decoded into the data file's bytes (CSV text or container),
    // then the battery voltage, a hardware error or a low battery reported.
    const std::string& ftype = prm.get_effective_file_type();
    const bool summary = ftype.starts_with("summary_csv");
    const bool csv_type = ftype != "tsn";
    const bool plus_tsn = ftype == "summary_csv+tsn";
    bool decoded = false;
    std::string file_name;
    std::string file_bytes;                  // CSV data file
    std::vector<std::uint8_t> container;    // container file or copy
    if (s.data_ok) {
        s.data_obje.set_data(s.data.bytes());
        decoded = true;
        s.vbat = s.data_obje.dbldata[sv::Vdd3V3];
        const double ver_nums = s.data_obje.dbldata[sv::Versions];
        const bool hw_error = s.vbat < 0;
        if (hw_error) s.save_data = false;

        if (s.save_data) {
            LIVE_WORKERS.wait_gone(predecessor);
            const double t_start = now();
            if (csv_type) {
                try {
                    const decoder_hold hold(decoders, &s.data_obje);
                    csv_result r = s.data_obje.main(summary);
                    file_name = r.FileName;
                    file_bytes = csv_file_text(s.ca_id, s.tagname, r.text);
                } catch (const conversion_error& e) {
                    const std::string text = "Data conversion failed: " + std::string(e.what());
                    s.local_log(text);
                    s.warn(s.tagname + "(" + s.ca_id + "): " + text);
                    s.save_data = false;
                }
            } else {
                file_name = container_name(s.data_obje.FileName);
            }
            if (s.save_data && (!csv_type || plus_tsn)) {
                container = container_bytes(s.ca_id, container_name(s.data_obje.FileName), s.data.bytes());
            }
            if (verbose) prt_spooler(fill("# parse data for %s took %.3f [s]", {s.tagname, now() - t_start}));
        }
        s.data.reset();  // the block is in the decoder (and the container) now

        const double old_vdd = s.rtc_mem ? rec_f64(*s.rtc_mem, "old_vdd3v3") : 0.0;
        const std::string vtext =
            verbose ? fill("Vbat = %.3f/%.3f [V]", {s.vbat, old_vdd}) : fill("Vbat = %.3f [V]", {s.vbat});
        const double lowbatt = prm.get_lowbatt();
        const cont_state cont = s.id_known ? cnf.is_cont_by_id(s.ca_id) : cont_state{};
        if (cont.on) {
            if (cont.thrsh && s.vbat <= *cont.thrsh) quit_continuous(s, cnf);
            s.msg += s.vbat < lowbatt ? strng(vtext) : vtext;
        } else if (hw_error) {
            const std::string names = hw_error_names(s.vbat, ver_nums);
            s.local_log(vtext + " **HW error** **HW error** " + names);
            s.msg += strng(vtext) + "\n" + strng("*** HW error: " + names);
        } else if (s.vbat < lowbatt) {
            s.local_log(vtext + " **LOW**");
            s.msg += strng(vtext) + "\n\a    " +
                     strng("*** Low Battery * Low Battery * Low Battery * Low Battery * Low Battery * Low Battery * "
                           "Low Battery ***");
        } else {
            s.msg += vtext;
        }
    }

    // While data management holds the data tree, storing waits: show the report
    // so far now.
    if (D_DIR_BUSY) {
        s.msg += fill(", dt: %f\n", {s.time_diff});
        prt_spooler(std::move(s.msg));
        s.msg.clear();
        s.time_diff_sent = true;
    }

    // The data file and its mirror copy, then the upload in the station status.
    if (s.save_data && s.data_ok) {
        if (!safe_path_part(s.tagname)) {
            const std::string text = fill("%s(%s): Failed to save data: the tag cannot name a folder",
                                          {printable(s.tagname), s.ca_id});
            s.local_log(text);
            s.warn(text);
            s.save_data = false;
        }
    }
    if (s.save_data && s.data_ok) {
        while (D_DIR_BUSY) sleep_s(POLL_SEC);
        const std::string& sync = prm.get_data_sync();
        const fs::path app_root = prm.get_app_root();
        const fs::path root = sync == "off_app_only" ? app_root : env.data_dir;
        const bool copy = sync == "on";
        const std::span<const std::uint8_t> main_bytes =
            csv_type ? as_bytes(file_bytes) : std::span<const std::uint8_t>(container);
        const bool in_app = sync == "off_app_only";
        file_job main_job{root / s.tagname / file_name, std::nullopt, main_bytes, in_app};
        if (copy) main_job.mirror = app_root / s.tagname / file_name;
        run_job(s, main_job, prm.app_root_abs());
        if (plus_tsn) {
            const std::string cname = container_name(file_name);
            file_job extra{root / PLUS_TSN_DIR / s.tagname / cname, std::nullopt, container, in_app};
            if (copy) extra.mirror = app_root / PLUS_TSN_DIR / s.tagname / cname;
            run_job(s, extra, prm.app_root_abs());
        }
        cnf.update_stat_by_tag(s.tagname, s.vbat, s.sample_ts, s.sched.now, s.sched.next);
        if (verbose) survive_file_fault(STATUS_REPORT_FILE, [&] { cnf.stat_report(cnf.rpt_measurements()); });
        _FILE_SAVED = true;
    }
    file_bytes.clear();
    file_bytes.shrink_to_fit();
    container = {};

    if (env.timing_dump) timing_dump(s, env, decoded, verbose);

    // Continuous mode ends with a low battery or without a block.
    if (s.id_known) {
        const cont_state cont = cnf.is_cont_by_id(s.ca_id);
        const double v = decoded ? s.vbat : 0.0;
        if (cont.on && cont.thrsh && v <= *cont.thrsh) quit_continuous(s, cnf);
    }

    // The end of the report: the worker's times, the time difference (unless
    // already shown) and whether the data were saved.
    if (verbose) s.msg += fill("\n\t\t\t%s - %s", {s.th_start, ts_w_ms(now())});
    if (!s.time_diff_sent) s.msg += fill(", dt: %f\n", {s.time_diff});
    if (!s.sec_init_msg.empty()) {
        s.msg += "$$! " + s.sec_init_msg;
        if (!s.save_data) s.msg += ": Data not saved...";
        s.msg += '\n';
    } else if (!s.save_data) {
        s.msg += "$$! Data not saved...\n";
    }

    // The report as one item, so that no other text comes between its lines.
    prt_spooler(s.msg);

    // The summary line: tag, ID, slot, mean accelerations, signal strength and
    // device temperature.
    std::string line = fill(">> %s=%s %s ", {s.tagname, s.ca_id, s.str_scd_now}) + "{Ax,Ay,Az}=";
    if (decoded) {
        const auto& d = s.data_obje.dbldata;
        line += fill("{%.3f,%.3f,%.3f} ", {d[sv::AccAveX], d[sv::AccAveY], d[sv::AccAveZ]});
        line += fill("RSSI=%.1f DevTmp=%.1f", {d[sv::AP_RSSI], d[sv::Dev_Tmp]});
    } else if (s.rtc_mem) {
        line += "{n/a,n/a,n/a} ";
        line += fill("RSSI=%.1f DevTmp=%.1f", {rec_f64(*s.rtc_mem, "AP_RSSI"), rec_f64(*s.rtc_mem, "Dev_Tmp")});
    } else {
        line += "{n/a,n/a,n/a} RSSI=n/a DevTmp=n/a";
    }
    prt_spooler(line + "\n");
}

}  // namespace tsn
