// The adaptive jitter buffer engine: the playout buffer of received voice.
//
// The engine never reads payload. Its owner keeps the packets and gives the
// engine a handle per packet with the packet's RTP timestamp, sequence number and
// size; the engine orders them by timestamp, follows the network delay and answers
// each playout request with the handle of the packet to play, or -1 and an amount
// of silence. What it needs from outside (the time, freeing and splitting packets,
// event records, locking) it reaches through the owner's cJB_CallBack.
//
// Two forms: in the Index form a handle is an index into the owner's store and the
// size is a sample count; in the RTP form a handle is the address of an RTP packet
// and the size its byte length, kept negated inside the engine.
//
// Times are unsigned 32-bit counts of samples (8 per ms) compared by signed
// difference, sequence numbers 16-bit compared the same way, so both wrap freely.
// Every call except cJB_Create and cJB_BufferDepth runs between the callback's
// Lock and Unlock. Traces go to the debug group "jbuf" (enabled, level 1).
#pragma once

#include <cstdint>

// A packet handle; cJB_NO_PACKET (all ones) means silence or nothing stored.
typedef uintptr_t cJB_Handle;
constexpr cJB_Handle cJB_NO_PACKET = ~cJB_Handle(0);

// Result codes.
enum : int32_t {
    cJB_OK = 0,
    cJB_ERR_PARAM_ID = -2,    // parameter number outside 0..15
    cJB_ERR_PARAM_VALUE = -3, // negative value, or 4 and 11 outside 8..524287
    cJB_ERR_CORRUPTED = -5,   // no node for a packet even after dropping the first
    cJB_ERR_PACKET = -6,      // a packet of 0 samples or not cut into 80-sample frames
};

constexpr int32_t cJB_PARAMETERS = 16;

// Event codes of the records (bit 1 << code of the event mask selects one).
enum cJB_Event : uint8_t {
    cJB_EV_PUT = 0,
    cJB_EV_PLAYED = 1,
    cJB_EV_SILENCE_NORMAL = 2,
    cJB_EV_SILENCE_WAITING = 3,
    cJB_EV_REDUCED = 4,
    cJB_EV_OVERFLOW = 5,
    cJB_EV_LATE = 6,
    cJB_EV_NEW_SESSION_DROP = 7,
    cJB_EV_JUMP = 8,
    cJB_EV_FLOOR = 9,
    cJB_EV_RDLY = 10,
    cJB_EV_JAM = 11,
    cJB_EV_CORRUPTED = 12,
    cJB_EV_DUPLICATE = 13,
};

// One event, 12 octets in host byte order.
struct cJB_EventRecord {
    uint8_t code;
    uint8_t instance;
    uint16_t a;
    uint32_t b;
    uint32_t c;
};
static_assert(sizeof(cJB_EventRecord) == 12, "12-octet event record");

// How the engine reaches its owner. Operations the owner does not provide trace
// that they are not implemented (level 1) and fail.
class cJB_CallBack {
public:
    virtual void Lock() {}
    virtual void Unlock() {}
    // The current time in samples.
    virtual uint32_t GetTime() { return 0; }
    // RTP form: the packet leaves the engine for good.
    virtual void FreePacket(void* packet, int32_t length);
    virtual int32_t GetSamplesNumber(void* packet, int32_t length);
    // Splits into a new packet of the first n samples and one of the rest; non-zero
    // on success.
    virtual uint8_t ExtractPacket(void* packet, int32_t length, void** first, int32_t* first_length,
                                  void** second, int32_t* second_length, int32_t n);
    virtual int32_t SplitPacket(void* packet, int32_t length);
    // Index form.
    virtual void FreePacket(cJB_Handle handle);
    virtual uint8_t ExtractPacket(cJB_Handle handle, cJB_Handle* first, cJB_Handle* second, int32_t n);
    virtual int32_t SplitPacket(cJB_Handle handle);
    virtual void Reserved(uint32_t, uint32_t, uint32_t) {}
    virtual void LogEvent(const cJB_EventRecord*) {}

protected:
    ~cJB_CallBack() = default; // never deleted through the engine
};

struct cJB_Instance;

// A new engine with capacity packet nodes, the default parameters, event records
// off and every event selected. A failed allocation throws and leaves nothing.
cJB_Instance* cJB_Create(cJB_CallBack* callback, int32_t size);
// Gives every packet still held (and a stored remainder) back, then destroys the
// engine. A null handle is ignored.
void cJB_Delete(cJB_Instance* jb);

int32_t cJB_SetParameter(cJB_Instance* jb, int32_t number, int32_t value);
// The value, or -2 for a number outside 0..15.
int32_t cJB_GetParameter(cJB_Instance* jb, int32_t number);
// Sets 0..15 in order and stops at the first rejected value, returning its code.
int32_t cJB_SetAllParameters(cJB_Instance* jb, const int32_t* values);
int32_t cJB_GetAllParameters(cJB_Instance* jb, int32_t* values);
int32_t cJB_Start(cJB_Instance* jb);
int32_t cJB_Stop(cJB_Instance* jb);
int32_t cJB_LogEnable(cJB_Instance* jb, uint8_t enable);
int32_t cJB_LogSetMask(cJB_Instance* jb, uint32_t mask);

// Index form: stores the packet by timestamp (arrival time from GetTime). Dropped
// packets go back through FreePacket. 0, or -5 when the engine is corrupted (the
// packet then stays with the caller).
int32_t cJB_PutPacket(cJB_Instance* jb, cJB_Handle packet, uint32_t timestamp, int16_t sequence, int32_t samples);
// RTP form: sequence number and timestamp from the packet's header.
int32_t cJB_PutPacketRTP(cJB_Instance* jb, void* packet, int32_t length);
int32_t cJB_ShowPacket(cJB_Instance* jb, cJB_Handle packet, uint32_t timestamp, int16_t sequence);
int32_t cJB_ShowPacketRTP(cJB_Instance* jb, void* packet, int32_t length);

// The next 20 ms: equal handles mean one packet (or 160 samples of silence) covers
// it; else the two are played in turn, -1 standing for 80 samples of silence.
int32_t cJB_Get20ms(cJB_Instance* jb, cJB_Handle* first, cJB_Handle* second);
int32_t cJB_Get10ms(cJB_Instance* jb, cJB_Handle* packet);
// A packet, or -1 and the samples of silence to play; suggested: the silence wanted
// when nothing is due.
int32_t cJB_GetAudio(cJB_Instance* jb, cJB_Handle* packet, int32_t* size, int32_t suggested);
// RTP forms: null for silence, lengths in bytes.
int32_t cJB_Get20msRTP(cJB_Instance* jb, void** first, void** second, int32_t* first_length,
                       int32_t* second_length);
int32_t cJB_Get10msRTP(cJB_Instance* jb, void** packet, int32_t* length);
int32_t cJB_GetAudioRTP(cJB_Instance* jb, void** packet, int32_t* size, int32_t suggested);

// The depth (timestamp - playout time) of the last floor packet in Normal state.
int32_t cJB_BufferDepth(cJB_Instance* jb);
