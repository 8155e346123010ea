// The audio capture log: the last minute or so of the voice that passed the DSP,
// kept in memory for a test tool on the network.
//
// Three byte streams: 0 receive (frames written to the DSP decoder), 1 transmit
// (frames read from the DSP encoder), 2 records (12-byte records of the adaptive
// RTP packet queue). Each is a ring of ALogImpl::kStreamBytes that overwrites its
// oldest bytes. A run of audio frames starts with a 13-byte marker (00 12 43 56,
// the gap in ms since the frame was due (24 bits, lowest bit set, 0xFFFFFF when
// none was due), the ms clock, 00; multi-byte fields big-endian).
//
// TCP service on port 9900 + the first instance number: a client gets ten 0x00,
// then per command byte (1, 2, 3: stream 0, 1, 2; any other byte is ignored) a
// 10-byte field with the stream's byte count in decimal, padded with 0x00, and
// exactly that many bytes of the stream, which leave the ring. One client at a
// time is served, on the log's own thread; the next waits in the listen backlog.
//
// ALog::instance gives the capturing log when the program runs with "-t" or
// DEBUG_SOCKETS or UTM of the general settings is set, else a log that does
// nothing; the choice is made at every call. When the port cannot be opened the
// error is logged once and the log that does nothing is used from then on.
#pragma once

#include "core/qd_ring_buffer.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class ALog {
public:
    virtual ~ALog();

    static ALog* instance();

    // Appends to the record stream, without a marker.
    virtual void Write(const void* data, int32_t length) = 0;
    // Append one frame to the receive / transmit stream, after a marker when the
    // frame starts a new run (more than 10 ms after the previous one was due).
    virtual void WriteRx(const void* data, int32_t length) = 0;
    virtual void WriteTx(const void* data, int32_t length) = 0;
    // Whether the audio device channels should write their frames (the log itself
    // writes either way).
    virtual void SetEnabled(bool on) = 0;
    virtual bool IsEnabled() = 0;
    // Empties the three streams; the next frame of each audio stream gets a marker.
    virtual void Clear() = 0;
    // Hands a waiting client to the serving thread: 0, or -1 when no client was
    // taken (nobody waits, or one is still being served). Never blocks.
    virtual int32_t Service() = 0;
};

// The log that does nothing; IsEnabled is false.
class ALogNull : public ALog {
public:
    void Write(const void*, int32_t) override {}
    void WriteRx(const void*, int32_t) override {}
    void WriteTx(const void*, int32_t) override {}
    void SetEnabled(bool) override {}
    bool IsEnabled() override { return false; }
    void Clear() override {}
    int32_t Service() override { return -1; }
};

class ALogImpl : public ALog {
public:
    enum { RX = 0, TX = 1, RECORDS = 2, STREAMS = 3 };
    static constexpr int32_t kStreamBytes = 0xAAAAA;
    static constexpr int32_t kMarkerBytes = 13;

    using Clock = std::function<uint32_t()>;

    // 9900 + the first instance number, modulo 65536.
    static uint16_t DefaultPort();

    // Opens the listening socket on any address and the port (0: a free one) and
    // starts the serving thread. Throws ESL_Exception "Socket create error code %d"
    // or "Socket bind error code %d" (errno). The clock is the ms clock of the
    // markers (get_time_ms when empty).
    explicit ALogImpl(uint16_t port = DefaultPort(), Clock clock = Clock());
    ~ALogImpl() override;

    void Write(const void* data, int32_t length) override;
    void WriteRx(const void* data, int32_t length) override;
    void WriteTx(const void* data, int32_t length) override;
    void SetEnabled(bool on) override { enabled_ = on; }
    bool IsEnabled() override { return enabled_; }
    void Clear() override;
    int32_t Service() override;

    // The port the socket is bound to.
    uint16_t Port() const { return port_; }
    // Bytes held by a stream.
    int32_t StreamSize(int stream) { return streams_[stream]->size(); }
    // Moves up to n of the oldest bytes of a stream into out; how many.
    int32_t ReadStream(int stream, unsigned char* out, int32_t n) { return streams_[stream]->read(out, n); }

    ALogImpl(const ALogImpl&) = delete;
    ALogImpl& operator=(const ALogImpl&) = delete;

private:
    class Server;
    friend class Server;

    void WriteFrame(int stream, const void* data, int32_t length);

    std::unique_ptr<QD::RingBuffer<unsigned char>> streams_[STREAMS];
    int32_t socket_ = -1;
    std::atomic<bool> enabled_{true};
    // Per audio stream the ms clock at which its next frame is due; 0: none due.
    std::atomic<uint32_t> expected_[2];
    uint16_t port_ = 0;
    Clock clock_;
    std::unique_ptr<Server> server_;
};

// Stores v at p, most significant byte first.
inline void alog_put32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// The "alog" command of the debug shell: "clear", "on" or "off" on the log;
// false (and nothing done) for any other word.
bool alog_control(ALog* log, const char* word);
extern const char* const kALogHelp;
