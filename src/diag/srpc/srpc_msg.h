// Messages of the unit-test link's RPC protocol: the 4-byte header, the reserved
// function ids, the zero-run encoding of records, the little-endian record field
// types and the procedure descriptors.
//
// A message is a header (function id, payload length; both 16-bit little-endian,
// the receiver reads only the low 12 bits of the length) and the zero-run encoded
// record. The encoding is a sequence of blocks, each opening with a big-endian
// 16-bit header: n (bit 15 clear) followed by n literal bytes, or 0x8000 | n for n
// zero bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace RQ_Srpc {

class SrpcConn;

// ---------------------------------------------------------------------------
// Header and limits

constexpr int kHeaderSize = 4;
constexpr int kMaxPayload = 1282; // an encoding a sender produces
constexpr int kMaxMessage = kHeaderSize + kMaxPayload;
constexpr int kMaxRecord = 1280;  // a decoded argument
constexpr uint16_t kLengthMask = 0x0FFF;
constexpr int kMaxBlock = 0x7FFF;

constexpr uint16_t kIdSrpcTest = 0x0000;  // built-in test, 2-byte result
constexpr uint16_t kIdSrpcTestp = 0xFFFD; // built-in test with a 1-byte argument
constexpr uint16_t kIdClose = 0xFFFE;     // the sender closed its side
constexpr uint16_t kIdResult = 0xFFFF;    // the result of the call waiting on the connection

void WriteHeader(unsigned char* message, uint16_t functionId, uint16_t payloadLength);
// The function id and the payload length (low 12 bits of the length word).
void ReadHeader(const unsigned char* message, uint16_t* functionId, uint16_t* payloadLength);

// Encodes length bytes of source into at most capacity bytes of destination.
// Returns the bytes written, or -1 when the capacity is too small (the
// destination's contents are then undefined up to the capacity).
int ZeroPack(const void* source, int length, void* destination, int capacity);
// Decodes; returns the bytes written, -1 (a zero block beyond the capacity), -2 (a
// literal block beyond the capacity) or -3 (a literal block or a stray byte beyond
// the input). Nothing is ever written past the capacity.
int ZeroUnpack(const void* source, int length, void* destination, int capacity);

// ---------------------------------------------------------------------------
// Record field types: zero on construction, little-endian in memory whatever the
// host, so a record's image is its wire image. Each sits at its natural alignment.

struct U8 {
    unsigned char b[1] = {0};
    U8& operator=(uint8_t v) {
        b[0] = v;
        return *this;
    }
    operator uint8_t() const { return b[0]; }
};

struct alignas(2) U16 {
    unsigned char b[2] = {0, 0};
    U16& operator=(uint16_t v) {
        b[0] = static_cast<unsigned char>(v);
        b[1] = static_cast<unsigned char>(v >> 8);
        return *this;
    }
    operator uint16_t() const { return static_cast<uint16_t>(b[0] | (b[1] << 8)); }
};

struct alignas(2) S16 {
    unsigned char b[2] = {0, 0};
    S16& operator=(int16_t v) {
        uint16_t u = static_cast<uint16_t>(v);
        b[0] = static_cast<unsigned char>(u);
        b[1] = static_cast<unsigned char>(u >> 8);
        return *this;
    }
    operator int16_t() const { return static_cast<int16_t>(static_cast<uint16_t>(b[0] | (b[1] << 8))); }
};

struct alignas(4) U32 {
    unsigned char b[4] = {0, 0, 0, 0};
    U32& operator=(uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[i] = static_cast<unsigned char>(v >> (8 * i));
        return *this;
    }
    operator uint32_t() const {
        return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
               (static_cast<uint32_t>(b[3]) << 24);
    }
};

static_assert(sizeof(U8) == 1 && sizeof(U16) == 2 && sizeof(S16) == 2 && sizeof(U32) == 4, "field widths");

// ---------------------------------------------------------------------------
// Procedure descriptors

// One served procedure: its name, id, record sizes, the time a caller waits for
// it, and its handler. Each procedure is a class of its own (declared with
// RQ_SRPC_DESCRIPTOR) whose handler takes typed records; the handler's result
// decides what the serving side does (0: answer, keep the connection; 1: no
// answer, drop it; 2: answer, drop it without a close notice; other: answer, drop).
class SrpcDesc {
public:
    using AnyHandler = void (*)();

