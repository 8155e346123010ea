#include "rtp/mikey_sa.h"

#include "rtp/mikey_format.h"

#include "core/base64.h"
#include "core/byte_buffer.h"
#include "core/process_utils.h"
#include "esl/esl_assert.h"
#include "esl/esl_debug_group.h"
#include "esl/esl_singleton.h"

#include <mhash.h>
#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The "mikey" debug group: enabled, maximum level 1, format 35.
class MikeyDebugGroup : public ESL_Debug_Group {
public:
    MikeyDebugGroup() : ESL_Debug_Group("mikey", true, 1, 35) {}
};

using namespace mikey;

const unsigned kRandLength = 16;
const unsigned kTekLength = 16;
const unsigned kSaltLength = 14;
const uint32_t kTekConstant = 0x2AD01C64;
const uint32_t kSaltConstant = 0x39A2C14B;

#define MIKEY_STR2(x) #x
#define MIKEY_STR(x) MIKEY_STR2(x)
#define MIKEY_WHERE "mikey_sa.cpp:" MIKEY_STR(__LINE__)

// Refuses the message when the reader has used it up (checked before each payload).
#define END_CHECK(reader)                                                                                    \
    do {                                                                                                     \
        if ((reader).at_end())                                                                               \
            throw MIKEY_SA::Exception(-2, "unexpected end of message (%s)", MIKEY_WHERE);                    \
    } while (0)

std::string hex_octets(const unsigned char *data, size_t size) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(two, sizeof two, "%02x", data[i]);
        out += two;
    }
    return out;
}

// Every field is read whole or the message is refused: a payload cut short
// inside is refused like one cut before it.
#define NEED(reader, n)                                                                                      \
    do {                                                                                                     \
        if (size_t((reader).size - (reader).pos) < size_t(n))                                               \
            throw MIKEY_SA::Exception(-2, "unexpected end of message (%s)", MIKEY_WHERE);                    \
    } while (0)

template <class T>
void take(BufferReader &r, T &value) {
    NEED(r, sizeof value);
    r.get(value);
}

void take_octets(BufferReader &r, void *out, size_t n) {
    NEED(r, n);
    r.read(out, static_cast<int>(n));
}

void skip_octets(BufferReader &r, size_t n) {
    NEED(r, n);
    r.skip(static_cast<int>(n));
}

// The common header after version and data type: the T payload must follow and
// no verification or PRF is used.
void read_header_start(BufferReader &r) {
    uint8_t next = 0, octet = 0;
    END_CHECK(r);
    take(r, next);
    if (next != kPayloadT)
        throw MIKEY_SA::Exception(-2, "process_request: invalid next payload: PT_T != %d", next);
    END_CHECK(r);
    take(r, octet);
    if (octet != 0)
        throw MIKEY_SA::Exception(-2, "process_request: unsupported PRF: %d", octet);
}

std::string read_text(BufferReader &r) {
    uint8_t length = 0;
    take(r, length);
    char text[256];
    take_octets(r, text, length);
    return std::string(text, length);
}

void read_dh_value(BufferReader &r, BigInteger &value) {
    unsigned char octets[kDhValueOctets] = {};
    take_octets(r, octets, sizeof octets);
    uint8_t validity = 0;
    take(r, validity);
    value.from_octets(octets, sizeof octets);
}

} // namespace

MIKEY_SA::Exception::Exception(int32_t code, const char *fmt, ...) : code_(code) {
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    message_ = text;
}

MIKEY_SA::MIKEY_SA()
    : QD::KLog(ESL_Singleton<MikeyDebugGroup>::instance()), dh_(kModpGroup, 0), state_(STATE_IDLE),
      error_code_(0), csb_id_(0), cs_id_(0), tek_{}, tek_length_(0), salt_{}, salt_length_(0), rand_{},
      rand_length_(0), timestamp_{0, 0}, peer_ssrc_(0), peer_roc_(0), request_processed_(false),
      random_failed_(false) {}

MIKEY_SA::~MIKEY_SA() = default;

