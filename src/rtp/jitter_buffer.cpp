// The jitter buffer engine: instances, parameters, callbacks, event records, the
// packet store, arrival with delay adaptation, and playout in 10 and 20 ms.
//
// Every 32-bit figure that wraps (times, fractions, differences, products) is
// computed in unsigned arithmetic and read back as signed where it is compared,
// so that it wraps as a 32-bit register would without undefined behaviour.
#include "rtp/jitter_buffer_instance.h"

#include "esl/esl_debug_group.h"

#include <atomic>
#include <cstdarg>
#include <memory>

namespace {

void trace(int level, const char* format, ...) {
    ESL_Debug_Group* g = cjb::TraceGroup();
    if (!g->is_enabled(level))
        return;
    va_list args;
    va_start(args, format);
    g->vprint(level, format, args);
    va_end(args);
}

// Signed views of wrapping differences.
inline int32_t diff32(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }
inline int16_t diff16(int32_t a, int32_t b) {
    return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)));
}
inline bool later(uint32_t a, uint32_t b) { return diff32(a, b) > 0; }
inline bool follows(int32_t a, int32_t b) { return diff16(a, b) >= 0; }
// Arithmetic shift right of a 32-bit value.
inline int32_t sar(uint32_t v, int bits) { return static_cast<int32_t>(v) >> bits; }

inline int id(const cJB_Instance* jb) { return jb->number; }
inline unsigned long wide(cJB_Handle h) { return static_cast<unsigned long>(h); }
inline unsigned long wide(const void* p) { return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)); }

std::atomic<uint16_t> g_created{0};

// Lock and Unlock around a call, also when the work throws.
class CallbackLock {
public:
    explicit CallbackLock(cJB_CallBack* cb) : cb_(cb) { cb_->Lock(); }
    ~CallbackLock() { cb_->Unlock(); }
    CallbackLock(const CallbackLock&) = delete;
    CallbackLock& operator=(const CallbackLock&) = delete;

private:
    cJB_CallBack* cb_;
};

} // namespace

