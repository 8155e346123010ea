// The MIKEY security association of one call: the Diffie-Hellman request of the
// calling phone and the response of the called phone, carried as Base64 text in
// the SDP, and the TEK and salt derived from the shared secret for the call's
// SRTP and SRTCP contexts. The exchange is unauthenticated: request and response
// are bound by the CSB ID and the timestamp the response echoes.
#pragma once

#include "core/qd_log.h"
#include "core/qd_string.h"
#include "rtp/diffie_hellman.h"

#include <cstdint>
#include <string>

class MIKEY_SA : public QD::KLog {
public:
    // Message processing refusals, thrown and caught inside process_message.
    class Exception {
    public:
        Exception(int32_t code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
        int32_t code() const { return code_; }
        const char *message() const { return message_.c_str(); }

    private:
        int32_t code_;
        std::string message_;
    };

    enum State : int32_t { STATE_IDLE = 0, STATE_REQUEST_SENT = 1, STATE_KEYED = 2, STATE_FAILED = 3 };

    MIKEY_SA();
    ~MIKEY_SA() override;
    MIKEY_SA(const MIKEY_SA &) = delete;
    // Copies every field, the Diffie-Hellman group included.
    MIKEY_SA &operator=(const MIKEY_SA &other);

    // Stores the local identity and resets the association.
    bool set_local_nai(const char *identity);
    // Idle again: a new CSB ID, no keys, no peer values.
    void reset();

    // This side's request (initiator) or its response to the request processed
    // last, as Base64 text. 0, or -1 (and the failed state) when encoding fails,
    // the random source fails (a request) or no request was processed (a response).
    int create_request(uint32_t ssrc, uint32_t roc, QD::String &out_text);
    int create_response(uint32_t ssrc, uint32_t roc, QD::String &out_text);
    // A received Base64 message: 0 (also for a message type that is ignored), or
    // -1 for a null text or a refused message.
    int process_message(const char *text);

    bool is_complete() const { return state_ == STATE_KEYED; }
    bool is_idle() const { return state_ == STATE_IDLE; }
    int32_t state() const { return state_; }
    int32_t error_code() const { return error_code_; }
    const unsigned char *get_tek() const { return tek_length_ ? tek_ : nullptr; }
    unsigned get_tek_length() const { return tek_length_; }
    const unsigned char *get_salt() const { return salt_length_ ? salt_ : nullptr; }
    unsigned get_salt_length() const { return salt_length_; }
    uint32_t get_peer_ssrc() const { return peer_ssrc_; }
    uint32_t get_peer_roc() const { return peer_roc_; }
    const std::string &get_peer_nai() const { return peer_nai_; }
    const std::string &get_local_nai() const { return local_nai_; }

    static const char *error_text(int32_t code);

private:
    void process_request(const unsigned char *data, size_t size);
    void process_response(const unsigned char *data, size_t size);
    // Encodes the message into out_text and enters `state`; -1 (and the failed
    // state) when the encoding fails.
    int finish(const unsigned char *message, size_t size, int32_t state, const char *who, QD::String &out_text);
    bool encode(const unsigned char *message, size_t size, QD::String &out_text);
    void derive_keys();
    void mikey_prf(unsigned char *output, int key_len, uint32_t constant);

    DiffieHellman dh_;
    int32_t state_;
    int32_t error_code_;
    uint32_t csb_id_;
    uint8_t cs_id_;
    unsigned char tek_[512];
    unsigned tek_length_;
    unsigned char salt_[512];
    unsigned salt_length_;
    unsigned char rand_[256];
    unsigned rand_length_;
    uint32_t timestamp_[2];
    std::string local_nai_;
    std::string peer_nai_;
    BigInteger own_private_;
    BigInteger own_public_;
    BigInteger peer_public_;
    BigInteger tgk_;
    uint32_t peer_ssrc_;
    uint32_t peer_roc_;
    // A request was processed since the last reset: a response may be made.
    bool request_processed_;
    // The CSB ID of the last reset could not be drawn: the next request fails.
    bool random_failed_;
};

// Request and response between two associations; true when their keys agree.
bool mikey_self_test();

// The key derivation's label: the constant, the CS ID, the CSB ID and the RAND
// (25 octets with a 16-octet RAND) into out; its length.
size_t mikey_label(unsigned char *out, uint32_t constant, uint8_t cs_id, uint32_t csb_id, const unsigned char *rand,
                   unsigned rand_length);
// key_len octets (at most the 20 of SHA-1; more is a programming error) of the
// key derivation: HMAC-SHA-1 keyed with the label over octets 0-63, 64-127 and
// 128-191 of the 192-octet TGK, XORed. False when HMAC-SHA-1 is unavailable.
bool mikey_prf_octets(const unsigned char *label, size_t label_length, const unsigned char *tgk,
                      unsigned char *output, int key_len);