MIKEY_SA &MIKEY_SA::operator=(const MIKEY_SA &other) {
    if (this == &other)
        return *this;
    dh_ = other.dh_;
    state_ = other.state_;
    error_code_ = other.error_code_;
    csb_id_ = other.csb_id_;
    cs_id_ = other.cs_id_;
    std::memcpy(tek_, other.tek_, sizeof tek_);
    tek_length_ = other.tek_length_;
    std::memcpy(salt_, other.salt_, sizeof salt_);
    salt_length_ = other.salt_length_;
    std::memcpy(rand_, other.rand_, sizeof rand_);
    rand_length_ = other.rand_length_;
    timestamp_[0] = other.timestamp_[0];
    timestamp_[1] = other.timestamp_[1];
    local_nai_ = other.local_nai_;
    peer_nai_ = other.peer_nai_;
    own_private_ = other.own_private_;
    own_public_ = other.own_public_;
    peer_public_ = other.peer_public_;
    tgk_ = other.tgk_;
    peer_ssrc_ = other.peer_ssrc_;
    peer_roc_ = other.peer_roc_;
    request_processed_ = other.request_processed_;
    random_failed_ = other.random_failed_;
    return *this;
}

const char *MIKEY_SA::error_text(int32_t code) {
    switch (code) {
    case -2:
        return "Internal error";
    case -1:
        return "Invalid state";
    case 0:
        return "No Error";
    case 1:
        return "Authetication failure";
    case 2:
        return "Invalid timestamp";
    case 3:
    case 4:
        return "PRF function not supported";
    case 5:
        return "Encryption algorithm not supported";
    case 6:
        return "Hash algorithm not supported";
    case 7:
        return "DH group not supported";
    case 8:
        return "ID not supported";
    case 9:
        return "Certificate not supported";
    case 10:
        return "SP type not supported";
    case 11:
        return "SP parameters not supported";
    default:
        return "Unknown error";
    }
}

bool MIKEY_SA::set_local_nai(const char *identity) {
    local_nai_ = identity ? identity : "";
    // The identity's length travels in one octet.
    if (local_nai_.size() > 255) {
        warning("set_local_nai: identity cut to 255 octets");
        local_nai_.resize(255);
    }
    reset();
    return true;
}

void MIKEY_SA::reset() {
    state_ = STATE_IDLE;
    error_code_ = 0;
    uint32_t csb = 0;
    // A request must not go out with a CSB ID that is no random number.
    random_failed_ = !read_urandom(&csb, sizeof csb);
    csb_id_ = csb;
    cs_id_ = 0;
    tek_length_ = 0;
    salt_length_ = 0;
    rand_length_ = 0;
    peer_ssrc_ = 0;
    peer_roc_ = 0;
    request_processed_ = false;
}

bool MIKEY_SA::encode(const unsigned char *message, size_t size, QD::String &out_text) {
    return encode_base64(message, size, out_text);
}

int MIKEY_SA::create_request(uint32_t ssrc, uint32_t roc, QD::String &out_text) {
    diag("create_request: begin");
    reset();
    timeval now{};
    gettimeofday(&now, nullptr);
    ntp_timestamp(static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_usec), timestamp_);
    diag("create_request: csb_id=%u", csb_id_);
    diag("create_request: ssrc=%u", ssrc);
    diag("create_request: roc=%u", roc);

    rand_length_ = kRandLength;
    if (random_failed_ || !read_urandom(rand_, kRandLength) || !dh_.generate_key(own_private_, own_public_)) {
        state_ = STATE_FAILED;
        error_code_ = -2;
        error("create_request: no random source for the key exchange");
        return -1;
    }
    RequestFields fields;
    fields.csb_id = csb_id_;
    fields.ssrc = ssrc;
    fields.roc = roc;
    fields.timestamp[0] = timestamp_[0];
    fields.timestamp[1] = timestamp_[1];
    fields.rand = rand_;
    fields.rand_length = rand_length_;
    fields.identity = local_nai_;
    fields.dh_value = &own_public_;
    unsigned char message[1024];
    size_t size = write_request(fields, message, sizeof message);
    diag("create_request: our_pub_exp=%s", own_public_.hex().c_str());
    return finish(message, size, STATE_REQUEST_SENT, "create_request", out_text);
}

