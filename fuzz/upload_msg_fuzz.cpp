// One read of an upload session, through the decoders of both sides: the
// station's authentication request and retained-memory packet, and the
// node's checks of the station's challenge and retained-memory replies; then
// the bookkeeping of measurement bytes.
//
// Properties: a read is a request only at 40 bytes and a packet only at 552
// (and neither once the reply was sent); a decoded message re-encodes to the
// bytes received (a packet's digest aside, which the encoder makes itself,
// and which then verifies); the ID of a field survives a trip through
// make_id_field; a reply of the wrong length is refused for its length; the
// measurement buffer counts every byte and keeps at most one block.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string>

#include "common/text.h"
#include "fuzz_check.h"
#include "proto/upload_proto.h"

namespace {

std::string node_key() {
    std::string k(tsn::NODE_KEY_SIZE, '\0');
    for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<char>(i * 7 + 3);
    return k;
}

template <class A>
bool same_bytes(const A& a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The ID a field carries, checked against the field.
void check_id(const tsn::id_field& field, const std::string& id, bool id_utf8) {
    using namespace tsn;
    FUZZ_CHECK(id == id_of_field(field));
    FUZZ_CHECK(id.size() <= ID_FIELD_SIZE && id.find('\0') == std::string::npos);
    FUZZ_CHECK(id_utf8 == is_valid_utf8(id));
    const auto again = make_id_field(id);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(id_of_field(*again) == id);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace tsn;
    const std::span<const std::uint8_t> in(data, size);
    static const std::string key = node_key();

    FUZZ_CHECK(classify_read(size, true) == read_kind::measurement);
    const read_kind kind = classify_read(size, false);
    FUZZ_CHECK((kind == read_kind::auth_request) == (size == AUTH_REQ_SIZE));
    FUZZ_CHECK((kind == read_kind::rtc_packet) == (size == RTC_PACKET_SIZE));

    // Station side: the authentication request.
    const auto req = decode_auth_request(in);
    FUZZ_CHECK(req.has_value() == (size == AUTH_REQ_SIZE));
    if (req) {
        check_id(req->field, req->id, req->id_utf8);
        const auth_request_msg again = build_auth_request(req->field, req->node_nonce, in.subspan(16, NODE_DATA_SIZE_REQ));
        FUZZ_CHECK(same_bytes(again, in));
        // The challenge to it passes the node's check and hands over both nonces.
        const nonce4 cnonce{data[1], data[3], data[5], data[7]};
        const nonce4 nonce{data[2], data[4], data[6], data[8]};
        const challenge_msg ch = build_challenge(*req, key, cnonce, nonce);
        const challenge_check c = check_challenge(ch, again, key);
        FUZZ_CHECK(c.fault == reply_fault::none && c.cnonce == cnonce && c.nonce == nonce);
    }

    // Station side: the retained-memory packet.
    const auto pkt = decode_rtc_packet(in);
    FUZZ_CHECK(pkt.has_value() == (size == RTC_PACKET_SIZE));
    if (pkt) {
        check_id(pkt->field, pkt->id, pkt->id_utf8);
        FUZZ_CHECK(same_bytes(pkt->image, in.subspan(RTC_IMAGE_OFFSET)));
        const nonce4 nonce{data[36], data[37], data[38], data[39]};
        const rtc_packet_msg again =
            build_rtc_packet(pkt->field, nonce, pkt->node_value, pkt->image, key, in.subspan(36, 4));
        FUZZ_CHECK(std::equal(again.begin(), again.begin() + 20, data));
        FUZZ_CHECK(std::equal(again.begin() + 36, again.end(), data + 36));
        const bool digest_as_sent = std::equal(again.begin() + 20, again.begin() + 36, data + 20);
        FUZZ_CHECK(verify_rtc_packet(*pkt, nonce, key) == digest_as_sent);
        const auto rebuilt = decode_rtc_packet(again);
        FUZZ_CHECK(rebuilt.has_value() && verify_rtc_packet(*rebuilt, nonce, key));
    }

    // Node side: the read as the station's challenge to a request with the
    // read's own ID field, and as the retained-memory reply to a packet
    // whose image is the read's own bytes.
    auth_request_msg request{};
    std::copy_n(data, std::min(size, ID_FIELD_SIZE), request.begin());
    const challenge_check c = check_challenge(in, request, key);
    if (size != CHALLENGE_SIZE) {
        FUZZ_CHECK(c.fault == reply_fault::bad_length);
    } else {
        FUZZ_CHECK(c.fault == reply_fault::none || c.fault == reply_fault::digest_mismatch);
    }
    rtc_image sent{};
    std::copy_n(data, std::min(size, sent.size()), sent.begin());
    const reply_fault rf = check_rtc_reply(in, sent);
    FUZZ_CHECK(rf == (size == RTC_REPLY_SIZE ? reply_fault::none : reply_fault::bad_length));

    // Measurement data: the first half before the packet was accepted
    // (counted, not kept), the second after.
    measure_buffer buf;
    FUZZ_CHECK(!buf.length().has_value());
    const std::size_t half = size / 2;
    buf.append(in.first(half), false);
    buf.append(in.subspan(half), true);
    FUZZ_CHECK(buf.length() == size);
    const std::size_t kept = std::min(size - half, UPLOAD_BLOCK_SIZE);
    FUZZ_CHECK(buf.bytes().size() == kept && std::equal(buf.bytes().begin(), buf.bytes().end(), data + half));
    FUZZ_CHECK(buf.complete() == (half == 0 && size == UPLOAD_BLOCK_SIZE));
    buf.reset();
    FUZZ_CHECK(!buf.length().has_value() && buf.bytes().empty());
    return 0;
}
