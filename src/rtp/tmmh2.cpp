#include "rtp/tmmh2.h"

#include <srtp2/auth.h>
#include <srtp2/srtp.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace QD {

namespace {

constexpr int kTagWords = 2;
constexpr int kSubkeys = 5;
constexpr int kSubkeyWords = 9;
constexpr size_t kBlockWords = 8;

uint16_t key_word(const uint8_t* key, int i) { return uint16_t((key[2 * i] << 8) | key[2 * i + 1]); }

// V(S, X) over one block of at most 8 words.
uint32_t inner(const uint8_t* key, int first, const uint16_t* x, size_t count) {
    uint32_t v = 0;
    for (size_t i = 0; i < count && i < kBlockWords; ++i)
        v += uint32_t(key_word(key, first + int(i))) * x[i];
    return v;
}

uint16_t reduce(uint32_t v) { return uint16_t((v % 65537u) % 65536u); }

} // namespace

bool tmmh2_hash(const uint8_t key[kTmmh2KeyLength], const uint8_t* message, size_t length, uint8_t tag[4]) {
    // Each level of the reduction writes block b's word at b / 8, behind every
    // word still to be read, so one buffer serves all levels. Packets fit the
    // buffer on the stack; nothing is allocated per packet.
    constexpr size_t kStackWords = 2048;
    const size_t count = (length + 1) / 2;
    uint16_t on_stack[kStackWords];
    std::vector<uint16_t> on_heap;
    uint16_t* x = on_stack;
    if (count > kStackWords) {
        on_heap.resize(count);
        x = on_heap.data();
    }
    for (int t = 0; t < kTagWords; ++t) {
        for (size_t i = 0; i < count; ++i)
            x[i] = 0;
        for (size_t i = 0; i < length; ++i)
            x[i / 2] = uint16_t(x[i / 2] | (message[i] << ((i % 2) ? 0 : 8)));
        size_t size = count;
        int k = 0;
        while (size > kBlockWords) {
            if (k >= kSubkeys)
                return false;
            size_t next = 0;
            for (size_t b = 0; b < size; b += kBlockWords)
                x[next++] = reduce(inner(key, 2 + kSubkeyWords * k + t, x + b, size - b));
            size = next;
            ++k;
        }
        if (k >= kSubkeys)
            return false;
        uint32_t v = uint32_t(key_word(key, t)) * uint32_t(length) + inner(key, 2 + kSubkeyWords * k + t, x, size);
        uint16_t word = reduce(v);
        tag[2 * t] = uint8_t(word >> 8);
        tag[2 * t + 1] = uint8_t(word);
    }
    return true;
}

