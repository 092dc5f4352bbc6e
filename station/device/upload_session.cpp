// The state of one upload session and the time texts of its report.
#include "device/upload_session.h"

#include <cmath>
#include <utility>

#include "common/time_text.h"
#include "core/evt_log.h"

namespace tsn {

namespace {

// Milliseconds of t rounded, with the whole seconds.
struct split_ms {
    double whole;
    // From 0 to 1000 inclusive: a fraction of .9995 or more rounds up to 1000 without a carry into
    // whole, so each caller decides what to do with it.
    long long ms;
};
split_ms split_time(double t) {
    // floor, not truncation, keeps the fraction non-negative even before the epoch: -0.25 gives -1
    // and 750.
    const double whole = std::floor(t);
    return {whole, std::llround((t - whole) * 1000.0)};
}

std::string three_digits(long long ms) {
    std::string s = std::to_string(ms);
    if (s.size() < 3) s.insert(0, 3 - s.size(), '0');
    return s;
}

}  // namespace

// ip reads the member peer, since peer_ has been moved from; this relies on peer being declared
// before ip.
upload_session::upload_session(station& stn_, peer_address peer_, bool save_all_param, double t)
    : stn(stn_), th_start(ts_w_ms(t)), local_ts(t), save_all(save_all_param), peer(std::move(peer_)), ip(peer.host) {}

void upload_session::local_log(std::string_view text) const {
    put_log(stn, tagname + "(" + ca_id + "): " + std::string(text));
}

void upload_session::warn(std::string_view text) {
    msg += stn.style.paint(tone::strng, "!!\a " + std::string(text));
    msg += '\n';
}

std::string ts_w_ms(double t) {
    const split_ms s = split_time(t);
    return local_time_text(s.whole, "%H:%M:%S.") + three_digits(s.ms);
}

std::string mk_strts(double t) {
    split_ms s = split_time(t);
    // 12.9996 splits into 12 and 1000; the carry makes it 13 and 000 instead of "12.1000".
    if (s.ms >= 1000) {
        s.whole += 1.0;
        s.ms -= 1000;
    }
    return date_time_text(s.whole) + "." + three_digits(s.ms);
}

}  // namespace tsn
