#include "inca_coder.h"

#include "drivers/inca/inca_cmd.h"
#include "dsp/oak_ioctl.h"
#include "esl/esl_exception.h"
#include "esl/esl_singleton.h"
#include "esl/esl_sys_basics.h"
#include "sim/device_file.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>

namespace {

// Header templates by codec and packet time; word 1 is the caller's.
struct HeaderRow {
    int32_t codec, packet_ms;
    uint32_t words[3];
};
const HeaderRow kHeaders[] = {
    {2, 10, {0x84000000, 0x00001F00, 0x50020000}}, {3, 10, {0x84000000, 0x00001FF4, 0x50030000}},
    {4, 10, {0x84004000, 0x00001F00, 0x50040000}}, {6, 30, {0x8400000E, 0x00001F00, 0xF0060000}},
    {7, 30, {0x84000010, 0x00001F00, 0xF0070000}}, {4, 20, {0x84000000, 0x00001F00, 0xA0040000}},
    {2, 20, {0x84000000, 0x00001F00, 0xA0020000}}, {3, 20, {0x84000000, 0x00001F00, 0xA0030000}},
};

void swap_pairs(uint8_t* to, const uint8_t* from, int32_t len) {
    int32_t i = 0;
    for (; i + 1 < len; i += 2) {
        to[i] = from[i + 1];
        to[i + 1] = from[i];
    }
    if (i < len)
        to[i] = from[i];
}

// The frame's payload by codec and packet time; 0 for a pair the channel has not.
int32_t expected_payload(int32_t codec, int32_t packet_ms) {
    if (packet_ms != 10 && packet_ms != 20)
        return 0;
    if (codec == 2 || codec == 3)
        return 8 * packet_ms;
    if (codec == 4)
        return packet_ms;
    return 0;
}

} // namespace

IncaCodecLog::IncaCodecLog() : ESL_Debug_Group("inca_codec", true, 2, DEFAULT_FORMAT) {}

ESL_Debug_Group* IncaCodecLog::instance() { return ESL_Singleton<IncaCodecLog>::instance(); }

IncaCoder::IncaCoder(IncaCmd* cmd, int32_t channel)
    : IncaMux(3), QD::KLog(IncaCodecLog::instance()), m_cmd(cmd), m_channel(channel), m_encoderCodec(0),
      m_packetMs(20), m_decoderCodec(0), m_voiceFd(-1), m_timestamp(0),
      m_regId(channel == 0 ? 0x86004004U : 0x86004104U), m_firstRead(true), m_firstWrite(true) {}

IncaCoder::~IncaCoder() = default;

int32_t IncaCoder::Init() {
    m_encoderCodec = 0;
    m_decoderCodec = 0;
    m_firstRead = true;
    m_firstWrite = true;
    SetEncoderCodecType(3);
    SetEncoderPacketDurationMS(20);
    SetSilenceCompression(false);
    SetDecoderCodecType(3);
    return 0;
}

void IncaCoder::CloseVoiceDevice() {
    if (m_voiceFd >= 0) {
        qd::dev::close(m_voiceFd);
        m_voiceFd = -1;
    }
}

int32_t IncaCoder::Modify(uint32_t mask, uint32_t value, bool shift, int32_t word) {
    return m_cmd->ModifyRegister(m_regId, word, mask, value, shift);
}

int32_t IncaCoder::ConnectInputPin(int32_t pin, int32_t signal) {
    static const uint32_t kMasks[3] = {0x7C00, 0x3E0, 0x1F};
    if (pin < 1 || pin > 3)
        return -1;
    return Modify(kMasks[pin - 1], static_cast<uint32_t>(signal), true);
}

int32_t IncaCoder::ActivateEncoder() {
    debug("ActivateEncoder: start");
    Modify(0xF0000, 0, true);
    int32_t res = Modify(0xF0000, static_cast<uint32_t>(m_encoderCodec.load()), true);
    diag("ActivateEncoder: done, %d", res);
    return res;
}

int32_t IncaCoder::ActivateDecoder(bool on) {
    debug("ActivateDecoder: start");
    int32_t res = Modify(0xA1008000U, on ? 0xA0008000U : 0x20008000U, false);
    diag("ActivateDecoder: done, %d", res);
    return res;
}

int32_t IncaCoder::SetEncoderCodecType(int32_t codec) {
    diag("SetEncoderCodecType: %d, ch=%d", codec, m_channel);
    m_encoderCodec = codec;
    return 0;
}

