// The phone object's sounds of the start-up: custom ring tones fetched by HTTP
// and installed in the tone generator, and the power-up sound played through the
// memory port's ring buffer.
#include "app/qd7phone.h"

#include "audio/audio_manager.h"
#include "audio/wav.h"
#include "config/config_guards.h"
#include "core/g711.h"
#include "esl/esl_sys_basics.h"
#include "net/http_client.h"
#include "web/web_start.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Size limits of the downloads: the second-call tone is a short one.
constexpr size_t kSecondCallToneLimit = 8192;
constexpr size_t kRingToneLimit = 131072;
// How long a download may take, and the polling step.
constexpr uint32_t kDownloadLimitMs = 20000;
constexpr uint32_t kDownloadPollMs = 500;

// One second of u-law sound at 8000 samples a second.
constexpr int32_t kNoiseBytes = 8000;
// The portion written into the ring buffer at a time, and what may be left in it
// when the sound counts as played.
constexpr int32_t kPortion = 160;
// How long to wait for the audio device to take data out.
constexpr unsigned long kRingWaitMs = 100;
// A ring that nobody empties for this long ends the sound (no audio device).
constexpr uint32_t kRingStallMs = 3000;

} // namespace

void QD7phone::DownloadCustomTones() {
    audio_info_WA audio;
    if (audio->GetExtRingTone() == AudioManager::TONE_CUSTOM &&
        !DownloadTone(TONE_KIND_EXTERNAL, audio->sound_url, audio->ext_cust_ring))
        audio->SetExtRingTone(0);
    if (audio->GetIntRingTone() == AudioManager::TONE_CUSTOM &&
        !DownloadTone(TONE_KIND_INTERNAL, audio->sound_url, audio->int_cust_ring))
        audio->SetIntRingTone(0);
    if (audio->GetRingTone2() == AudioManager::TONE_CUSTOM &&
        !DownloadTone(TONE_KIND_SECOND_CALL, audio->sound_url, audio->cust_ring2))
        audio->SetRingTone2(0);
}

bool QD7phone::DownloadTone(int kind, QD::String base_url, QD::String file_name) {
    const size_t limit = kind == TONE_KIND_SECOND_CALL ? kSecondCallToneLimit : kRingToneLimit;
    if (base_url.empty() || file_name.empty())
        return false;
    std::string url = base_url.c_str();
    if (url.back() != '/')
        url += '/';
    url += file_name.c_str();
    info("Downloading %s...", url.c_str());

    HTTP_client job(url.c_str(), long(limit));
    void* body = nullptr;
    long length = 0;
    uint32_t waited = 0;
    bool cancelled = false;
    int result;
    while ((result = job.getData(&body, &length)) == 1) {
        sleep_ms(kDownloadPollMs);
        waited += kDownloadPollMs;
        if (cancelled)
            continue;
        if (waited > kDownloadLimitMs) {
            info("Timed out");
            job.cancel();
            cancelled = true;
        } else if (IsStopRequested() || webServerFinished) {
            // The phone or the web server (whose thread may be the caller) stops.
            job.cancel();
            cancelled = true;
        }
    }
    if (result != 0) {
        warning("Download failed(error %d)", result);
        return false;
    }
    char* data = static_cast<char*>(body);

    bool installed = false;
    if (!AudioManager::CheckFormat(data, uint32_t(length))) {
        warning("Download failed(%s has bad file format)", file_name.c_str());
    } else {
        AudioManager* audio = AudioManager::instance();
        if (kind == TONE_KIND_INTERNAL || kind == TONE_KIND_EXTERNAL)
            installed = audio->SetRingType(kind, AudioManager::TONE_CUSTOM, data, uint32_t(length));
        else if (kind == TONE_KIND_SECOND_CALL)
            installed = audio->SetSecondCallTone(AudioManager::TONE_CUSTOM, data, uint32_t(length));
        if (installed)
            info("Download complete(success)");
        else
            warning("Couldn't set custom ring tone %s", file_name.c_str());
    }
    std::free(data);
    return installed;
}