namespace cjb {

const int32_t kDefaultParameters[cJB_PARAMETERS] = {800, 320, 0,   2400, 240, 2400, 2400, 768,
                                                    160, 8,   320, 240,  3200, 20,  320,  0};

// ---- Parameters ----

uint16_t Coefficient(int32_t value) {
    return static_cast<uint16_t>(((0x80000000u / static_cast<uint32_t>(value)) + 2048u) >> 12);
}

int32_t SetOneParam(cJB_Instance* jb, int32_t number, int32_t value) {
    trace(3, "%03d SetOneParam #%d = %d", id(jb), number, value);
    if (number < 0 || number >= cJB_PARAMETERS) {
        trace(1, "%03d SetOneParam: wrong parameter #%d", id(jb), number);
        return cJB_ERR_PARAM_ID;
    }
    const bool constant = number == 4 || number == 11;
    if (value < 0 || (constant && (value < 8 || value > 0x7FFFF))) {
        trace(1, "%03d SetOneParam: wrong parameter value #%d = %d", id(jb), number, value);
        return cJB_ERR_PARAM_VALUE;
    }
    jb->params[number] = value;
    if (number == 4)
        jb->base_coefficient = Coefficient(value);
    else if (number == 11)
        jb->rdly_coefficient = Coefficient(value);
    return cJB_OK;
}

int32_t GetOneParam(cJB_Instance* jb, int32_t number) {
    if (number < 0 || number >= cJB_PARAMETERS) {
        trace(1, "%03d GetOneParam: wrong parameter #%d", id(jb), number);
        return cJB_ERR_PARAM_ID;
    }
    trace(3, "%03d GetOneParam #%d = %d", id(jb), number, jb->params[number]);
    return jb->params[number];
}

void Reset(cJB_Instance* jb) {
    jb->first = jb->last = jb->free_list = nullptr;
    jb->used = 0;
    jb->state = cJB_EMPTY;
    jb->new_session = 1;
    jb->Rdly = jb->params[8];
    jb->stored = cJB_NO_PACKET;
    jb->stored_size = 0;
    for (uint32_t& s : jb->stats)
        s = 0;
    trace(4, "%03d Clear Statistics", id(jb));
}

void Event(cJB_Instance* jb, uint8_t code, uint32_t a, uint32_t b, uint32_t c) {
    if (!jb->log_on || !(jb->log_mask & (1u << code)))
        return;
    cJB_EventRecord record;
    record.code = code;
    record.instance = static_cast<uint8_t>(jb->number);
    record.a = static_cast<uint16_t>(a);
    record.b = b;
    record.c = c;
    jb->callback->LogEvent(&record);
}

void EventNow(cJB_Instance* jb, uint8_t code, uint32_t a, uint32_t b) {
    if (!jb->log_on || !(jb->log_mask & (1u << code)))
        return;
    Event(jb, code, a, b, jb->callback->GetTime());
}

// ---- Packet store ----

namespace {

void to_free_list(cJB_Instance* jb, cJB_Node* node) {
    node->prev = nullptr;
    node->next = jb->free_list;
    jb->free_list = node;
}

void unlink(cJB_Instance* jb, cJB_Node* node) {
    if (node->prev)
        node->prev->next = node->next;
    else
        jb->first = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        jb->last = node->prev;
}

void link_after(cJB_Instance* jb, cJB_Node* p, cJB_Node* node) {
    node->prev = p;
    node->next = p->next;
    if (p->next)
        p->next->prev = node;
    else
        jb->last = node;
    p->next = node;
}

void link_first(cJB_Instance* jb, cJB_Node* node) {
    node->prev = nullptr;
    node->next = jb->first;
    if (jb->first)
        jb->first->prev = node;
    else
        jb->last = node;
    jb->first = node;
}

} // namespace

int32_t ListSize(const cJB_Instance* jb) {
    int32_t n = 0;
    for (const cJB_Node* p = jb->first; p; p = p->next)
        ++n;
    return n;
}

cJB_Node* InsertPacket(cJB_Instance* jb, cJB_Handle packet, uint32_t timestamp, int16_t sequence, int32_t samples,
                       uint32_t arrival) {
    jb->insertion_flags = 0;
    cJB_Node* node;
    if (jb->free_list) {
        node = jb->free_list;
        jb->free_list = node->next;
    } else if (jb->used < jb->capacity) {
        node = &jb->nodes[jb->used++];
    } else {
        jb->duplicate = 0;
        return nullptr;
    }
    node->packet = packet;
    node->samples = static_cast<int16_t>(samples);
    node->timestamp = timestamp;
    node->sequence = sequence;
    node->arrival = arrival;
    node->next = node->prev = nullptr;

    if (!jb->first) {
        jb->first = jb->last = node;
        return node;
    }
    if (later(timestamp, jb->last->timestamp) && follows(sequence, jb->last->sequence)) {
        link_after(jb, jb->last, node);
        return node;
    }
    jb->insertion_flags |= 1;
    cJB_Node* p = jb->last;
    while (p && !(later(timestamp, p->timestamp) || (timestamp == p->timestamp && follows(sequence, p->sequence))))
        p = p->prev;
    if (p && p->timestamp == timestamp && p->sequence == sequence) {
        jb->duplicate = 1;
        FreeNodePacket(jb, node);
        to_free_list(jb, node);
        return nullptr;
    }
    if (p)
        link_after(jb, p, node);
    else
        link_first(jb, node);
    return node;
}

void RemovePacket(cJB_Instance* jb, cJB_Node* node) {
    FreeNodePacket(jb, node);
    unlink(jb, node);
    to_free_list(jb, node);
}

void PopFirst(cJB_Instance* jb) {
    cJB_Node* node = jb->first;
    if (!node)
        return;
    jb->first = node->next;
    if (jb->first)
        jb->first->prev = nullptr;
    else
        jb->last = nullptr;
    to_free_list(jb, node);
}

int32_t DropFirstPacket(cJB_Instance* jb) {
    cJB_Node* f = jb->first;
    if (!f)
        return cJB_ERR_CORRUPTED;
    EventNow(jb, cJB_EV_OVERFLOW, static_cast<uint16_t>(f->sequence), f->timestamp);
    trace(1, "%03d Jitter Buffer Overflow, drop first packet #%d: timestamp %u, seqn %u", id(jb),
          static_cast<int>(f->packet), f->timestamp, unsigned(static_cast<uint16_t>(f->sequence)));
    FreeNodePacket(jb, f);
    PopFirst(jb);
    if (jb->first)
        jb->nTc = jb->first->timestamp;
    trace(4, "%03d New nTc %u", id(jb), jb->nTc);
    return cJB_OK;
}

void ReleaseUpTo(cJB_Instance* jb, cJB_Node* q) {
    if (!q || !jb->first)
        return;
    cJB_Node* after = q->next;
    q->next = jb->free_list;
    jb->free_list = jb->first;
    jb->first = after;
    if (after)
        after->prev = nullptr;
    else
        jb->last = nullptr;
}

void FreeNodePacket(cJB_Instance* jb, cJB_Node* node) {
    trace(4, "%03d Free Packet #%u(%d)", id(jb), static_cast<unsigned>(node->packet), int(node->samples));
    if (node->samples < 0)
        jb->callback->FreePacket(reinterpret_cast<void*>(node->packet), -int32_t(node->samples));
    else
        jb->callback->FreePacket(node->packet);
}

void FreePacketHandle(cJB_Instance* jb, cJB_Handle packet, int32_t size) {
    if (packet == cJB_NO_PACKET)
        return;
    trace(4, "%03d Free Packet #%u(%d)", id(jb), static_cast<unsigned>(packet), size);
    if (size < 0)
        jb->callback->FreePacket(reinterpret_cast<void*>(packet), -size);
    else
        jb->callback->FreePacket(packet);
}

bool ExtractFirstSamples(cJB_Instance* jb, cJB_Handle packet, int32_t size, int32_t n, cJB_Handle* first,
                         int32_t* first_size, cJB_Handle* second, int32_t* second_size) {
    *first = *second = cJB_NO_PACKET;
    *first_size = *second_size = 0;
    if (size > 0) {
        uint8_t ok = jb->callback->ExtractPacket(packet, first, second, n);
        *first_size = n;
        *second_size = size - n;
        return ok != 0;
    }
    void* a = nullptr;
    void* b = nullptr;
    int32_t la = 0, lb = 0;
    uint8_t ok = jb->callback->ExtractPacket(reinterpret_cast<void*>(packet), -size, &a, &la, &b, &lb, n);
    *first = reinterpret_cast<cJB_Handle>(a);
    *second = reinterpret_cast<cJB_Handle>(b);
    *first_size = -la;
    *second_size = -lb;
    return ok != 0;
}

// ---- Arrival ----

bool IsSessionJump(cJB_Instance* jb, cJB_Node* node) {
    uint32_t ref_ts;
    int32_t ref_seq;
    if (node->prev) {
        ref_ts = node->prev->timestamp;
        ref_seq = node->prev->sequence;
    } else if (node->next) {
        ref_ts = node->next->timestamp;
        ref_seq = node->next->sequence;
    } else {
        ref_ts = jb->last_in_order_ts;
        ref_seq = jb->last_sequence;
    }
    const int64_t d = diff32(node->timestamp, ref_ts);
    const int32_t s = diff16(node->sequence, ref_seq);
    const int64_t dt = jb->params[12], ds = jb->params[13];
    return d < -dt || d > dt || s < -ds || s > ds;
}

void ReduceDelay(cJB_Instance* jb, cJB_Node* floor) {
    const uint32_t target = floor->timestamp - static_cast<uint32_t>(jb->Rdly);
    cJB_Node* p = jb->first;
    while (p && diff32(p->timestamp, target) < 0)
        p = p->next;
    if (!p) {
        p = floor; // every packet is earlier than the target
    } else {
        if (p == jb->first)
            return;
        const int64_t d = diff32(p->timestamp, target);
        const int64_t before = diff32(p->prev->timestamp, target);
        if (before + d >= 0)
            p = p->prev;
    }
    for (cJB_Node* q = p->prev; q; q = q->prev) {
        FreeNodePacket(jb, q);
        trace(3, "%03d Reduce delay: deleted packet #%u, timestamp %u, seqn %u", id(jb),
              static_cast<unsigned>(q->packet), q->timestamp, unsigned(static_cast<uint16_t>(q->sequence)));
        EventNow(jb, cJB_EV_REDUCED, static_cast<uint16_t>(q->sequence), q->timestamp);
        ++jb->stats[cJB_ST_REDUCED];
    }
    ReleaseUpTo(jb, p->prev);
    jb->nTc = p->timestamp;
}

namespace {

void SessionStart(cJB_Instance* jb, cJB_Node* node) {
    jb->new_session = 0;
    jb->nTc = jb->last_in_order_ts = jb->last_floor_ts = node->timestamp;
    jb->base_delay = diff32(node->arrival, node->timestamp);
    jb->base_fraction = 0;
    jb->jam_delay = 0;
    jb->state = cJB_ACCUMULATE;
    jb->nTc -= static_cast<uint32_t>(jb->params[1]);
    jb->Rdly = jb->params[1];
    jb->Rdly_fraction = 0xFFFF;
    jb->last_sequence = node->sequence;
    trace(2, "%03d New session started", id(jb));
}

void InOrder(cJB_Instance* jb, cJB_Node* node) {
    const uint32_t ts = node->timestamp;
    const uint16_t seq = static_cast<uint16_t>(node->sequence);
    jb->last_sequence = node->sequence;
    const int32_t transit = diff32(node->arrival, ts);
    const int32_t excess = static_cast<int32_t>(static_cast<uint32_t>(transit) - static_cast<uint32_t>(jb->base_delay));
    if (excess > 0) {
        jb->base_fraction += static_cast<uint32_t>(sar(ts - jb->last_in_order_ts, 3)) * jb->base_coefficient;
        jb->base_delay = static_cast<int32_t>(static_cast<uint32_t>(jb->base_delay) +
                                              static_cast<uint32_t>(sar(jb->base_fraction, 16)));
        jb->base_fraction &= 0xFFFF;
        if (excess > jb->jam_delay)
            jb->jam_delay = excess;
    } else {
        jb->base_delay = transit;
        jb->base_fraction = 0;
        const int32_t depth = diff32(ts, jb->nTc);
        Event(jb, cJB_EV_FLOOR, seq, ts, static_cast<uint32_t>(depth));
        Event(jb, cJB_EV_JAM, seq, ts, static_cast<uint32_t>(jb->jam_delay));
        const int32_t jam = jb->jam_delay;
        const uint32_t rdly = static_cast<uint32_t>(jb->Rdly);
        if (jb->Rdly < jam) {
            jb->Rdly = static_cast<int32_t>(rdly + static_cast<uint32_t>(jb->params[8]));
            jb->Rdly_fraction = 0xFFFF;
        } else if (static_cast<int32_t>(rdly - static_cast<uint32_t>(jb->params[10])) < jam) {
            jb->Rdly = static_cast<int32_t>(rdly + static_cast<uint32_t>(jb->params[9]));
            jb->Rdly_fraction = 0xFFFF;
        } else {
            jb->Rdly_fraction -= static_cast<uint32_t>(sar(ts - jb->last_floor_ts, 3)) * jb->rdly_coefficient;
            jb->Rdly = static_cast<int32_t>(rdly + static_cast<uint32_t>(sar(jb->Rdly_fraction, 16)));
            jb->Rdly_fraction &= 0xFFFF;
        }
        Event(jb, cJB_EV_RDLY, seq, ts, static_cast<uint32_t>(jb->Rdly));
        trace(4, "%03d Floor packet: JB depth %d, Jam segment delay %d, new recommended delay %d", id(jb), depth, jam,
              jb->Rdly);
        if (jb->state == cJB_NORMAL) {
            jb->stats[cJB_ST_DEPTH] = static_cast<uint32_t>(depth);
            const int64_t reduce_at = int64_t(jb->Rdly) + jb->params[14];
            if (reduce_at < depth && jb->params[15] == 0)
                ReduceDelay(jb, node);
        }
        jb->last_floor_ts = ts;
        jb->jam_delay = 0;
    }
    jb->last_in_order_ts = ts;
    if (jb->state == cJB_EMPTY) {
        trace(4, "%03d State changed to Accumulate", id(jb));
        jb->state = cJB_ACCUMULATE;
        if (later(jb->nTc, ts))
            jb->nTc = ts;
        jb->nTc -= static_cast<uint32_t>(jb->params[2]);
    }
}

} // namespace

int32_t PutPacket(cJB_Instance* jb, cJB_Handle packet, uint32_t timestamp, int16_t sequence, int32_t samples,
                  uint32_t arrival) {
    const uint16_t seq = static_cast<uint16_t>(sequence);
    ++jb->stats[cJB_ST_PUT];
    Event(jb, cJB_EV_PUT, seq, timestamp, arrival);
    trace(4, "%03d PutPacket #%u: timestamp %u, seqn %d, samples %d", id(jb), static_cast<unsigned>(packet), timestamp,
          int(sequence), samples);

    cJB_Node* node = InsertPacket(jb, packet, timestamp, sequence, samples, arrival);
    if (!node && jb->duplicate == 0) {
        DropFirstPacket(jb);
        ++jb->stats[cJB_ST_OVERFLOW];
        node = InsertPacket(jb, packet, timestamp, sequence, samples, arrival);
    }
    if (!node) {
        if (jb->duplicate == 0) {
            trace(0, "%03d Jitter Buffer is corrupted", id(jb));
            EventNow(jb, cJB_EV_CORRUPTED, 0, 0);
            return cJB_ERR_CORRUPTED;
        }
        trace(2, "%03d Duplicated packet is dropped", id(jb));
        EventNow(jb, cJB_EV_DUPLICATE, seq, timestamp);
        return cJB_OK;
    }

    if (!jb->new_session && IsSessionJump(jb, node)) {
        EventNow(jb, cJB_EV_JUMP, 0, 0);
        if (jb->first != node || jb->last != node) {
            trace(2, "%03d Packet from new session is dropped", id(jb));
            Event(jb, cJB_EV_NEW_SESSION_DROP, seq, timestamp, arrival);
            RemovePacket(jb, node);
            ++jb->stats[cJB_ST_NEW_SESSION_DROP];
            return cJB_OK;
        }
        jb->new_session = 1;
    }

    if (!(jb->insertion_flags & 1) && !jb->new_session) {
        InOrder(jb, node);
    } else if (jb->new_session) {
        SessionStart(jb, node);
    } else {
        ++jb->stats[cJB_ST_OUT_OF_ORDER];
        if (diff32(timestamp, jb->nTc) < 0) {
            Event(jb, cJB_EV_LATE, seq, timestamp, arrival);
            trace(2, "%03d Packet came in wrong order and was dropped", id(jb));
            RemovePacket(jb, node);
            ++jb->stats[cJB_ST_LATE_DROP];
        } else {
            trace(3, "%03d Packet came in wrong order", id(jb));
        }
    }
    return cJB_OK;
}

// ---- Playout ----

int32_t GetAudio(cJB_Instance* jb, cJB_Handle* packet, int32_t* size, int32_t n) {
    if (jb->state != cJB_EMPTY && !jb->first)
        jb->state = cJB_EMPTY; // nothing buffered, whatever the state said
    if (jb->state == cJB_EMPTY) {
        ++jb->stats[cJB_ST_REQUEST_EMPTY];
        *packet = cJB_NO_PACKET;
        *size = n;
        jb->nTc += static_cast<uint32_t>(n);
        EventNow(jb, cJB_EV_SILENCE_WAITING, static_cast<uint32_t>(n), 0);
        trace(4, "%03d GetAudio: Buffer Empty, new nTc %u", id(jb), jb->nTc);
        return cJB_OK;
    }
    cJB_Node* f = jb->first;
    if (jb->state == cJB_ACCUMULATE) {
        trace(4, "%03d GetAudio: state Accumulate, nTc %u, First packet Tc %u", id(jb), jb->nTc, f->timestamp);
        if (f->timestamp != jb->nTc) {
            ++jb->stats[cJB_ST_REQUEST_ACCUMULATE];
            *packet = cJB_NO_PACKET;
            *size = n;
            EventNow(jb, cJB_EV_SILENCE_WAITING, static_cast<uint32_t>(n), 0);
            jb->nTc += static_cast<uint32_t>(n);
            trace(4, "%03d GetAudio: Accumulate, new nTc %u", id(jb), jb->nTc);
            if (later(jb->nTc, f->timestamp)) {
                jb->nTc = f->timestamp;
                trace(3, "%03d GetAudio: Back Time, new nTc %u", id(jb), jb->nTc);
            }
            return cJB_OK;
        }
        jb->state = cJB_NORMAL;
        trace(4, "%03d GetAudio: Switch to NORMAL state, nTc %u", id(jb), jb->nTc);
    }
    trace(4, "%03d GetAudio: state Normal, nTc %u, First packet Tc %u", id(jb), jb->nTc, f->timestamp);
    if (f->timestamp != jb->nTc) {
        ++jb->stats[cJB_ST_SILENCE_NORMAL];
        *packet = cJB_NO_PACKET;
        const int32_t gap = diff32(f->timestamp, jb->nTc);
        int32_t silence;
        if (gap >= n) {
            silence = n;
            jb->nTc += static_cast<uint32_t>(n);
        } else if (gap == 80) {
            silence = 80;
            jb->nTc += 80;
        } else {
            ++jb->stats[cJB_ST_RESYNC];
            jb->nTc = f->timestamp;
            silence = gap < 80 ? 80 : n;
        }
        *size = silence;
        EventNow(jb, cJB_EV_SILENCE_NORMAL, static_cast<uint32_t>(silence), 0);
        trace(4, "%03d GetAudio: Got Silence, size %u samples, new nTc%u", id(jb), unsigned(silence), jb->nTc);
        return cJB_OK;
    }
    int32_t result = cJB_OK;
    ++jb->stats[cJB_ST_PLAYED];
    *packet = f->packet;
    *size = f->samples;
    int32_t s = f->samples;
    if (s < 0)
        s = jb->callback->GetSamplesNumber(reinterpret_cast<void*>(f->packet), -s);
    if (s == 0) {
        result = cJB_ERR_PACKET;
        FreeNodePacket(jb, f);
        *packet = cJB_NO_PACKET;
        *size = 0;
    }
    jb->nTc += static_cast<uint32_t>(s);
    EventNow(jb, cJB_EV_PLAYED, static_cast<uint16_t>(f->sequence), f->timestamp);
    trace(4, "%03d GetAudio: Got packet Tc %u, SeqN %u", id(jb), f->timestamp,
          unsigned(static_cast<uint16_t>(f->sequence)));
    PopFirst(jb);
    if (!jb->first) {
        trace(4, "%03d GetAudio: Switch to state Empty", id(jb));
        jb->state = cJB_EMPTY;
    }
    return result;
}

namespace {

// One frame of n samples (160 for Get20ms, 80 for Get10ms); the second part only
// for 20 ms.
int32_t GetFrame(cJB_Instance* jb, int32_t n, cJB_Handle* first, int32_t* first_size, cJB_Handle* second,
                 int32_t* second_size) {
    const char* name = second ? "Get20ms" : "Get10ms";
    cJB_Handle h;
    int32_t size;
    if (jb->stored != cJB_NO_PACKET) {
        h = jb->stored;
        size = jb->stored_size;
        jb->stored = cJB_NO_PACKET;
        jb->stored_size = 0;
        trace(4, "%03d GetAudio: Packet from storage, PacketID %u, size %d", id(jb), static_cast<unsigned>(h), size);
    } else {
        int32_t r = GetAudio(jb, &h, &size, n);
        if (r != 0) {
            *first = h;
            *first_size = size;
            if (second) {
                *second = h;
                *second_size = size;
            }
            return r;
        }
    }
    *first = h;
    *first_size = size;
    if (second) {
        *second = h;
        *second_size = size;
    }
    int32_t s = size;
    if (s < 0)
        s = jb->callback->GetSamplesNumber(reinterpret_cast<void*>(h), -s);
    if (s == n) {
        trace(4, "%03d %s: Single Packet", id(jb), name);
        return cJB_OK;
    }
    if (s < n) {
        if (second && s == 80) {
            trace(4, "%03d Get20ms: Short Packet, call Get10ms", id(jb));
            return GetFrame(jb, 80, second, second_size, nullptr, nullptr);
        }
        trace(1, "%03d %s: Wrong Packet, size %d is not multiple to 80", id(jb), name, s);
        FreePacketHandle(jb, h, size);
        // Nothing of it may be played: it has been given back.
        *first = cJB_NO_PACKET;
        *first_size = 0;
        if (second) {
            *second = cJB_NO_PACKET;
            *second_size = 0;
        }
        return cJB_ERR_PACKET;
    }
    cJB_Handle a, b;
    int32_t sa, sb;
    const bool ok = ExtractFirstSamples(jb, h, size, n, &a, &sa, &b, &sb);
    trace(4, "%03d %s: Long Packet, extracted %u(%d) and %u(%d), nRet %d", id(jb), name, static_cast<unsigned>(a), sa,
          static_cast<unsigned>(b), sb, int(ok));
    if (ok) {
        FreePacketHandle(jb, h, size);
        *first = a;
        *first_size = sa;
        if (second) {
            *second = a;
            *second_size = sa;
        }
        jb->stored = b;
        jb->stored_size = sb;
        trace(4, "%03d %s: Store Packet %u(%d)", id(jb), name, static_cast<unsigned>(b), sb);
    } else {
        trace(4, "%03d %s: Long Packet, Extract failed; Single Packet out", id(jb), name);
    }
    return cJB_OK;
}

} // namespace

int32_t Get20ms(cJB_Instance* jb, cJB_Handle* first, cJB_Handle* second, int32_t* first_size, int32_t* second_size) {
    return GetFrame(jb, 160, first, first_size, second, second_size);
}

int32_t Get10ms(cJB_Instance* jb, cJB_Handle* packet, int32_t* size) {
    return GetFrame(jb, 80, packet, size, nullptr, nullptr);
}

} // namespace cjb