int32_t IncaCoder::SetDecoderCodecType(int32_t codec) {
    diag("SetDecoderCodecType: %d, ch=%d", codec, m_channel);
    m_decoderCodec = codec;
    return 0;
}

int32_t IncaCoder::SetEncoderPacketDurationMS(int32_t ms) {
    diag("SetEncoderPacketDurationMS: start, %d", ms);
    if (ms != 10 && ms != 20) {
        error("SetEncoderPacketDurationMS: illegal packet time: %d", ms);
        return -1;
    }
    m_packetMs = ms;
    int32_t res = Modify(0x700000, ms == 10 ? 1 : 2, true);
    diag("SetEncoderPacketDurationMS: done, res=%d", res);
    return res;
}

int32_t IncaCoder::SetSilenceCompression(bool on) {
    int32_t res = Modify(0x800000, on ? 0x800000 : 0, false);
    diag("SetSilenceCompression: done, %d", res);
    return res;
}

int32_t IncaCoder::SetIFG(double db, bool pcm_to_dsp) {
    if (!(db <= 12.04))
        db = std::isnan(db) ? -HUGE_VAL : 12.04;
    // At most 0x8000 (12.04 dB); very small gains and NaN give 0.
    double value = std::floor(32768.0 * std::pow(10.0, (db - 12.04) / 20.0));
    uint32_t reg = value >= 1.0 ? static_cast<uint32_t>(value) : 0;
    debug("SetIFG%s: set value to %fdb, reg value [%x]", pcm_to_dsp ? "PCMToDSP" : "DSPToPCM", db, reg);
    return Modify(pcm_to_dsp ? 0xFFFF0000U : 0x0000FFFFU, reg, true, 2);
}

int32_t IncaCoder::MakeHeader(int32_t codec, int32_t packet_ms, uint32_t value, uint32_t out[3]) {
    bool known = false;
    for (const HeaderRow& row : kHeaders) {
        if (row.codec != codec)
            continue;
        known = true;
        if (row.packet_ms == packet_ms) {
            out[0] = row.words[0];
            out[1] = value;
            out[2] = row.words[2];
            return 0;
        }
    }
    if (known)
        error("MakeHeader: illegal packet time: %d", packet_ms);
    else
        error("MakeHeader: wrong encoding type: %d", codec);
    return -1;
}

void IncaCoder::OpenVoiceDevice(const char* who) {
    if (m_voiceFd >= 0)
        return;
    char name[32];
    std::snprintf(name, sizeof name, "/dev/oakvoice%d", static_cast<int>(m_channel));
    int fd = qd::dev::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        error("%s: open(%s) failed, errno=%d(%s)", who, name, err, error_text(err));
        throw ESL_Exception("Cannot open device %s, '%s'", name, error_text(err));
    }
    m_voiceFd = fd;
}

