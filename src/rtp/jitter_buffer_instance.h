// Inside the jitter buffer engine: the instance, its packet store and the steps of
// arrival and playout. Only the engine and its tests include this header; owners
// use rtp/jitter_buffer.h.
#pragma once

#include "rtp/jitter_buffer.h"

#include <cstdint>

// One buffered packet.
struct cJB_Node {
    cJB_Node* next = nullptr; // the next later node
    cJB_Node* prev = nullptr; // the next earlier node
    cJB_Handle packet = cJB_NO_PACKET;
    int16_t samples = 0;      // sample count, or the negated byte length (RTP form)
    int16_t sequence = 0;
    uint32_t timestamp = 0;
    uint32_t arrival = 0;     // GetTime when the packet was put
};

enum cJB_State : int32_t { cJB_EMPTY = 0, cJB_ACCUMULATE = 1, cJB_NORMAL = 2 };

// The statistics counters, in order.
enum cJB_Counter {
    cJB_ST_PUT,
    cJB_ST_OUT_OF_ORDER,
    cJB_ST_SILENCE_NORMAL,
    cJB_ST_OVERFLOW,
    cJB_ST_NEW_SESSION_DROP,
    cJB_ST_LATE_DROP,
    cJB_ST_REDUCED,
    cJB_ST_REQUEST_EMPTY,
    cJB_ST_REQUEST_ACCUMULATE,
    cJB_ST_PLAYED,
    cJB_ST_RESYNC,
    cJB_ST_DEPTH,
    cJB_COUNTERS
};

struct cJB_Instance {
    uint16_t number = 0; // low 8 bits of the creation counter
    cJB_CallBack* callback = nullptr;
    int32_t capacity = 0;
    cJB_Node* nodes = nullptr;
    cJB_Node* first = nullptr;
    cJB_Node* last = nullptr;
    int32_t used = 0; // array nodes handed out so far
    cJB_Node* free_list = nullptr;
    int32_t params[cJB_PARAMETERS] = {};
    uint16_t base_coefficient = 0; // from parameter 4
    uint16_t rdly_coefficient = 0; // from parameter 11
    int32_t new_session = 0;
    int32_t state = cJB_EMPTY;
    uint32_t nTc = 0; // playout time: timestamp of the next sample to play
    uint32_t last_in_order_ts = 0;
    uint32_t last_floor_ts = 0;
    int32_t last_sequence = 0;
    int32_t jam_delay = 0;
    int32_t base_delay = 0;
    uint32_t base_fraction = 0;
    int32_t Rdly = 0; // recommended delay
    uint32_t Rdly_fraction = 0;
    int32_t duplicate = 0;
    uint32_t stats[cJB_COUNTERS] = {};
    cJB_Handle stored = cJB_NO_PACKET; // remainder of a split packet
    int32_t stored_size = 0;
    uint32_t insertion_flags = 0;
    int32_t log_on = 0;
    uint32_t log_mask = 0xFFFFFFFFu;
};

class ESL_Debug_Group;

namespace cjb {

// The engine's trace group "jbuf" (enabled, maximum level 1, format 35).
ESL_Debug_Group* TraceGroup();

extern const int32_t kDefaultParameters[cJB_PARAMETERS];

// Parameters.
int32_t SetOneParam(cJB_Instance* jb, int32_t number, int32_t value);
int32_t GetOneParam(cJB_Instance* jb, int32_t number);
// 2^19 / value rounded, in 16 bits.
uint16_t Coefficient(int32_t value);
// Forgets the list, state Empty, a new session next, statistics cleared.
void Reset(cJB_Instance* jb);
// An event record when records are on and the code is selected.
void Event(cJB_Instance* jb, uint8_t code, uint32_t a, uint32_t b, uint32_t c);
// Event with the current time (GetTime) as its third argument.
void EventNow(cJB_Instance* jb, uint8_t code, uint32_t a, uint32_t b);

// The packet store.
cJB_Node* InsertPacket(cJB_Instance* jb, cJB_Handle packet, uint32_t timestamp, int16_t sequence, int32_t samples,
                       uint32_t arrival);
void RemovePacket(cJB_Instance* jb, cJB_Node* node);
void PopFirst(cJB_Instance* jb);
int32_t DropFirstPacket(cJB_Instance* jb);
void ReleaseUpTo(cJB_Instance* jb, cJB_Node* q);
void FreeNodePacket(cJB_Instance* jb, cJB_Node* node);
void FreePacketHandle(cJB_Instance* jb, cJB_Handle packet, int32_t size);
bool ExtractFirstSamples(cJB_Instance* jb, cJB_Handle packet, int32_t size, int32_t n, cJB_Handle* first,
                         int32_t* first_size, cJB_Handle* second, int32_t* second_size);
// Nodes in the list.
int32_t ListSize(const cJB_Instance* jb);

// Arrival.
int32_t PutPacket(cJB_Instance* jb, cJB_Handle packet, uint32_t timestamp, int16_t sequence, int32_t samples,
                  uint32_t arrival);
bool IsSessionJump(cJB_Instance* jb, cJB_Node* node);
void ReduceDelay(cJB_Instance* jb, cJB_Node* floor);

// Playout.
int32_t GetAudio(cJB_Instance* jb, cJB_Handle* packet, int32_t* size, int32_t n);
int32_t Get20ms(cJB_Instance* jb, cJB_Handle* first, cJB_Handle* second, int32_t* first_size, int32_t* second_size);
int32_t Get10ms(cJB_Instance* jb, cJB_Handle* packet, int32_t* size);

} // namespace cjb