namespace {

// Streams a sound into the memory port's ring buffer, which the audio device
// empties towards the analog output. `next` fills a buffer with the next bytes
// (at most the size given) and returns how many; 0 at the end. The memory port
// feeds the analog output for the sound's length (ms).
template <class Next>
void play_through_memory_port(QD7phone* phone, int32_t length_ms, Next next) {
    QD::RingBuffer<unsigned char>& ring = *AudioManager::instance()->play_ring();
    ring.clear();
    AudioManager::instance()->ReplaceSrcByDst(ANALOG, 0, MEM, 0, length_ms);

    unsigned char portion[kPortion];
    int32_t pending = 0; // bytes of `portion` not yet written
    int32_t offset = 0;
    uint32_t stalled = 0;
    bool ended = false;
    // Waits for room (or for the ring to drain); false when the sound is given up.
    auto wait_for_room = [&]() {
        const int32_t before = ring.size();
        {
            QD::MonitorLock lock(&ring);
            lock.wait(kRingWaitMs);
        }
        if (ring.size() < before) {
            stalled = 0;
            return true;
        }
        stalled += kRingWaitMs;
        if (phone->IsStopRequested())
            return false;
        if (stalled >= kRingStallMs) {
            phone->warning("Power-up sound: the audio device takes no data, sound ended");
            return false;
        }
        return true;
    };

    while (!ended || pending > 0) {
        if (pending == 0) {
            pending = next(portion, kPortion);
            offset = 0;
            if (pending == 0) {
                ended = true;
                continue;
            }
        }
        const int32_t room = ring.space();
        if (room == 0) {
            if (!wait_for_room())
                return;
            continue;
        }
        const int32_t count = room < pending ? room : pending;
        ring.write(portion + offset, count);
        offset += count;
        pending -= count;
    }
    while (ring.size() >= kPortion) {
        if (!wait_for_room())
            return;
    }
}

} // namespace

void QD7phone::PlayPowerUpSound() {
    int32_t tone;
    {
        audio_info_RA audio;
        tone = audio->startup_tone;
    }
    if (tone == STARTUP_NOISE) {
        std::srand(unsigned(get_time_ms()));
        unsigned char noise[kNoiseBytes];
        for (unsigned char& sample : noise)
            sample = QD::linear_to_g711(std::rand() % 16383, QD::G711_ULAW);
        int32_t played = 0;
        play_through_memory_port(this, kNoiseBytes / 8, [&](unsigned char* out, int32_t size) {
            const int32_t count = kNoiseBytes - played < size ? kNoiseBytes - played : size;
            std::memcpy(out, noise + played, size_t(count));
            played += count;
            return count;
        });
        return;
    }
    const char* file;
    if (tone == STARTUP_BLEEP)
        file = "WAV/bleep.wav";
    else if (tone == STARTUP_RING)
        file = "WAV/zring.wav";
    else
        return;
    std::unique_ptr<WavReader> wav;
    try {
        wav.reset(new WavReader(file));
    } catch (const WavFormatException& e) {
        error("%s", e.message());
        error("invalid format: file=%s fmt=%d", file, int(e.format()));
        return;
    } catch (const ESL_Exception& e) {
        error("%s", e.message());
        error("invalid format: file=%s fmt=%d", file, 0);
        return;
    }
    if (wav->format() != WAV_ULAW) {
        error("invalid format: file=%s fmt=%d", file, int(wav->format()));
        return;
    }
    const int32_t length_ms = int32_t(wav->length() / 8 > 0x7FFFFFFFu ? 0x7FFFFFFFu : wav->length() / 8);
    play_through_memory_port(
        this, length_ms, [&](unsigned char* out, int32_t size) { return int32_t(wav->Read(out, uint32_t(size))); });
}