using namespace cjb;

// ---- Interface ----

cJB_Instance* cJB_Create(cJB_CallBack* callback, int32_t size) {
    std::unique_ptr<cJB_Instance> jb(new cJB_Instance);
    jb->callback = callback;
    jb->capacity = size > 0 ? size : 0;
    jb->nodes = new cJB_Node[static_cast<size_t>(jb->capacity)];
    jb->log_on = 0;
    jb->log_mask = 0xFFFFFFFFu;
    jb->number = static_cast<uint16_t>(g_created.fetch_add(1) & 0xFF);
    for (int32_t i = 0; i < cJB_PARAMETERS; ++i)
        jb->params[i] = kDefaultParameters[i];
    jb->base_coefficient = Coefficient(jb->params[4]);
    jb->rdly_coefficient = Coefficient(jb->params[11]);
    Reset(jb.get());
    trace(4, "%03d JitterBuffer %lX created, pCallBack = %lX, size %d", id(jb.get()), wide(jb.get()), wide(callback),
          size);
    return jb.release();
}

void cJB_Delete(cJB_Instance* jb) {
    if (!jb)
        return;
    {
        CallbackLock lock(jb->callback);
        trace(4, "%03d JitterBuffer %lX deleted", id(jb), wide(jb));
        for (cJB_Node* p = jb->first; p; p = p->next)
            if (p->packet != cJB_NO_PACKET)
                FreeNodePacket(jb, p);
        jb->first = jb->last = jb->free_list = nullptr;
        delete[] jb->nodes;
        jb->nodes = nullptr;
        FreePacketHandle(jb, jb->stored, jb->stored_size);
        jb->stored = cJB_NO_PACKET;
    }
    delete jb;
}

