// Writes the generated seed inputs of the fuzz targets into a corpus folder
// (fuzz/corpus when run from the repository root):
//
//   build/bin/tsn_fuzz_seeds fuzz/corpus
//
// Valid inputs are made with the station's own encoders (or copied from the
// test fixtures), broken ones from them by cutting, lengthening or changing
// bytes. The output is the same on every run, so the corpus in the
// repository is what this program writes; inputs a fuzzer found are added by
// hand beside them and are never overwritten.
#include <bit>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "common/byte_view.h"
#include "common/digest.h"
#include "config/conf_parser.h"
#include "device/udp_responder.h"  // UDP_BUF_SIZE
#include "proto/rtc_mem.h"
#include "proto/time_msg.h"
#include "proto/upload_proto.h"
#include "synthetic_block.h"

namespace {

namespace fs = std::filesystem;
using namespace tsn;
using bytes = std::string;

// Root of the corpus, shared by every seed function through put(). main() sets it before the first
// of them runs; while it is empty, put() would write its target folders relative to the current
// directory.
fs::path OUT;

// Writes one seed as OUT/target/name and creates the folder when needed. An existing file of that
// name is replaced, so names within one target must differ or the later seed silently wins.
void put(const char* target, const std::string& name, std::string_view content) {
    const fs::path dir = OUT / target;
    fs::create_directories(dir);
    // Binary mode keeps line feeds and odd bytes unchanged on every platform; truncation drops the
    // tail of a longer earlier seed.
    std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
    // A failed open leaves the stream in a failed state through the write, so this one test covers
    // both and ends the run through the handler in main().
    if (!f) throw std::runtime_error("cannot write " + (dir / name).string());
}

// Returns a fixture's bytes unchanged. A file that cannot be opened throws, so a wrong fixture
// path does not pass as an empty seed.
bytes read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + p.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Appends v with its lowest byte first, whatever the byte order of the host: 1500 is 0x5DC and
// gives DC 05 00 00.
void le32(bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b += static_cast<char>(v >> (8 * i));
}

// The node key of upload_msg_fuzz.cpp, so that its seeds carry digests that verify.
std::string upload_key() {
    std::string k(NODE_KEY_SIZE, '\0');
    // The cast keeps the low eight bits: index 36 gives 255, index 37 gives 262, which is stored
    // as 6.
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<char>(i * 7 + 3);
    return k;
}

void time_request_seeds() {
    // Builds one request: ID field, sequence number, elapsed time, four fixed closing bytes. It
    // checks nothing, so it can also produce requests with an ID that a real node could not have.
    auto request = [](std::string_view field, std::uint32_t seq, std::uint32_t elapsed) {
        bytes b(field);
        // Pads a short ID with NULs up to the field size. An ID longer than the field would be cut
        // here, so the fields after it keep their offsets.
        b.resize(ID_FIELD_SIZE, '\0');
        le32(b, seq);
        le32(b, elapsed);
        b += "\xA1\xB2\xC3\xD4";
        return b;
    };
    const bytes valid = request("DEMO01", 5, 1500);
    put("time_request", "valid", valid);
    put("time_request", "id_fills_field", request("0123456789ABCDEF", 0xFFFFFFFFU, 0xFFFFFFFFU));
    // The explicit length 13 is needed: converted from a plain literal, the view would end at the
    // NUL and the bytes behind it would be lost.
    put("time_request", "bytes_after_nul", request(std::string_view("AB\0junk-after", 13), 31, 0));
    put("time_request", "id_not_utf8", request("\xFF\xFE\xC3", 32, 7));
    put("time_request", "id_empty", request("", 0, 0));
    // Taken as the upper half of an IEEE double, 0x7FF80000 has all exponent bits and the top
    // fraction bit set, which is a quiet NaN.
    put("time_request", "nan_answer_time", request("N1", 0x7FF80000U, 1));
    put("time_request", "empty", "");
    put("time_request", "short_27", valid.substr(0, 27));
    put("time_request", "long_29", valid + "\x00");
    // The length follows UDP_BUF_SIZE while the name is a literal, so a change of the constant
    // calls for a new name.
    put("time_request", "cut_at_buffer_4096", bytes(UDP_BUF_SIZE, 'R'));
}

void upload_msg_seeds() {
    const std::string key = upload_key();
    // The result is dereferenced without a test, so the ID given here must be one that
    // make_id_field() accepts.
    const id_field field = *make_id_field("DEMO01");
    const nonce4 node_nonce{1, 2, 3, 4};
    const std::uint8_t data20[20] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    const auth_request_msg req = build_auth_request(field, node_nonce, data20);
    put("upload_msg", "auth_request", as_chars(req));
    put("upload_msg", "auth_request_short_39", as_chars(req).substr(0, 39));
    put("upload_msg", "auth_request_long_41", bytes(as_chars(req)) + "\x01");

    // The challenge a node with the read's own ID field and a zero nonce accepts.
    auth_request r;
    r.field = field;
    const challenge_msg ch = build_challenge(r, key, {0xC1, 0xC2, 0xC3, 0xC4}, {0x0A, 0x0B, 0x0C, 0x0D});
    put("upload_msg", "challenge_ok", as_chars(ch));

    rtc_image image{};
    // Values wrap at 256: byte 84 is 253 and byte 85 is 0. As 3 is odd, each stretch of 256 bytes
    // holds every value once.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<std::uint8_t>(i * 3 + 1);
    const std::uint8_t data4[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    // Its digest verifies with the nonce the fuzz target takes from the node-data bytes.
    const rtc_packet_msg pkt = build_rtc_packet(field, {0xDE, 0xAD, 0xBE, 0xEF}, {1, 0, 0, 0}, image, key, data4);
    put("upload_msg", "rtc_packet", as_chars(pkt));
    bytes wrong = bytes(as_chars(pkt));
    // Flipping one bit is certain to change the byte and keeps the packet's length, so only its
    // content is wrong. The index is fixed by hand and must still fall into the digest if the
    // packet layout changes.
    wrong[25] = static_cast<char>(wrong[25] ^ 0x40);
    put("upload_msg", "rtc_packet_wrong_digest", wrong);
    put("upload_msg", "rtc_packet_short_551", as_chars(pkt).substr(0, 551));
    put("upload_msg", "rtc_packet_long_553", bytes(as_chars(pkt)) + "\x00");
    put("upload_msg", "rtc_reply_512", as_chars(image));
    bytes noname = bytes(as_chars(req));
    // The field starts with 0x80, a continuation byte, which cannot begin a UTF-8 character. With
    // no NUL among them, these bytes also leave the ID without an end inside the field.
    for (std::size_t i = 0; i < ID_FIELD_SIZE; ++i) noname[i] = static_cast<char>(0x80 + i);
    put("upload_msg", "auth_request_id_not_utf8", noname);
    put("upload_msg", "empty", "");
    put("upload_msg", "block_part_64", bytes(64, '\x5A'));  // 2007 of them are one block
    put("upload_msg", "read_4096", bytes(4096, '\x11'));
}

void rtc_mem_seeds() {
    rtc_mem_decode rec;
    // The suffix u makes the word values unsigned int, and the decimal points below make the
    // others double. 3600000000, the microseconds of an hour, fits an unsigned 32-bit word but not
    // a signed one.
    rec.set(rtc_f::ip_pack_seq, 41u);
    rec.set(rtc_f::tgt_hrs, 1u);
    rec.set(rtc_f::tgt_us_hr, 3600000000u);
    rec.set(rtc_f::raw_time, 1710378000.25);
    rec.set(rtc_f::last_time, 1710377400.0);
    rec.set(rtc_f::clck_adj, 0.9995);
    rec.set(rtc_f::old_vdd3v3, 3.21);
    rec.set(rtc_f::AP_RSSI, -55.0);
    rec.set(rtc_f::Dev_Tmp, 24.5);
    auto img = rec.reply();
    // Gives the bytes behind the used record a pattern, the index modulo 256, so that the tail is
    // not uniform: byte 300 holds 44.
    for (std::size_t i = RTC_USED_SIZE; i < img.size(); ++i) img[i] = static_cast<std::uint8_t>(i);
    const bytes valid = bytes(as_chars(img));
    put("rtc_mem", "valid", valid);
    put("rtc_mem", "all_ff", bytes(RTC_MEM_SIZE, '\xFF'));  // NaN doubles with payloads, largest words
    put("rtc_mem", "all_zero", bytes(RTC_MEM_SIZE, '\0'));
    rtc_mem_decode odd;
    // Negative zero equals 0.0 in a comparison and differs only in its sign bit, so losing it
    // shows only when the bytes are compared.
    odd.set(rtc_f::raw_time, -0.0);
    odd.set(rtc_f::clck_adj0, std::numeric_limits<double>::denorm_min());
    // The bit pattern has all exponent bits set, the quiet bit clear and a nonzero fraction.
    // bit_cast carries it over without arithmetic, which could turn it into a quiet NaN.
    odd.set(rtc_f::clck_adj, std::bit_cast<double>(0x7FF0000000000001ULL));  // signalling NaN
    odd.set(rtc_f::time_adj, -std::numeric_limits<double>::infinity());
    odd.set(rtc_f::ip_pack_seq, 4294967295u);
    put("rtc_mem", "odd_doubles", as_chars(odd.reply()));
    put("rtc_mem", "short_511", valid.substr(0, 511));
    put("rtc_mem", "long_513", valid + "\x00");
    put("rtc_mem", "record_only_200", valid.substr(0, RTC_USED_SIZE));
    put("rtc_mem", "empty", "");
}

void measure_block_seeds() {
    // The other blocks are copies of this one or of its shortened form, so each differs from it
    // only in the part changed below.
    const measure_block plausible = sim::synthetic_block(7);
    const auto pack = [](const measure_block& s) {
        const auto b = pack_block(s);
        return bytes(b.begin(), b.end());
    };
    put("measure_block", "full_block", pack(plausible));

    measure_block small = plausible;
    small.words.resize(64);
    put("measure_block", "small_64_words", pack(small));
    measure_block header = plausible;
    header.words.clear();
    // Without sample words only the summary is left: 56 doubles of 8 bytes, 448 in all. The next
    // three seeds are this header one byte short, one byte over, and with half of a 4-byte word.
    const bytes head = pack(header);
    put("measure_block", "header_only", head);
    put("measure_block", "short_447", head.substr(0, 447));
    put("measure_block", "one_byte_over_449", head + "\x01");
    put("measure_block", "half_word_450", head + "\x01\x02");
    put("measure_block", "empty", "");

    measure_block odr0 = small;
    // Index 41 holds the ODR. It gets seeds of its own here and in the unstable block, and the
    // extreme block leaves it alone.
    odr0.summary[41] = 0.0;
    put("measure_block", "odr_0", pack(odr0));

    // Extreme summary values and sample words: every field at its ends, all shifts.
    measure_block extreme = small;
    const double specials[] = {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                               std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                               1e300, -1e300, 5e-324, -0.0, 0.5, 2.5, 9.9999995e14, 1e15};
    for (std::size_t i = 0; i < 56; ++i) {
        // The twelve specials repeat through the 56 fields, so field 12 is infinity again and
        // field 55 is -0.0. Field 41 would get -1e300 but keeps its plausible value, so the other
        // extremes are met with a usable ODR.
        if (i != 41) extreme.summary[i] = specials[i % std::size(specials)];
    }
    // Split into two top bits and three 10-bit groups, 0xE0080200 is 3 with 0x200 three times, and
    // 0x1FF7FDFF is 0 with 0x1FF three times: the lowest and highest signed 10-bit values. Over
    // the six words the top bits take all of 0 to 3.
    extreme.words = {0xFFFFFFFFU, 0x80000000U, 0xE0080200U, 0x1FF7FDFFU, 0x00000000U, 0x40100401U};
    put("measure_block", "extreme_values", pack(extreme));

    // Filters that grow without bound: the text of huge and infinite samples.
    measure_block unstable = small;
    // The stored values are all finite. Infinity arises only in computing with them: 1e300 times
    // itself is beyond the largest double, about 1.8e308.
    unstable.summary[27] = 1e300;  // IIR_K1
    unstable.summary[28] = -1e10;  // IIR_K2
    unstable.summary[41] = 1e-300;  // ODR: a huge velocity step
    put("measure_block", "unstable_filters", pack(unstable));
}

struct named {
    const char* name;
    // Made from a literal, the view ends at the first NUL, so a seed with a NUL inside needs an
    // explicit length. The literals live as long as the program, so the views stay valid.
    std::string_view text;
};

void put_all(const char* target, std::initializer_list<named> seeds) {
    for (const named& s : seeds) put(target, s.name, s.text);
}

void param_line_seeds() {
    // Numbers sit at the edges of their types: 9223372036854775808 is 2^63, one above the largest
    // signed 64-bit integer, and 1e999 exceeds every double. The byte order mark is a literal of
    // its own because a hex escape takes in all hex digits after it, and the d and a of data_gen
    // are such digits.
    put_all("param_line", {
        {"text", "APP_ROOT, /srv/tsn/app"},
        {"whole", "data_gen, 3"},
        {"whole_overflow", "data_gen, 9223372036854775808"},
        {"obsolete_number", "data_sync, 0"},
        {"obsolete_rejected", "summary_csv, no"},
        {"choice_any_case", "FILE_TYPE, Summary_CSV+tsn"},
        {"range_top", "sched_offset, 60"},
        {"range_over", "sched_offset, 61"},
        {"real_exponent", "k_clk_dly, -1e-3"},
        {"real_overflow", "lowbatt, 1e999"},
        {"real_hex", "clk_adj_max, 0x1p3"},
        {"words", "conf_reload, 15 45\t50"},
        {"flag_and_comment", "verbose, yes # echo everything"},
        {"unknown_name", "no_such_name, 1"},
        {"one_item", "data_gen"},
        {"comment_only", "   # only a comment"},
        {"empty", ""},
        {"extra_items", "app_root, a,b,c"},
        {"odd_bytes", "app_root, \xFF\xFE caf\xC3\xA9"},
        {"byte_order_mark", "\xEF\xBB\xBF" "data_gen, 1"},
    });
}

void tags_line_seeds(const fs::path& fixtures) {
    // The whole fixture goes in as one seed with its line breaks, while most of the seeds below
    // are a single line.
    put("tags_line", "fixture_tags.conf", read(fixtures / "config/station/tags.conf"));
    // The last two hold non-ASCII separators in UTF-8: U+2028 between two entries, then U+00A0,
    // U+3000 and U+0085 around the items.
    put_all("tags_line", {
        {"valid", "north, A01"},
        {"too_many", "east,A03,spare"},
        {"too_few", "lonely"},
        {"empty_tag", ",A01"},
        {"blank_id", "t3, ,x"},
        {"byte_order_mark", "\xEF\xBB\xBF"},
        {"comment", "south , A02   # by the river"},
        {"odd_bytes", "t\xFF,A\xFF"},
        {"line_separator", "t1,A01\xE2\x80\xA8t2,A02"},
        {"unicode_spaces", "\xC2\xA0 tag\xE3\x80\x80, id \xC2\x85"},
    });
}

void key_file_seeds(const fs::path& fixtures) {
    for (const char* name : {"A01.key", "A02.KEY", "A03.old.key", "A06.key"}) {
        // The seed's file name is only a label. The fuzz target sees the bytes alone and takes the
        // key file's name from the ID field, besides its fixed A01.key.
        put("key_file", std::string("fixture_") + name, read(fixtures / "config/station/connection_keys" / name));
    }
    bytes key(64, '\0');
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 11 + 37);
    // Lays out a key file of the accepted size: the ID padded with NULs to 16 bytes, then the 64
    // key bytes, 80 in all.
    auto file = [&](std::string_view id) {
        bytes b(id);
        b.resize(16, '\0');
        return b + key;
    };
    put("key_file", "id_fills_field", file("0123456789ABCDEF"));
    // Its own name becomes A.B.key, and the target expects the ID up to the first dot. The result
    // is A, which the field A.B still begins with.
    put("key_file", "id_with_dot", file("A.B"));
    // 0xC3 opens a two-byte character, but 0x28 is no continuation byte. The ID is therefore not
    // valid UTF-8, and the target does not demand that the file be accepted.
    put("key_file", "id_not_utf8", file("\xC3\x28x"));
    put("key_file", "id_empty", file(""));
    put("key_file", "id_after_nul", file(std::string_view("\0A01", 4)));
    put("key_file", "short_79", file("A01").substr(0, 79));
    put("key_file", "long_81", file("A01") + "\n");
    put("key_file", "empty", "");
}

void stat_file_seeds() {
    stat_record rec;
    // Number and text are both written out instead of one being formatted from the other, so the
    // seed does not depend on the machine's time zone.
    rec.init_ts_num = 1709290800.0;
    rec.init_ts_str = "2024-03-01 20:00:00";
    rec.last_ts_num = 1709294400.5;
    rec.last_ts_str = "2024-03-01 21:00:00";
    stat_node n;
    n.id = "A01";
    n.last_ts_num = 1709294400.5;
    n.last_ts_str = "2024-03-01 21:00:00";
    n.last_vbat = 3.21;
    rec.data.emplace("north", n);
    stat_node unknown;
    // The doubled backslash makes this the five characters A, \, x, f, f, not a byte 0xFF. The
    // encoder has to escape the backslash in JSON, as it does the quote in the tag below.
    unknown.id = "A\\xff";
    unknown.last_vbat = std::numeric_limits<double>::quiet_NaN();
    rec.data.emplace("t\"2 caf\xC3\xA9", unknown);
    const bytes valid = encode_stat_file(rec);
    put("stat_file", "valid", valid);
    put("stat_file", "fresh", encode_stat_file(stat_record{}));
    bytes wrong = valid;
    // Changes only the stored digest, which comes first in the file; the payload behind it stays
    // well formed.
    wrong[0] = static_cast<char>(wrong[0] ^ 1);
    put("stat_file", "wrong_digest", wrong);
    put("stat_file", "digest_only", valid.substr(0, MD5_SIZE));
    put("stat_file", "short_15", valid.substr(0, 15));
    put("stat_file", "empty", "");
    // Payloads alone: the fuzz target also decodes each input behind its own digest.
    put("stat_file", "payload_valid.json", valid.substr(MD5_SIZE));
    put("stat_file", "payload_no_data.json", R"({"init":{"ts_str":"None","ts_num":0.0},"last":{"ts_str":"None","ts_num":0.0}})");
    put("stat_file", "payload_wrong_kinds.json",
        R"({"init":{"ts_str":1,"ts_num":"x"},"last":{"ts_str":"None","ts_num":null},"data":[]})");
    put("stat_file", "payload_node_not_record.json",
        R"({"init":{"ts_str":"None","ts_num":0},"last":{"ts_str":"None","ts_num":0},"data":{"t":5}})");
    put("stat_file", "payload_big_numbers.json",
        R"({"init":{"ts_str":"None","ts_num":1e308},"last":{"ts_str":"\u00e9\ud83d\ude00","ts_num":-18446744073709551616},"data":{}})");
    put("stat_file", "payload_truncated.json", valid.substr(MD5_SIZE, 40));
    put("stat_file", "payload_array.json", "[1,2,3]");
}

void sched_line_seeds(const fs::path& fixtures) {
    put("sched_line", "fixture_schedule.conf", read(fixtures / "sched/schedule.conf"));
    put("sched_line", "fixture_station_schedule.conf", read(fixtures / "config/station/schedule.conf"));
    // As above, a literal is split after an escape, since the d that follows \xA9 would be read as
    // a further hex digit.
    put_all("sched_line", {
        {"repeat_default", "*, daily, 00:00, +01:00*?"},
        {"repeat_continuous", "p1, daily, 07:15, +00:10*?, 3.3"},
        {"repeat_weekly_last_slot", "p1, weekly, sun 23:30, +7 00:30*?"},
        {"repeat_weekly_zero_interval", "p1, weekly, mon 00:00, +8 00:00*2"},
        {"repeat_count_overflow", "p1, daily, 00:00, +00:30*99999999999999999999999"},
        {"repeat_count_negative", "p1, daily, 23:59, +23:59*-1"},
        {"definite_weekly", "p2, weekly, tue 08:00, FRI 16:30,"},
        {"definite_monthly_31st", "p3, monthly, 31 00:00,"},
        {"definite_monthly_repeats", "p3, monthly, 1 06:00, 31 18:00, 1 06:00"},
        {"monthly_repeat", "p3, monthly, 1 06:00, +01:00*3"},
        {"hour_over", "p2, weekly, wed 25:00,"},
        {"odd_bytes", "p2, weekly, w\xC3\xA9" "d 10:00, 7:5\xE3\x80\x80"},
        {"no_entries", "p3, Daily, , ,"},
        {"tag_only", "p1"},
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_FOLDER\n", argv[0]);
        return 2;
    }
    // Must come before the seed functions, which all write below it.
    OUT = argv[1];
    // The path is fixed at compile time, so the program finds its fixtures from any working
    // directory, but only while that folder still exists.
    const fs::path fixtures = TSN_FIXTURES_DIR;
    try {
        // Each call writes to a target folder of its own and they share nothing but OUT, so their
        // order is free. The first exception ends the run with status 1, and seeds written before
        // it stay on disk.
        time_request_seeds();
        upload_msg_seeds();
        rtc_mem_seeds();
        measure_block_seeds();
        param_line_seeds();
        tags_line_seeds(fixtures);
        key_file_seeds(fixtures);
        sched_line_seeds(fixtures);
        stat_file_seeds();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tsn_fuzz_seeds: %s\n", e.what());
        return 1;
    }
    return 0;
}
