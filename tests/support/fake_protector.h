// A stand-in for the SRTP/SRTCP protectors: the payload after the 12-octet header
// (RTCP: after octet 8) is XORed with the master key, a 4-octet tag (a keyed sum of
// the packet as sent) is appended and checked, the SSRC can be checked, and every
// call can be made to answer a forced code. Install it with FakeProtectorScope.
#pragma once

#include "rtp/srtp_protector.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace qdtest {

class FakeProtection {
public:
    FakeProtection(const uint8_t* key, const uint8_t* salt, size_t clear, std::atomic<int>* forced)
        : clear_(clear), forced_(forced) {
        std::memcpy(key_, key, sizeof key_);
        std::memcpy(salt_, salt, sizeof salt_);
    }

    int seal(const uint8_t* packet, int length, uint8_t** out, int* out_length) {
        if (int f = forced_->load())
            return f;
        if (length < int(clear_) || length > 2048)
            return 2;
        buffer_.assign(packet, packet + length);
        crypt();
        uint32_t t = tag(buffer_.data(), buffer_.size());
        for (int i = 0; i < 4; ++i)
            buffer_.push_back(uint8_t(t >> (24 - 8 * i)));
        *out = buffer_.data();
        *out_length = int(buffer_.size());
        return 0;
    }

    int open(const uint8_t* packet, int length, uint8_t** out, int* out_length) {
        if (int f = forced_->load())
            return f;
        if (length < int(clear_) + 4 || length > 2060)
            return 2;
        size_t n = size_t(length) - 4;
        uint32_t t = tag(packet, n);
        for (int i = 0; i < 4; ++i)
            if (packet[n + i] != uint8_t(t >> (24 - 8 * i)))
                return 7;
        buffer_.assign(packet, packet + n);
        crypt();
        *out = buffer_.data();
        *out_length = int(n);
        return 0;
    }

private:
    void crypt() {
        for (size_t i = clear_; i < buffer_.size(); ++i)
            buffer_[i] ^= key_[i % sizeof key_];
    }
    uint32_t tag(const uint8_t* p, size_t n) const {
        uint32_t h = 2166136261u;
        for (size_t i = 0; i < sizeof salt_; ++i)
            h = (h ^ salt_[i]) * 16777619u;
        for (size_t i = 0; i < n; ++i)
            h = (h ^ p[i]) * 16777619u;
        return h;
    }

    uint8_t key_[QD::kSrtpMasterKeyLength];
    uint8_t salt_[QD::kSrtpMasterSaltLength];
    size_t clear_;
    std::atomic<int>* forced_;
    std::vector<uint8_t> buffer_;
};

class FakeSrtp : public QD::SrtpProtector, public QD::SrtpUnprotector {
public:
    FakeSrtp(const uint8_t* key, const uint8_t* salt, uint32_t ssrc, std::atomic<int>* forced)
        : p_(key, salt, 12, forced), ssrc_(ssrc) {}
    int protect(const uint8_t* packet, int length, uint8_t** out, int* out_length) override {
        return p_.seal(packet, length, out, out_length);
    }
    int unprotect(const uint8_t* packet, int length, uint8_t** out, int* out_length, bool check_ssrc) override {
        if (check_ssrc && length >= 12 &&
            ((uint32_t(packet[8]) << 24) | (uint32_t(packet[9]) << 16) | (uint32_t(packet[10]) << 8) | packet[11]) !=
                ssrc_)
            return 1;
        return p_.open(packet, length, out, out_length);
    }

private:
    FakeProtection p_;
    uint32_t ssrc_;
};

class FakeSrtcp : public QD::SrtcpProtector, public QD::SrtcpUnprotector {
public:
    FakeSrtcp(const uint8_t* key, const uint8_t* salt, std::atomic<int>* forced) : p_(key, salt, 8, forced) {}
    int srtcp_protect(const uint8_t* packet, int length, uint8_t** out, int* out_length) override {
        return p_.seal(packet, length, out, out_length);
    }
    int srtcp_unprotect(const uint8_t* packet, int length, uint8_t** out, int* out_length) override {
        return p_.open(packet, length, out, out_length);
    }

private:
    FakeProtection p_;
};

class FakeProtectorFactory : public QD::ProtectorFactory {
public:
    std::unique_ptr<QD::SrtpProtector> MakeSrtpEncryptor(const uint8_t* key, const uint8_t* salt,
                                                         unsigned) override {
        ++made;
        return std::make_unique<FakeSrtp>(key, salt, 0, &forced);
    }
    std::unique_ptr<QD::SrtpUnprotector> MakeSrtpDecryptor(const uint8_t* key, const uint8_t* salt, uint32_t ssrc,
                                                           unsigned) override {
        ++made;
        return std::make_unique<FakeSrtp>(key, salt, ssrc, &forced);
    }
    std::unique_ptr<QD::SrtcpProtector> MakeSrtcpEncryptor(const uint8_t* key, const uint8_t* salt,
                                                           unsigned) override {
        ++made;
        return std::make_unique<FakeSrtcp>(key, salt, &forced);
    }
    std::unique_ptr<QD::SrtcpUnprotector> MakeSrtcpDecryptor(const uint8_t* key, const uint8_t* salt,
                                                             unsigned) override {
        ++made;
        return std::make_unique<FakeSrtcp>(key, salt, &forced);
    }
    // Non-zero: every protect and unprotect answers this code.
    std::atomic<int> forced{0};
    std::atomic<int> made{0};
};

// Installs a factory (the fake by default, or none) for its lifetime.
class ProtectorScope {
public:
    explicit ProtectorScope(QD::ProtectorFactory* factory) : previous_(QD::SetProtectorFactory(factory)) {}
    ~ProtectorScope() { QD::SetProtectorFactory(previous_); }
    ProtectorScope(const ProtectorScope&) = delete;
    ProtectorScope& operator=(const ProtectorScope&) = delete;

private:
    QD::ProtectorFactory* previous_;
};

} // namespace qdtest