int IncaCoder::WaitVoice(short events, int32_t sec, int32_t usec) {
    const int timeout = sec * 1000 + usec / 1000;
    for (;;) {
        int n = qd::dev::poll(m_voiceFd, events, timeout);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

int32_t IncaCoder::ReadVoiceMailbox(void* buf, int32_t size, int32_t sec, int32_t usec) {
    OpenVoiceDevice("ReadVoiceMailbox");
    if (m_firstRead.exchange(false)) {
        info("*********************************************first time Read");
        ActivateEncoder();
    }
    int ready = WaitVoice(POLLIN, sec, usec);
    if (ready < 0) {
        int err = errno;
        error("ReadVoiceMailbox: select(/dev/oakvoice%d) failed, err=%d(%s)", m_channel, err, error_text(err));
        return -1;
    }
    if (ready == 0 || size == 0)
        return 0;
    oak::Transfer t = {0, reinterpret_cast<uintptr_t>(buf), 0, static_cast<uint32_t>(size), 1};
    if (qd::dev::ioctl(m_voiceFd, oak::OAK_IOC_READ, &t) < 0) {
        int err = errno;
        error("ReadVoiceMailbox timeout");
        std::fprintf(stderr, "readVoiceMailbox, ioctl: %s\n", error_text(err));
        return -1;
    }
    return static_cast<int32_t>(t.rd_len);
}

int32_t IncaCoder::WriteVoiceMailbox(const void* bytes, int32_t size, int32_t sec, int32_t usec) {
    OpenVoiceDevice("WriteVoiceMailbox");
    int ready = WaitVoice(POLLOUT, sec, usec);
    if (ready < 0) {
        int err = errno;
        error("WriteVoiceMailbox: select(/dev/oakvoice%d) failed, errno = %d(%s)", m_channel, err, error_text(err));
        return -1;
    }
    if (ready == 0) {
        error("WriteVoiceMailbox: timeout");
        return -1;
    }
    oak::Transfer t = {reinterpret_cast<uintptr_t>(bytes), 0, static_cast<uint32_t>(size), 0, 0};
    if (qd::dev::ioctl(m_voiceFd, oak::OAK_IOC_VOICE_WRITE, &t) < 0) {
        int err = errno;
        error("WriteVoiceMailbox: write(/dev/oakvoice%d) failed, err=%d(%s)", m_channel, err, error_text(err));
        return -1;
    }
    if (m_firstWrite.exchange(false)) {
        info("*********************************************first time Write");
        ActivateDecoder(true);
    }
    return 0;
}

int32_t IncaCoder::ReadAudioPacket(uint8_t* out, int32_t size, int32_t wait_ms) {
    const int32_t codec = m_encoderCodec;
    const int32_t packet_ms = m_packetMs;
    if (codec == 0)
        return 0;
    if (codec != 2 && codec != 3 && codec != 4) {
        error("ReadAudioPacket: CodecType not specified");
        return 0;
    }
    const int32_t payload = expected_payload(codec, packet_ms);
    if (payload == 0) {
        error("ReadAudioPacket: wrong packet size: %d ms", packet_ms);
        return 0;
    }
    if (size < payload) {
        error("ReadAudioPacket: maxSize < packetSize (%d < %d)", size, payload);
        return 0;
    }
    uint8_t packet[MAX_PACKET_BYTES];
    const int32_t got = ReadVoiceMailbox(packet, (payload + 14) & ~3, 0, wait_ms * 1000);
    if (got < 12)
        return 0;
    uint32_t w0;
    std::memcpy(&w0, packet, 4);
    const int32_t pad = static_cast<int32_t>((w0 >> 13) & 0x3U);
    const int32_t received = 2 * static_cast<int32_t>(w0 & 0xFFU) - pad - 8;
    // A packet of another size, or one delivered shorter than its header says.
    if (received != payload || got < 12 + payload)
        return 0;
    if (codec == 4)
        swap_pairs(out, packet + 12, payload);
    else
        std::memcpy(out, packet + 12, static_cast<size_t>(payload));
    return payload;
}

int32_t IncaCoder::WriteAudioPacket(const uint8_t* payload, int32_t length) {
    const int32_t codec = m_decoderCodec;
    if (codec == 0)
        return 0;
    if (codec != 2 && codec != 3 && codec != 4) {
        error("WriteAudioPacket: CodecType not specified.");
        return 0;
    }
    int32_t packet_ms = 20;
    int32_t pad = 0;
    int32_t sent = length;
    if (codec == 2 || codec == 3) {
        if (length == -1)
            return 0;
        if (length == 80) {
            packet_ms = 10;
        } else if (length != 160 && length != 0) {
            error("WriteAudioPacket: wrong packet size=%d, decoder=%d", length, codec);
            return 0;
        }
    } else if (length == 2 || length == 10) {
        pad = 2;
    } else if (length != 4 && length != 12 && length != 20) {
        diag("WriteAudioPacket: wrong packet size: %d, decodec=%d", length, codec);
        sent = 0;
    }
    uint32_t head[3];
    if (MakeHeader(codec, packet_ms, 0, head) < 0)
        return 0;
    head[1] = m_timestamp;
    m_timestamp += head[2] >> 24;
    head[0] |= static_cast<uint32_t>(4 + (sent + pad) / 2) | (static_cast<uint32_t>(pad) << 13);

    uint8_t packet[MAX_PACKET_BYTES];
    std::memcpy(packet, head, sizeof head);
    if (sent > 0) {
        if (codec == 4)
            swap_pairs(packet + 12, payload, sent);
        else
            std::memcpy(packet + 12, payload, static_cast<size_t>(sent));
    }
    std::memset(packet + 12 + sent, 0, static_cast<size_t>(pad));
    if (WriteVoiceMailbox(packet, (sent + 14) & ~3, 0, 5000) < 0) {
        error("WriteAudioPacket: error writing voice device");
        return 0;
    }
    return sent;
}