int MIKEY_SA::create_response(uint32_t ssrc, uint32_t roc, QD::String &out_text) {
    diag("create_response: begin");
    // Only a processed request gives the key pair, timestamp and peer value a
    // response carries; without one it would announce keys this side lacks.
    if (!request_processed_ || state_ != STATE_KEYED) {
        error("Error=%d(%s) %s", -1, error_text(-1), "create_response: no request processed");
        state_ = STATE_FAILED;
        return -1;
    }
    diag("create_response: csb_id=%u", csb_id_);
    diag("create_response: ssrc=%u", ssrc);
    diag("create_response: roc=%u", roc);

    ResponseFields fields;
    fields.csb_id = csb_id_;
    fields.ssrc = ssrc;
    fields.roc = roc;
    fields.timestamp[0] = timestamp_[0];
    fields.timestamp[1] = timestamp_[1];
    fields.identity = local_nai_;
    fields.peer_identity = peer_nai_;
    fields.own_value = &own_public_;
    fields.peer_value = &peer_public_;
    unsigned char message[1024];
    size_t size = write_response(fields, message, sizeof message);
    diag("create_response: our_pub_exp=%s", own_public_.hex().c_str());
    diag("create_response: peer_pub_exp=%s", peer_public_.hex().c_str());
    return finish(message, size, STATE_KEYED, "create_response", out_text);
}

int MIKEY_SA::finish(const unsigned char *message, size_t size, int32_t state, const char *who,
                     QD::String &out_text) {
    QD::String text;
    if (size == 0 || !encode(message, size, text)) {
        state_ = STATE_FAILED;
        error_code_ = -2;
        error("MIKEY_SA::create_response(): encoding error");
        return -1;
    }
    out_text = text;
    state_ = state;
    diag("%s: out_msg=%s", who, out_text.c_str());
    diag("%s: end", who);
    return 0;
}

int MIKEY_SA::process_message(const char *text) {
    if (!text)
        return -1;
    diag("process_message: msg=%s", text);
    try {
        size_t length = std::strlen(text);
        std::vector<unsigned char> message(length + 1);
        int decoded = base64_decode(text, message.data(), message.size());
        if (decoded < 0)
            throw Exception(-2, "Base64: decoding error");
        if (decoded < 3)
            throw Exception(-2, "Invalid message length");
        if (message[0] != kVersion)
            throw Exception(-2, "Unsupported MIKEY version of message: %d", message[0]);
        switch (message[1]) {
        case kDataDhInit:
            process_request(message.data() + 2, static_cast<size_t>(decoded) - 2);
            break;
        case kDataDhResp:
            process_response(message.data() + 2, static_cast<size_t>(decoded) - 2);
            break;
        case kDataError:
            throw Exception(-2, "Received Error response message");
        default:
            error("Ignore message type %d", message[1]);
            return 0;
        }
    } catch (const Exception &e) {
        error("Error=%d(%s) %s", e.code(), error_text(e.code()), e.message());
        state_ = STATE_FAILED;
        return -1;
    }
    return 0;
}