int32_t cJB_SetParameter(cJB_Instance* jb, int32_t number, int32_t value) {
    CallbackLock lock(jb->callback);
    int32_t r = SetOneParam(jb, number, value);
    trace(4, "%03d Set Parameter %d to %d, (err=%d)", id(jb), number, value, r);
    return r;
}

int32_t cJB_GetParameter(cJB_Instance* jb, int32_t number) {
    CallbackLock lock(jb->callback);
    int32_t r = GetOneParam(jb, number);
    trace(4, "%03d Get Parameter %d, value = %d, (err=%d)", id(jb), number, r, r <= 0 ? r : 0);
    return r;
}

int32_t cJB_SetAllParameters(cJB_Instance* jb, const int32_t* values) {
    CallbackLock lock(jb->callback);
    for (int32_t i = 0; i < cJB_PARAMETERS; ++i) {
        int32_t r = SetOneParam(jb, i, values[i]);
        if (r < 0) {
            trace(2, "%03d SetAllParameters failed, prm #%d, value %d", id(jb), i, values[i]);
            return r;
        }
    }
    trace(4, "%03d SetAllParameters, result of validation is %d", id(jb), 0);
    return cJB_OK;
}

int32_t cJB_GetAllParameters(cJB_Instance* jb, int32_t* values) {
    CallbackLock lock(jb->callback);
    for (int32_t i = 0; i < cJB_PARAMETERS; ++i)
        values[i] = GetOneParam(jb, i);
    trace(4, "%03d GetAllParameters done", id(jb));
    return cJB_OK;
}