namespace {

// The largest message the library hands over in pieces: an SRTP packet.
constexpr size_t kMaxMessage = 4096;

struct Tmmh2State {
    uint8_t key[kTmmh2KeyLength];
    bool updated; // update was called since start: compute's own octets are not hashed
    size_t length;
    uint8_t message[kMaxMessage];
};

extern const srtp_auth_type_t tmmh2_type;

srtp_err_status_t tmmh2_alloc(srtp_auth_t** ap, int key_len, int out_len) {
    if (key_len != kTmmh2KeyLength || out_len != kTmmh2TagLength)
        return srtp_err_status_bad_param;
    auto* auth = static_cast<srtp_auth_t*>(std::calloc(1, sizeof(srtp_auth_t)));
    auto* state = static_cast<Tmmh2State*>(std::calloc(1, sizeof(Tmmh2State)));
    if (!auth || !state) {
        std::free(auth);
        std::free(state);
        *ap = nullptr;
        return srtp_err_status_alloc_fail;
    }
    auth->type = &tmmh2_type;
    auth->state = state;
    auth->out_len = kTmmh2TagLength;
    auth->key_len = kTmmh2KeyLength;
    auth->prefix_len = kTmmh2PrefixLength;
    *ap = auth;
    return srtp_err_status_ok;
}

srtp_err_status_t tmmh2_dealloc(srtp_auth_t* a) {
    if (a) {
        if (a->state) {
            std::memset(a->state, 0, sizeof(Tmmh2State));
            std::free(a->state);
        }
        std::free(a);
    }
    return srtp_err_status_ok;
}

srtp_err_status_t tmmh2_init(void* sv, const uint8_t* key, int key_len) {
    if (key_len != kTmmh2KeyLength)
        return srtp_err_status_bad_param;
    auto* s = static_cast<Tmmh2State*>(sv);
    std::memcpy(s->key, key, kTmmh2KeyLength);
    s->updated = false;
    s->length = 0;
    return srtp_err_status_ok;
}

srtp_err_status_t tmmh2_start(void* sv) {
    auto* s = static_cast<Tmmh2State*>(sv);
    s->updated = false;
    s->length = 0;
    return srtp_err_status_ok;
}

srtp_err_status_t tmmh2_update(void* sv, const uint8_t* message, int length) {
    auto* s = static_cast<Tmmh2State*>(sv);
    if (length < 0 || size_t(length) > kMaxMessage - s->length)
        return srtp_err_status_bad_param;
    std::memcpy(s->message + s->length, message, size_t(length));
    s->length += size_t(length);
    s->updated = true;
    return srtp_err_status_ok;
}

// tag holds the keystream prefix; the hash words are added to it.
srtp_err_status_t tmmh2_compute(void* sv, const uint8_t* message, int length, int tag_len, uint8_t* tag) {
    auto* s = static_cast<Tmmh2State*>(sv);
    if (tag_len != kTmmh2TagLength || length < 0)
        return srtp_err_status_bad_param;
    const uint8_t* data = s->updated ? s->message : message;
    size_t size = s->updated ? s->length : size_t(length);
    uint8_t hash[4];
    if (!tmmh2_hash(s->key, data, size, hash))
        return srtp_err_status_auth_fail;
    for (int w = 0; w < 2; ++w) {
        unsigned sum = unsigned((tag[2 * w] << 8) | tag[2 * w + 1]) + unsigned((hash[2 * w] << 8) | hash[2 * w + 1]);
        tag[2 * w] = uint8_t(sum >> 8);
        tag[2 * w + 1] = uint8_t(sum);
    }
    s->updated = false;
    s->length = 0;
    return srtp_err_status_ok;
}

// The known answer the registration checks.
const uint8_t kSelfTestKey[kTmmh2KeyLength] = {
    0xe6, 0x27, 0x6a, 0x01, 0x5e, 0xa7, 0xf2, 0x7a, 0xc5, 0x36, 0x21, 0x92, 0x11, 0xbe, 0xea, 0x35,
    0xdb, 0x9d, 0x63, 0xd6, 0xfa, 0x8a, 0xfc, 0x45, 0xe0, 0x8b, 0xd2, 0x16, 0xce, 0xd2, 0x78, 0x53,
    0x1a, 0x82, 0x22, 0xf5, 0x90, 0xfb, 0x1c, 0x29, 0x70, 0x8e, 0xd0, 0x6f, 0x82, 0xc3, 0xbe, 0xe6,
    0x4f, 0x21, 0x6f, 0x33, 0x65, 0xc0, 0xd2, 0x11, 0xc2, 0x5e, 0x91, 0x38, 0x4f, 0xa3, 0x7c, 0x1f,
    0x61, 0xac, 0x34, 0x89, 0x29, 0x76, 0x8c, 0x19, 0x82, 0x52, 0xdd, 0xbf, 0xca, 0xd3, 0xc2, 0x8f,
    0x68, 0xd6, 0x58, 0xdd, 0x50, 0x4f, 0x2b, 0xbf, 0x02, 0x78, 0x70, 0xb7, 0xcf, 0xca};
const uint8_t kSelfTestMessage[] = {0x60, 0x15, 0xf1, 0x41, 0x5b, 0xa1, 0x29, 0xa0, 0xf6,
                                    0x04, 0x0d, 0x1c, 0x02, 0xd9, 0xaa, 0x8a, 0x79, 0x31};
const uint8_t kSelfTestTag[4] = {0x8a, 0x82, 0x4b, 0xb0};

const srtp_auth_test_case_t kSelfTest = {kTmmh2KeyLength, kSelfTestKey,       int(sizeof kSelfTestMessage),
                                         kSelfTestMessage, kTmmh2TagLength, kSelfTestTag,
                                         nullptr};

const srtp_auth_type_t tmmh2_type = {tmmh2_alloc,  tmmh2_dealloc,
                                     tmmh2_init,   tmmh2_compute,
                                     tmmh2_update, tmmh2_start,
                                     "truncated multi-modular hash (version two)", &kSelfTest,
                                     kTmmh2AuthId};

} // namespace

int tmmh2_register() {
    static std::once_flag once;
    static int status = 0;
    std::call_once(once, [] {
        status = int(srtp_init());
        if (status == 0)
            status = int(srtp_replace_auth_type(&tmmh2_type, kTmmh2AuthId));
    });
    return status;
}

} // namespace QD

namespace QD {
const srtp_auth_type_t* tmmh2_auth_type() { return &tmmh2_type; }
} // namespace QD