void MIKEY_SA::process_request(const unsigned char *data, size_t size) {
    diag("process_request: begin");
    if (state_ == STATE_REQUEST_SENT)
        throw Exception(-1, "(%s)", MIKEY_WHERE);
    request_processed_ = false;
    BufferReader r(data, size);
    uint8_t next = 0;

    read_header_start(r);
    END_CHECK(r);
    take(r, csb_id_);
    skip_octets(r, 2);
    take(r, peer_ssrc_);
    take(r, peer_roc_);
    diag("process_request: csb_id=%u", csb_id_);
    diag("process_request: peer_ssrc=%u", peer_ssrc_);
    diag("process_request: peer_roc=%u", peer_roc_);

    END_CHECK(r);
    take(r, next);
    if (next != kPayloadRand)
        throw Exception(-2, "process_request: invalid next payload: PT_RAND != %d", next);
    skip_octets(r, 1);
    take(r, timestamp_[0]);
    take(r, timestamp_[1]);

    END_CHECK(r);
    take(r, next);
    if (next != kPayloadId)
        throw Exception(-2, "process_request: invalid next payload: PT_ID != %d", next);
    uint8_t rand_length = 0;
    take(r, rand_length);
    rand_length_ = 0;
    take_octets(r, rand_, rand_length);
    rand_length_ = rand_length;

    END_CHECK(r);
    take(r, next);
    if (next != kPayloadSp)
        throw Exception(-2, "process_request: invalid next payload: PT_SP != %d", next);
    skip_octets(r, 1);
    peer_nai_ = read_text(r);
    diag("peer nai: %s", peer_nai_.c_str());

    END_CHECK(r);
    take(r, next);
    if (next != kPayloadDh)
        throw Exception(-2, "process_request: invalid next payload: PT_DH != %d", next);
    skip_octets(r, 2);
    uint16_t parameters = 0;
    take(r, parameters);
    skip_octets(r, parameters);

    END_CHECK(r);
    skip_octets(r, 2);
    read_dh_value(r, peer_public_);
    diag("process_request: peer_pub_exp=%s", peer_public_.hex().c_str());

    if (!dh_.valid_peer_value(peer_public_))
        throw Exception(-2, "process_request: invalid dh value");
    if (!dh_.generate_key(own_private_, own_public_))
        throw Exception(-2, "process_request: no key pair");
    diag("process_request: our_pub_exp=%s", own_public_.hex().c_str());
    if (!dh_.compute_key(peer_public_, own_private_, tgk_))
        throw Exception(-2, "process_request: invalid dh value");
    diag("process_request: RESPONDER tgk=(hidden)");
    derive_keys();
    state_ = STATE_KEYED;
    request_processed_ = true;
    diag("process_request: end");
}

void MIKEY_SA::process_response(const unsigned char *data, size_t size) {
    diag("process_response: begin");
    if (state_ != STATE_REQUEST_SENT)
        throw Exception(-1, "(%s)", MIKEY_WHERE);
    BufferReader r(data, size);
    uint8_t next = 0;

    read_header_start(r);
    END_CHECK(r);
    uint32_t csb_id = 0;
    take(r, csb_id);
    if (csb_id != csb_id_)
        throw Exception(-2, "process_request: invalid CSB ID: %d", static_cast<int>(csb_id));
    skip_octets(r, 2);
    take(r, peer_ssrc_);
    take(r, peer_roc_);
    diag("process_response: peer_ssrc=%u", peer_ssrc_);
    diag("process_response: peer_roc=%u", peer_roc_);

    END_CHECK(r);
    take(r, next);
    if (next != kPayloadId)
        throw Exception(-2, "process_request: invalid next payload: PT_ID != %d", next);
    skip_octets(r, 1);
    uint32_t seconds = 0, fraction = 0;
    take(r, seconds);
    if (seconds != timestamp_[0])
        throw Exception(-2, "process_request: invalid timestamp");
    take(r, fraction);
    if (fraction != timestamp_[1])
        throw Exception(-2, "process_request: invalid timestamp");

    END_CHECK(r);
    take(r, next);
    if (next != kPayloadId)
        throw Exception(-2, "process_request: invalid next payload: PT_ID != %d", next);
    skip_octets(r, 1);
    peer_nai_ = read_text(r);
    diag("peer nai: %s", peer_nai_.c_str());

    END_CHECK(r);
    take(r, next);
    if (next != kPayloadDh)
        throw Exception(-2, "process_request: invalid next payload: PT_DH != %d", next);
    skip_octets(r, 1);
    read_text(r);

    END_CHECK(r);
    take(r, next);
    if (next != kPayloadDh)
        throw Exception(-2, "process_request: invalid next payload: PT_DH != %d", next);
    uint8_t group = 0;
    take(r, group);
    if (group != 0)
        throw Exception(-2, "process_request: unsupported dh group: %d", group);
    read_dh_value(r, peer_public_);
    diag("process_response: peer_pub_exp=%s", peer_public_.hex().c_str());

    if (!dh_.compute_key(peer_public_, own_private_, tgk_))
        throw Exception(-2, "process_request: invalid dh value");
    diag("process_response: INITIATOR tgk=(hidden)");
    derive_keys();
    state_ = STATE_KEYED;
    diag("process_response: end");
}