int32_t cJB_Start(cJB_Instance* jb) {
    CallbackLock lock(jb->callback);
    Reset(jb);
    trace(4, "%03d Start (err=%d)", id(jb), 0);
    return cJB_OK;
}

int32_t cJB_Stop(cJB_Instance* jb) {
    CallbackLock lock(jb->callback);
    trace(4, "%03d Stop (err=%d)", id(jb), 0);
    return cJB_OK;
}

int32_t cJB_LogEnable(cJB_Instance* jb, uint8_t enable) {
    CallbackLock lock(jb->callback);
    jb->log_on = enable != 0;
    trace(4, "%03d LogEnable = %d (err=%d)", id(jb), int(enable), 0);
    return cJB_OK;
}

int32_t cJB_LogSetMask(cJB_Instance* jb, uint32_t mask) {
    CallbackLock lock(jb->callback);
    jb->log_mask = mask;
    trace(4, "%03d LogSetMask = %X (err=%d)", id(jb), mask, 0);
    return cJB_OK;
}

int32_t cJB_PutPacket(cJB_Instance* jb, cJB_Handle packet, uint32_t timestamp, int16_t sequence, int32_t samples) {
    CallbackLock lock(jb->callback);
    const uint32_t now = jb->callback->GetTime();
    int32_t r = PutPacket(jb, packet, timestamp, sequence, samples, now);
    trace(3, "%03d PutPacket %d, TimeStamp %u, SeqNum %d, Samples %d, Time %u (err=%d)", id(jb), static_cast<int>(packet),
          timestamp, int(sequence), samples, now, r);
    return r;
}

