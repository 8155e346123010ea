#include "diag/srpc/srpc_msg.h"

#include <cstring>

namespace RQ_Srpc {

void WriteHeader(unsigned char* m, uint16_t functionId, uint16_t payloadLength) {
    m[0] = static_cast<unsigned char>(functionId);
    m[1] = static_cast<unsigned char>(functionId >> 8);
    m[2] = static_cast<unsigned char>(payloadLength);
    m[3] = static_cast<unsigned char>(payloadLength >> 8);
}

void ReadHeader(const unsigned char* m, uint16_t* functionId, uint16_t* payloadLength) {
    *functionId = static_cast<uint16_t>(m[0] | (m[1] << 8));
    *payloadLength = static_cast<uint16_t>((m[2] | (m[3] << 8)) & kLengthMask);
}

namespace {

void PutBlockHeader(unsigned char* p, int h) {
    p[0] = static_cast<unsigned char>(h >> 8);
    p[1] = static_cast<unsigned char>(h);
}

} // namespace

int ZeroPack(const void* source, int length, void* destination, int capacity) {
    const unsigned char* s = static_cast<const unsigned char*>(source);
    unsigned char* out = static_cast<unsigned char*>(destination);
    int left = capacity;
    int r = length < 0 ? 0 : length;
    while (r > 0) {
        // A literal block runs up to the first run of four zero bytes that ends
        // more than 4 bytes before the end of the input; runs near the end travel
        // as literal bytes.
        int n = r;
        if (r >= 5) {
            for (int k = 0; k < r - 4; ++k) {
                if (s[k] == 0 && s[k + 1] == 0 && s[k + 2] == 0 && s[k + 3] == 0) {
                    if (k + 4 < r - 4)
                        n = k;
                    break;
                }
            }
        }
        if (n > kMaxBlock)
            n = kMaxBlock;
        if (n > 0) {
            left -= n + 2;
            if (left < 0)
                return -1;
            PutBlockHeader(out, n);
            std::memcpy(out + 2, s, static_cast<size_t>(n));
            out += n + 2;
            s += n;
            r -= n;
            continue;
        }
        int m = 4;
        while (m < r && m < kMaxBlock && s[m] == 0)
            ++m;
        left -= 2;
        if (left < 0)
            return -1;
        PutBlockHeader(out, 0x8000 | m);
        out += 2;
        s += m;
        r -= m;
    }
    return capacity - left;
}

int ZeroUnpack(const void* source, int length, void* destination, int capacity) {
    const unsigned char* in = static_cast<const unsigned char*>(source);
    unsigned char* out = static_cast<unsigned char*>(destination);
    int rem = length < 0 ? 0 : length;
    int left = capacity < 0 ? 0 : capacity;
    int written = 0;
    while (rem >= 2) {
        int h = (in[0] << 8) | in[1];
        in += 2;
        rem -= 2;
        int n;
        if (h & 0x8000) {
            n = h & 0x7FFF;
            if (n > left)
                return -1;
            if (n > 0)
                std::memset(out + written, 0, static_cast<size_t>(n));
        } else {
            n = h;
            if (n > left)
                return -2;
            if (n > rem)
                return -3;
            if (n > 0)
                std::memcpy(out + written, in, static_cast<size_t>(n));
            in += n;
            rem -= n;
        }
        left -= n;
        written += n;
    }
    return rem == 0 ? written : -3;
}

SrpcDesc::~SrpcDesc() = default;

const D_SrpcTest_ D_SrpcTest;
const D_SrpcTestp_ D_SrpcTestp;

int SrpcTestHandler(SrpcConn*, SrpcTestResult* result) {
    result->value = 0;
    return 0;
}

int SrpcTestpHandler(SrpcConn*, U8* argument, SrpcTestResult* result) {
    result->value = 0;
    return *argument == 1 ? 1 : 0;
}

} // namespace RQ_Srpc