void MIKEY_SA::derive_keys() {
    tek_length_ = kTekLength;
    mikey_prf(tek_, static_cast<int>(tek_length_), kTekConstant);
    diag("TEK=(hidden)");
    salt_length_ = kSaltLength;
    mikey_prf(salt_, static_cast<int>(salt_length_), kSaltConstant);
    diag("SALT=(hidden)");
}

void MIKEY_SA::mikey_prf(unsigned char *output, int key_len, uint32_t constant) {
    unsigned char label[4 + 1 + 4 + sizeof rand_];
    const size_t label_length = mikey_label(label, constant, cs_id_, csb_id_, rand_, rand_length_);
    diag("mikey_prf: LABEL=%s", hex_octets(label, label_length).c_str());

    unsigned char tgk[kDhValueOctets];
    tgk_.to_octets(tgk, sizeof tgk);
    struct Wipe {
        unsigned char *data;
        size_t size;
        ~Wipe() {
            volatile unsigned char *p = data;
            for (size_t i = 0; i < size; ++i)
                p[i] = 0;
        }
    } wipe{tgk, sizeof tgk};
    diag("mikey_prf: EXP TGK=(hidden)");
    if (!mikey_prf_octets(label, label_length, tgk, output, key_len))
        error("mikey_prf: HMAC-SHA-1 unavailable");
}

size_t mikey_label(unsigned char *out, uint32_t constant, uint8_t cs_id, uint32_t csb_id, const unsigned char *rand,
                   unsigned rand_length) {
    BufferWriter lw(out, 4 + 1 + 4 + rand_length);
    lw.put(constant).put(cs_id).put(csb_id);
    lw.write(rand, static_cast<int>(rand_length));
    return lw.pos;
}

bool mikey_prf_octets(const unsigned char *label, size_t label_length, const unsigned char *tgk,
                      unsigned char *output, int key_len) {
    ESL_ASSERT(mhash_get_block_size(MHASH_SHA1) >= (unsigned)key_len);
    std::memset(output, 0, static_cast<size_t>(key_len));
    for (int i = 0; i < 3; ++i) {
        unsigned char digest[64] = {};
        MHASH td = mhash_hmac_init(MHASH_SHA1, const_cast<unsigned char *>(label), static_cast<int>(label_length),
                                   mhash_get_hash_pblock(MHASH_SHA1));
        if (td == MHASH_FAILED)
            return false;
        mhash(td, tgk + 64 * i, 64);
        mhash_hmac_deinit(td, digest);
        for (int k = 0; k < key_len; ++k)
            output[k] ^= digest[k];
    }
    return true;
}

bool mikey_self_test() {
    QD::GlobalLog *log = ESL_Singleton<QD::GlobalLog>::instance();
    log->info("MIKEY SelfTest: start");
    MIKEY_SA a, b;
    a.set_local_nai("a@127.0.0.1");
    b.set_local_nai("b@127.0.0.1");
    QD::String request, response;
    bool ok = a.create_request(0, 0, request) == 0 && b.process_message(request.c_str()) == 0 &&
              b.create_response(0, 0, response) == 0 && a.process_message(response.c_str()) == 0 &&
              a.get_tek() && b.get_tek() && a.get_salt() && b.get_salt() &&
              std::memcmp(a.get_tek(), b.get_tek(), a.get_tek_length()) == 0 &&
              std::memcmp(a.get_salt(), b.get_salt(), a.get_salt_length()) == 0;
    if (ok)
        log->info("MIKEY SelfTest: passed OK");
    else
        log->error("MIKEY SelfTest: failed");
    return ok;
}