int32_t cJB_PutPacketRTP(cJB_Instance* jb, void* packet, int32_t length) {
    CallbackLock lock(jb->callback);
    const uint32_t now = jb->callback->GetTime();
    int32_t r = cJB_OK;
    if (!packet || length < 8) {
        // Too short to carry the header fields the engine reads: given back unread.
        trace(1, "%03d PutPacket %lX, Length %d: no RTP header", id(jb), wide(packet), length);
        if (packet)
            jb->callback->FreePacket(packet, length);
    } else {
        const unsigned char* p = static_cast<const unsigned char*>(packet);
        const int16_t sequence = static_cast<int16_t>(static_cast<uint16_t>(p[2] << 8 | p[3]));
        const uint32_t timestamp = uint32_t(p[4]) << 24 | uint32_t(p[5]) << 16 | uint32_t(p[6]) << 8 | p[7];
        r = PutPacket(jb, reinterpret_cast<cJB_Handle>(packet), timestamp, sequence, -length, now);
    }
    trace(4, "%03d PutPacket %lX, Length %d, Time = %u (err=%d)", id(jb), wide(packet), length, now, r);
    return r;
}

int32_t cJB_ShowPacket(cJB_Instance* jb, cJB_Handle packet, uint32_t timestamp, int16_t sequence) {
    CallbackLock lock(jb->callback);
    trace(4, "%03d ShowPacket %d, Timestamp %u, SeqNum %d, Time %u, not implemented", id(jb), static_cast<int>(packet),
          timestamp, int(sequence), jb->callback->GetTime());
    return cJB_OK;
}

