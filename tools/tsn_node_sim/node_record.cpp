/*
 * Makes up the 512-byte record that a simulated node sends and judges the one that comes back.
 * plan_record turns the options into the numbers of one visit, build_image writes these into a
 * record with a seeded random tail, and examine_reply holds the station's reply against the image
 * sent. Intervals travel as triples of hours, microseconds per hour and further microseconds,
 * which encode_interval and interval_seconds convert from and to seconds. Nothing is kept between
 * calls, so the caller has to keep the image it sent until the reply has been examined.
 */
#include "node_record.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <stdexcept>
#include <string_view>

namespace tsn::sim {

namespace {

// Fields the station carries unchanged, whatever it decides.
constexpr rtc_f CARRIED[] = {
    rtc_f::ip_pack_seq, rtc_f::sleep_hr_count, rtc_f::wifi_ok_cnt, rtc_f::wifi_ng_cnt, rtc_f::wifi_last_ok_seq,
    rtc_f::wifi_last_ng_seq, rtc_f::udp_ok_cnt, rtc_f::udp_ng_cnt, rtc_f::udp_last_ok_seq, rtc_f::udp_last_ng_seq,
    rtc_f::tcp_ok_cnt, rtc_f::tcp_ng_cnt, rtc_f::tcp_last_ok_seq, rtc_f::tcp_last_ng_seq, rtc_f::raw_time,
    rtc_f::no_comm_cnt, rtc_f::final_sleep, rtc_f::init_fail, rtc_f::dummy, rtc_f::prev_comm_fail,
    rtc_f::initial_us, rtc_f::time_adj, rtc_f::old_vdd3v3, rtc_f::run_state, rtc_f::pad_run_state, rtc_f::AP_RSSI,
    rtc_f::Dev_Tmp,
};

double num(const rtc_mem_decode& r, rtc_f f) { return rtc_number(r.get(f)); }

// Gives 0 for a field of another kind, such as a double, instead of failing.
std::uint32_t u32(const rtc_mem_decode& r, rtc_f f) {
    // std::get_if needs the address of a live variant, so the value is held in a local first.
    const rtc_value v = r.get(f);
    if (const auto* p = std::get_if<std::uint32_t>(&v)) return *p;
    return 0;
}

interval_triple triple(const rtc_mem_decode& r, const rtc_triple& t) {
    return {u32(r, t.hrs), u32(r, t.us_hr), u32(r, t.usecs)};
}

void set_triple(rtc_mem_decode& r, const rtc_triple& f, const interval_triple& t) {
    r.set(f.hrs, t.hrs);
    r.set(f.us_hr, t.us_hr);
    r.set(f.usecs, t.usecs);
}

// "<field> <what>": a fault of the reply, named as the field table names it.
std::string field_fault(rtc_f f, std::string_view what) {
    std::string s(rtc_name(f));
    s += ' ';
    s += what;
    return s;
}

bool same(const interval_triple& a, const interval_triple& b) {
    return a.hrs == b.hrs && a.us_hr == b.us_hr && a.usecs == b.usecs;
}

}  // namespace

interval_triple encode_interval(double t) {
    // Written as a negation so that NaN is caught along with zero and negative times. The default
    // triple it returns has 0 hours and 0 further microseconds, which is 0 seconds.
    if (!(t > 0.0)) return {};
    // Whole hours and the rest are split: 5400 s gives 1 hour and 1800 s, stored as hrs 1 and
    // usecs 1800000000, with us_hr left at 3600000000.
    const double hrs = std::floor(t / 3600.0);
    const double rest = std::fmod(t, 3600.0);
    interval_triple r;
    // The limit comes before the cast, because converting a double that does not fit 32 bits is
    // undefined.
    r.hrs = static_cast<std::uint32_t>(std::min(hrs, 4294967295.0));
    r.usecs = static_cast<std::uint32_t>(std::min(std::trunc(1000000.0 * rest), 4294967295.0));
    return r;
}

double interval_seconds(const interval_triple& t) noexcept {
    // The factors are doubles, since 23 hours of 3600000000 microseconds would overflow 32 bits.
    // For hrs 1 and usecs 1800000000 the sum is 3600 + 1800 = 5400 s.
    return 0.000001 * static_cast<double>(t.us_hr) * static_cast<double>(t.hrs) +
           0.000001 * static_cast<double>(t.usecs);
}

// An option that was given wins over the state's default throughout; the state only fills in what
// is left open.
record_plan plan_record(const record_options& o, double raw_time) {
    record_plan p;
    p.state = o.state;
    p.raw_time = raw_time;
    p.clck_adj = o.clck_adj.value_or(1.0);
    p.prev_comm_fail = o.prev_comm_fail.value_or(o.state == node_state::failures ? 2U : 0U);
    switch (o.state) {
        case node_state::first:
            p.programmed_s = o.programmed_s.value_or(600.0);
            p.clck_adj0 = o.clck_adj0.value_or(0.0);
            break;
        case node_state::second:
            // The initial adjustment programmed 180 s; this node's timer ran 1 % slow.
            p.programmed_s = o.programmed_s.value_or(180.0);
            // A clck_adj0 of 0 in the image sent is what examine_reply later tells "second" from
            // "regular" by, so setting it by option can change the branch reported.
            p.clck_adj0 = o.clck_adj0.value_or(0.0);
            break;
        case node_state::regular:
        case node_state::failures:
            p.programmed_s = o.programmed_s.value_or(600.0);
            // Follows clck_adj unless given itself, so one option moves both and they stay equal.
            p.clck_adj0 = o.clck_adj0.value_or(p.clck_adj);
            break;
        case node_state::continuous:
            p.programmed_s = o.programmed_s.value_or(0.0);
            p.clck_adj0 = o.clck_adj0.value_or(1.0);
            break;
    }
    // The node slept the programmed interval once per attempt: a failed visit
    // is followed by another full interval.
    double actual = p.programmed_s * static_cast<double>(p.prev_comm_fail + 1U);
    // 180 s programmed become 181.8 s. This replaces the product above, so failed visits do not
    // lengthen the interval in this state.
    if (o.state == node_state::second) actual = p.programmed_s * 1.01;
    // The programmed interval is 0 by default here, and the product would put two visits at the
    // same moment; 5 s stand between them instead.
    if (o.state == node_state::continuous) actual = 5.0;
    p.actual_s = o.actual_s.value_or(actual);
    // A first contact has no earlier visit and keeps 0 even when actual_s is given. With the
    // defaults for failures, 600 s and 2 failed visits, the last contact lies 600 x 3 = 1800 s
    // before raw_time.
    p.last_time = o.state == node_state::first ? 0.0 : raw_time - p.actual_s;
    return p;
}

rtc_image build_image(const record_plan& plan, const record_extras& extras,
                      const std::vector<std::pair<std::string, double>>& set_fields) {
    // The draws follow in a fixed order, the tail first and the counters after it, so one seed
    // gives the same image each time. Adding a draw in between changes the images of existing
    // seeds.
    std::mt19937 rng(extras.seed ^ 0x5EEDu);
    rtc_image start{};
    // Only the bytes behind the used part are random. The used part stays zero, so a field that is
    // not set below is sent as 0.
    for (std::size_t i = RTC_USED_SIZE; i < start.size(); ++i) start[i] = static_cast<std::uint8_t>(rng() & 0xFFU);
    auto rec = *rtc_mem_decode::decode(std::span<const std::uint8_t>(start));

    std::uniform_int_distribution<std::uint32_t> small(0, 200);
    const bool first = plan.state == node_state::first;
    // Between 10 and 210 earlier visits, or none for a first contact.
    const std::uint32_t visits = first ? 0U : 10U + small(rng);
    rec.set(rtc_f::ip_pack_seq, extras.seq);
    rec.set(rtc_f::sleep_hr_count, small(rng));
    // The three links share one history. With 50 visits and 2 failures each has ok 50, last ok 50,
    // failed 2 and last failed 52; without failures the last failed number is 0.
    for (const rtc_link_counters& link : {RTC_WIFI, RTC_UDP, RTC_TCP}) {
        const std::uint32_t ng = first ? 0U : plan.prev_comm_fail;
        rec.set(link.ok_cnt, visits);
        rec.set(link.ng_cnt, ng);
        rec.set(link.last_ok_seq, visits);
        rec.set(link.last_ng_seq, ng == 0 ? 0U : visits + ng);
    }
    const interval_triple prog = encode_interval(plan.programmed_s);
    set_triple(rec, RTC_TGT, prog);
    set_triple(rec, RTC_CUR, prog);
    // 23 hours and one more hour in microseconds make a default of 24 hours. On a first contact
    // the triple stays zero, as no station has set it yet.
    if (!first) set_triple(rec, RTC_DEF, {23U, US_PER_HOUR, US_PER_HOUR});
    rec.set(rtc_f::raw_time, plan.raw_time);
    rec.set(rtc_f::no_comm_cnt, plan.prev_comm_fail);
    rec.set(rtc_f::init_contct_done, first ? 0U : 1U);
    rec.set(rtc_f::last_time, plan.last_time);
    rec.set(rtc_f::clck_adj0, plan.clck_adj0);
    rec.set(rtc_f::clck_adj, plan.clck_adj);
    rec.set(rtc_f::prev_comm_fail, plan.prev_comm_fail);
    rec.set(rtc_f::initial_us, 1500000U);
    rec.set(rtc_f::use_init_us, 1U);
    rec.set(rtc_f::tadj_init, first ? 1U : 0U);
    rec.set(rtc_f::old_vdd3v3, extras.vbat);
    rec.set(rtc_f::run_state, 1U);
    rec.set(rtc_f::AP_RSSI, extras.ap_rssi);
    rec.set(rtc_f::Dev_Tmp, extras.dev_tmp);
    // These come last so that they override what the plan wrote, and a name given twice ends with
    // its later value. Nothing is worked out again: setting raw_time, for example, does not move
    // last_time.
    for (const auto& [name, value] : set_fields) {
        const std::optional<rtc_f> f = rtc_field_named(name);
        if (!f) throw std::invalid_argument("Invalid key " + name);
        if (rtc_field_of(*f).kind == rtc_kind::f64) {
            rec.set(*f, value);
        } else {
            // Checked before the cast, which would drop a fraction silently and is undefined out
            // of range. So 1.5 and -1 are refused, and NaN too, because it is unequal to itself.
            if (value < 0.0 || value > 4294967295.0 || value != std::trunc(value)) {
                throw std::out_of_range("--set " + name + ": not a 32-bit unsigned whole number");
            }
            rec.set(*f, static_cast<std::uint32_t>(value));
        }
    }
    return rec.reply();
}

// Collects the faults instead of stopping at the first, so one reply can show several. The branch
// is worked out separately and is set even when there are faults.
reply_summary examine_reply(const rtc_image& sent, const rtc_image& reply) {
    reply_summary s;
    const auto out = *rtc_mem_decode::decode(std::span<const std::uint8_t>(sent));
    const auto back = *rtc_mem_decode::decode(std::span<const std::uint8_t>(reply));
    s.tgt = triple(back, RTC_TGT);
    s.cur = triple(back, RTC_CUR);
    s.def = triple(back, RTC_DEF);
    s.sleep_s = interval_seconds(s.tgt);
    s.clck_adj = num(back, rtc_f::clck_adj);
    s.clck_adj0 = num(back, rtc_f::clck_adj0);
    s.last_time = num(back, rtc_f::last_time);
    s.init_contct_done = u32(back, rtc_f::init_contct_done);
    s.use_init_us = u32(back, rtc_f::use_init_us);
    s.tadj_init = u32(back, rtc_f::tadj_init);

    for (const rtc_f id : CARRIED) {
        const rtc_field& f = rtc_field_of(id);
        const std::size_t w = f.kind == rtc_kind::f64 ? 8 : 4;
        // Compares the stored bytes and not the decoded values, so even a double that differs in
        // its last bit, or a NaN that came back unchanged, is judged correctly.
        if (!std::equal(sent.begin() + static_cast<std::ptrdiff_t>(f.offset),
                        sent.begin() + static_cast<std::ptrdiff_t>(f.offset + w),
                        reply.begin() + static_cast<std::ptrdiff_t>(f.offset))) {
            s.faults.push_back(field_fault(id, "changed by the station"));
        }
    }
    if (s.init_contct_done != 1) s.faults.push_back(field_fault(rtc_f::init_contct_done, "is not 1"));
    // An exact comparison of doubles is right here, because the station is to hand the number back
    // and not to compute it.
    if (s.last_time != num(out, rtc_f::raw_time)) {
        s.faults.push_back(field_fault(rtc_f::last_time, "is not the raw_time sent"));
    }
    if (s.tgt.us_hr != US_PER_HOUR) s.faults.push_back(field_fault(rtc_f::tgt_us_hr, "is not 3600000000"));
    if (!same(s.tgt, s.cur)) s.faults.push_back("tgt and cur triples differ");
    // The test for a finite value is needed besides the other one, since NaN <= 0.0 is false and
    // would pass.
    if (!std::isfinite(s.clck_adj) || s.clck_adj <= 0.0) {
        s.faults.push_back(field_fault(rtc_f::clck_adj, "is not a positive number"));
    }

    const double sent_adj0 = num(out, rtc_f::clck_adj0);
    // The order of the tests matters, as a reply can fit more than one. No sleep with an unchanged
    // clck_adj0 is taken first, then the marks of an initial adjustment with its 24-hour default;
    // only then does a clck_adj0 sent as 0 mean "second". "regular" is what remains, so it also
    // covers a reply that fits none of the others.
    if (s.sleep_s == 0.0 && s.clck_adj == 1.0 && s.clck_adj0 == sent_adj0) {
        s.branch = "continuous";
    } else if (s.clck_adj0 == 0.0 && same(s.def, {23U, US_PER_HOUR, US_PER_HOUR}) && s.tadj_init == 0 &&
               s.clck_adj == 1.0) {
        s.branch = "initial";
    } else if (sent_adj0 == 0.0) {
        s.branch = "second";
    } else {
        s.branch = "regular";
    }
    return s;
}

}  // namespace tsn::sim