    SrpcDesc(AnyHandler handler, const char* name, uint16_t id, uint16_t argSize, uint16_t resultSize,
             uint32_t timeout)
        : handler(handler), name(name), id(id), argSize(argSize), resultSize(resultSize), timeout(timeout) {}
    virtual ~SrpcDesc();
    SrpcDesc(const SrpcDesc&) = delete;
    SrpcDesc& operator=(const SrpcDesc&) = delete;

    // Calls the handler with the parameters its sizes choose; 1 without a handler.
    virtual int Invoke(SrpcConn* connection, void* argument, void* result) = 0;
    // A new instance of the same class, without a handler.
    virtual SrpcDesc* Clone() const = 0;

    AnyHandler handler;
    const char* name;
    uint16_t id;
    uint16_t argSize;
    uint16_t resultSize;
    uint32_t timeout; // ms, for callers
};

// The handler type and its call for records A and R (void: none).
template <class A, class R>
struct SrpcHandler {
    using type = int (*)(SrpcConn*, A*, R*);
    static int Call(type h, SrpcConn* c, void* a, void* r) { return h(c, static_cast<A*>(a), static_cast<R*>(r)); }
};
template <class A>
struct SrpcHandler<A, void> {
    using type = int (*)(SrpcConn*, A*);
    static int Call(type h, SrpcConn* c, void* a, void*) { return h(c, static_cast<A*>(a)); }
};
template <class R>
struct SrpcHandler<void, R> {
    using type = int (*)(SrpcConn*, R*);
    static int Call(type h, SrpcConn* c, void*, void* r) { return h(c, static_cast<R*>(r)); }
};
template <>
struct SrpcHandler<void, void> {
    using type = int (*)(SrpcConn*);
    static int Call(type h, SrpcConn* c, void*, void*) { return h(c); }
};

template <class T>
struct SrpcRecordSize {
    static constexpr uint16_t value = static_cast<uint16_t>(sizeof(T));
};
template <>
struct SrpcRecordSize<void> {
    static constexpr uint16_t value = 0;
};

// Declares descriptor class CLASS for procedure NAME with id ID, argument record
// ARG and result record RESULT (void for none) and the callers' time-out.
#define RQ_SRPC_DESCRIPTOR(CLASS, NAME, ID, ARG, RESULT, TIMEOUT)                                                \
    class CLASS : public ::RQ_Srpc::SrpcDesc {                                                                    \
    public:                                                                                                      \
        using ArgType = ARG;                                                                                     \
        using ResultType = RESULT;                                                                               \
        using Handler = ::RQ_Srpc::SrpcHandler<ARG, RESULT>::type;                                               \
        explicit CLASS(Handler h = nullptr)                                                                      \
            : SrpcDesc(reinterpret_cast<AnyHandler>(h), NAME, ID, ::RQ_Srpc::SrpcRecordSize<ARG>::value,         \
                       ::RQ_Srpc::SrpcRecordSize<RESULT>::value, TIMEOUT) {}                                     \
        int Invoke(::RQ_Srpc::SrpcConn* c, void* a, void* r) override {                                          \
            if (handler == nullptr)                                                                              \
                return 1;                                                                                        \
            return ::RQ_Srpc::SrpcHandler<ARG, RESULT>::Call(reinterpret_cast<Handler>(handler), c, a, r);       \
        }                                                                                                        \
        ::RQ_Srpc::SrpcDesc* Clone() const override { return new CLASS(); }                                      \
        void SetHandler(Handler h) { handler = reinterpret_cast<AnyHandler>(h); }                                \
    }

// The built-in connection tests, served by every endpoint.
struct SrpcTestResult {
    U16 value;
};
static_assert(sizeof(SrpcTestResult) == 2, "test result is 2 bytes");

RQ_SRPC_DESCRIPTOR(D_SrpcTest_, "SrpcTest", kIdSrpcTest, void, SrpcTestResult, 10000);
RQ_SRPC_DESCRIPTOR(D_SrpcTestp_, "SrpcTestp", kIdSrpcTestp, U8, SrpcTestResult, 10000);

// The library's declarations of the two (never carrying a handler).
extern const D_SrpcTest_ D_SrpcTest;
extern const D_SrpcTestp_ D_SrpcTestp;

// The built-in handlers: "SrpcTest" answers 0; "SrpcTestp" answers 0 unless its
// byte is 1, which asks for no answer and the connection dropped.
int SrpcTestHandler(SrpcConn* connection, SrpcTestResult* result);
int SrpcTestpHandler(SrpcConn* connection, U8* argument, SrpcTestResult* result);

} // namespace RQ_Srpc