int32_t cJB_ShowPacketRTP(cJB_Instance* jb, void* packet, int32_t length) {
    CallbackLock lock(jb->callback);
    trace(4, "%03d ShowPacket %lX, lth %d, time %u, not implemented", id(jb), wide(packet), length,
          jb->callback->GetTime());
    return cJB_OK;
}

int32_t cJB_Get20ms(cJB_Instance* jb, cJB_Handle* first, cJB_Handle* second) {
    CallbackLock lock(jb->callback);
    int32_t s1 = 0, s2 = 0;
    int32_t r = Get20ms(jb, first, second, &s1, &s2);
    trace(3, "%03d Get20ms: Packet1 %d/%d, Packet2 %d/%d (err=%d)", id(jb), static_cast<int>(*first), s1,
          static_cast<int>(*second), s2, r);
    return r;
}

int32_t cJB_Get10ms(cJB_Instance* jb, cJB_Handle* packet) {
    CallbackLock lock(jb->callback);
    int32_t size = 0;
    int32_t r = Get10ms(jb, packet, &size);
    trace(3, "%03d Get10ms: Packet %d/%d (err=%d)", id(jb), static_cast<int>(*packet), size, r);
    return r;
}

int32_t cJB_GetAudio(cJB_Instance* jb, cJB_Handle* packet, int32_t* size, int32_t suggested) {
    CallbackLock lock(jb->callback);
    int32_t r = GetAudio(jb, packet, size, suggested);
    trace(4, "%03d GetAudio: Packet %d, silence size %d(suggested %d) (err=%d)", id(jb), static_cast<int>(*packet),
          *size, suggested, r);
    return r;
}

namespace {

void to_rtp(cJB_Handle h, int32_t size, void** address, int32_t* length) {
    if (h == cJB_NO_PACKET) {
        *address = nullptr;
        *length = 0;
    } else {
        *address = reinterpret_cast<void*>(h);
        *length = -size;
    }
}

} // namespace

int32_t cJB_Get20msRTP(cJB_Instance* jb, void** first, void** second, int32_t* first_length,
                       int32_t* second_length) {
    CallbackLock lock(jb->callback);
    cJB_Handle a = cJB_NO_PACKET, b = cJB_NO_PACKET;
    int32_t sa = 0, sb = 0;
    int32_t r = Get20ms(jb, &a, &b, &sa, &sb);
    to_rtp(a, sa, first, first_length);
    to_rtp(b, sb, second, second_length);
    trace(4, "%03d Get20ms: Packet1 %lX, Lth1 %d, Packet2 %lX, Lth2 %d (err=%d)", id(jb), wide(*first), *first_length,
          wide(*second), *second_length, r);
    return r;
}

int32_t cJB_Get10msRTP(cJB_Instance* jb, void** packet, int32_t* length) {
    CallbackLock lock(jb->callback);
    cJB_Handle h = cJB_NO_PACKET;
    int32_t size = 0;
    int32_t r = Get10ms(jb, &h, &size);
    to_rtp(h, size, packet, length);
    trace(4, "%03d Get10ms: Packet %lX, Lth %d (err=%d)", id(jb), wide(*packet), *length, r);
    return r;
}

int32_t cJB_GetAudioRTP(cJB_Instance* jb, void** packet, int32_t* size, int32_t suggested) {
    CallbackLock lock(jb->callback);
    cJB_Handle h = cJB_NO_PACKET;
    int32_t s = 0;
    int32_t r = GetAudio(jb, &h, &s, suggested);
    if (h == cJB_NO_PACKET) {
        *packet = nullptr;
        *size = s;
    } else {
        *packet = reinterpret_cast<void*>(h);
        *size = -s;
    }
    trace(4, "%03d GetAudioRTP: Packet %lX, Lth %d, SizeOfSilence %d (err=%d)", id(jb), wide(*packet), *size,
          suggested, r);
    return r;
}

int32_t cJB_BufferDepth(cJB_Instance* jb) {
    int32_t depth = static_cast<int32_t>(jb->stats[cJB_ST_DEPTH]);
    trace(4, "%03d BufferDepth %d", id(jb), depth);
    return depth;
}
