#include "web/web_audio_settings.h"

#include "config/config_guards.h"
#include "net/http_client.h"
#include "web/web_dispatch.h"
#include "web/web_field_limits.h"
#include "web/web_forms.h"
#include "web/web_pages.h"
#include "web/web_phone.h"
#include "web/web_protected_settings.h"
#include "web/web_start.h"
#include "web/web_user_settings.h"

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>

std::list<QD::String>* ringFileList = nullptr;

namespace {

using qdweb::Trace;

QD::String unknown(const QD::String& name) { return qdweb::UnknownVariable(name); }

const char* const kRingTones[] = {"ring pause", "ring ring", "short ring", "bell bell", "custom", nullptr};
const char* const kSecondRingTones[] = {"short high beep", "long high beep", "short low beep", "long low beep",
                                        "custom",          "silence",        nullptr};
const char* const kAnswers[] = {"ring phone", "", "auto answer hook", nullptr};
const char* const kDisconnects[] = {"busy tone", "busy tone timeout", "silent", nullptr};
const char* const kHoldTones[] = {"off", "", "beep", "bleep", nullptr};
const char* const kKeyClicks[] = {"off", "click", "beep", "bleep", nullptr};
const char* const kStartupTones[] = {"off", "zring", "bleep bleep", "white noise", nullptr};
const char* const kStutter[] = {"off", "on", nullptr};

const char* const kWidth = "style='width:128'";

// "onChange='<name>_changed(this.selectedIndex);' style='width:128'"
QD::String change_attributes(const char* name) {
    return QD::String("onChange='") + name + "_changed(this.selectedIndex);' " + kWidth;
}

constexpr int kCustomTone = qdweb::kCustomRingTone;

// Fetches the sound server's listing into ringFileList (left null on failure).
void fetch_ring_file_list() {
    QD::String url;
    {
        audio_info_RA audio;
        url = audio->sound_url;
    }
    HTTP_client client(url.c_str(), kRingListMaxBytes);
    void* data = nullptr;
    long length = 0;
    unsigned waited = 0;
    int result;
    while ((result = client.getData(&data, &length)) == 1) {
        if (waited > kRingListWaitMs || webServerFinished) {
            client.cancel();
            continue; // the job ends at once now
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kRingListStepMs));
        waited += kRingListStepMs;
    }
    if (result == 0) {
        ringFileList = HTTP_client::parse_listing(static_cast<char*>(data), "WAV");
        Trace(2, "Ring files at %s: %d\n", url.c_str(), ringFileList ? int(ringFileList->size()) : 0);
    } else {
        Trace(0, "Can't get the ring file list from '%s' (error %d)\n", url.c_str(), int(client.getError()));
    }
    std::free(data);
}

} // namespace

void clearRingFileList() {
    delete ringFileList;
    ringFileList = nullptr;
}

bool validRingFileName(const QD::String& name) {
    if (name.length() > kRingNameMaxBytes)
        return false;
    const char* text = name.c_str();
    for (size_t i = 0; i < name.length(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == '?' || c == '#')
            return false;
    }
    return true;
}

// ------------------------------------------------------------------ user audio page

QD::String UAudioData::customRingSelect(const char* name, const QD::String& selected, bool disabled) {
    HtmlSelect select(name, disabled, "");
    if (ringFileList)
        for (const QD::String& file : *ringFileList)
            select.addOption(file, file, file == selected);
    return select.close();
}

QD::String UAudioData::getValue(const QD::String& name) {
    QD::String answer = commonPageValue(name, "USettings_Audio");
    if (answer.length())
        return answer;
    if (name == "message")
        return qdweb::TakeRefusalMessage();
    audio_info_RA audio;
    if (name == "ext_ring_tone")
        return labelListSelect("ext_ring_tone", kRingTones, audio->GetExtRingTone(), false,
                               change_attributes("ext_ring_tone"));
    if (name == "ext_cust_ring")
        return customRingSelect("ext_cust_ring", audio->ext_cust_ring, audio->GetExtRingTone() != kCustomTone);
    if (name == "int_ring_tone")
        return labelListSelect("int_ring_tone", kRingTones, audio->GetIntRingTone(), false,
                               change_attributes("int_ring_tone"));
    if (name == "int_cust_ring")
        return customRingSelect("int_cust_ring", audio->int_cust_ring, audio->GetIntRingTone() != kCustomTone);
    if (name == "int_call_answer")
        return labelListSelect("int_call_answer", kAnswers, audio->int_call_answer, false, kWidth);
    if (name == "ext_call_answer")
        return labelListSelect("ext_call_answer", kAnswers, audio->ext_call_answer, false, kWidth);
    if (name == "kvpc_call_answer")
        return labelListSelect("kvpc_call_answer", kAnswers, audio->kvpc_call_answer, false, kWidth);
    if (name == "int_call_disc")
        return labelListSelect("int_call_disc", kDisconnects, audio->int_call_disconnect, false, kWidth);
    if (name == "ring_tone2")
        return labelListSelect("ring_tone2", kSecondRingTones, audio->GetRingTone2(), false,
                               change_attributes("ring_tone2"));
    if (name == "cust_ring2")
        return customRingSelect("cust_ring2", audio->cust_ring2, audio->GetRingTone2() != kCustomTone);
    if (name == "hold_tone")
        return labelListSelect("hold_tone", kHoldTones, audio->GetHoldTone(), false, kWidth);
    if (name == "key_click")
        return labelListSelect("key_click", kKeyClicks, audio->GetKeyClick(), false, kWidth);
    if (name == "stutter_tone")
        return labelListSelect("stutter_tone", kStutter, audio->stutter_tone ? 1 : 0, false, kWidth);
    if (name == "startup_tone")
        return labelListSelect("startup_tone", kStartupTones, audio->startup_tone, false, kWidth);
    if (name == "Update")
        return submitButton(false);
    return unknown(name);
}

void pageUSettings_Audio(HTTP& request) {
    UAudioData data;
    if (!ringFileList)
        fetch_ring_file_list();
    bool distinctive;
    {
        audio_info_RA audio;
        distinctive = audio->distinctive_ring;
    }
    renderPage(request, distinctive ? "USettings_Audio" : "USettings_Audio1", data);
    lastUserSettingsPage = 2;
}

namespace {

// One ring of the form: the posted custom name (refused names keep the ring as
// it is; none posted keeps the stored one) and then the tone through its setter.
struct Ring {
    const char* tone_field;
    const char* name_field;
    QD::String audio_fields::*name;
    bool (audio_cfg::*set)(int32_t, const void*, uint32_t);
    int32_t (audio_cfg::*get)() const;
    int kind; // for the phone's download
};

const Ring kExternal = {"ext_ring_tone", "ext_cust_ring", &audio_fields::ext_cust_ring, &audio_cfg::SetExtRingTone,
                        &audio_cfg::GetExtRingTone, 1};
const Ring kInternal = {"int_ring_tone", "int_cust_ring", &audio_fields::int_cust_ring, &audio_cfg::SetIntRingTone,
                        &audio_cfg::GetIntRingTone, 0};
const Ring kSecond = {"ring_tone2", "cust_ring2", &audio_fields::cust_ring2, &audio_cfg::SetRingTone2,
                      &audio_cfg::GetRingTone2, 7};

const char* const kAudioForm = "formUSettings_Audio";

void read_ring(HTTP& request, audio_cfg& audio, const Ring& ring, const char* label) {
    // The page disables the file box unless the ring is "custom", and a box
    // without a file list has no option: a browser posts neither, and the
    // stored file stays then. A posted empty name still empties it.
    QD::String name = audio.*ring.name;
    if (qdweb::FieldPosted(request, ring.name_field)) {
        name = request.getVar(ring.name_field, "");
        if (!validRingFileName(name)) {
            Trace(0, "%s: field %s refused: '%s'\n", kAudioForm, ring.name_field,
                  std::string(name.c_str(), name.length() > 64 ? 64 : name.length()).c_str());
            return;
        }
    }
    long tone;
    if (!qdweb::RangedField(request, kAudioForm, ring.tone_field, label, INT_MIN, INT_MAX, 0, tone))
        return;
    // "custom" without a file would be tone 0 after the next start: the ring
    // stays as it is, unless it is so already.
    const std::string what = qdweb::CustomRingProblem(tone, std::string(name.c_str(), name.length()));
    if (!what.empty() && (tone != (audio.*ring.get)() || name != audio.*ring.name)) {
        qdweb::RefuseField(kAudioForm, ring.tone_field, label, request.getVar(ring.tone_field, ""), what);
        return;
    }
    audio.*ring.name = name;
    (audio.*ring.set)(int32_t(tone), nullptr, 0);
}

// Downloads and installs a custom ring chosen anew; a failure falls back to tone 0.
void install_ring(audio_cfg& audio, const Ring& ring, const QD::String& before) {
    if ((audio.*ring.get)() != kCustomTone || audio.*ring.name == before)
        return;
    QD::WebPhoneProvider* phone = QD::GetWebPhoneProvider();
    if (!phone || !phone->DownloadTone(ring.kind, audio.sound_url, audio.*ring.name))
        (audio.*ring.set)(0, nullptr, 0);
}

} // namespace

void formUSettings_Audio(HTTP& request) {
    qdweb::TraceFormQuery(request, "formUSettings_Audio: QUERY =%s\n");
    if (qdweb::SaveRequested(request)) {
        audio_info_WA guard;
        audio_cfg& audio = *guard;
        const QD::String ext_before = audio.ext_cust_ring;
        const QD::String int_before = audio.int_cust_ring;
        const QD::String second_before = audio.cust_ring2;
        if (audio.distinctive_ring)
            read_ring(request, audio, kExternal, "External call ring");
        read_ring(request, audio, kInternal, "Internal call ring");
        // An entry of a list, taken as posted (the tone setters ask the audio manager).
        const auto choice = [&request](const char* field, const char* label, long& value) {
            return qdweb::RangedField(request, kAudioForm, field, label, INT_MIN, INT_MAX, 0, value);
        };
        long value;
        if (choice("int_call_answer", "Internal calls", value))
            audio.int_call_answer = int32_t(value);
        if (choice("ext_call_answer", "External calls", value))
            audio.ext_call_answer = int32_t(value);
        if (choice("kvpc_call_answer", "Desktop client calls", value))
            audio.kvpc_call_answer = int32_t(value);
        if (choice("int_call_disc", "Internal call disconnected", value))
            audio.int_call_disconnect = int32_t(value);
        read_ring(request, audio, kSecond, "Second call tone");
        if (choice("hold_tone", "Hold tone", value))
            audio.SetHoldTone(int32_t(value));
        if (choice("key_click", "Key click", value))
            audio.SetKeyClick(int32_t(value));
        if (choice("stutter_tone", "Stutter dial tone", value))
            audio.stutter_tone = value != 0;
        if (choice("startup_tone", "Start-up tone", value))
            audio.startup_tone = int32_t(value);
        install_ring(audio, kExternal, ext_before);
        install_ring(audio, kInternal, int_before);
        install_ring(audio, kSecond, second_before);
    }
    redirectNext(request);
}

// ------------------------------------------------------------------ codec page

namespace {
const char* const kCodecs[] = {"G.711 u-law", "G.711 A-law", "G.729A", "G.729A with VAD", nullptr};
const char* const kPreference[] = {"Yes", "No", nullptr};
const char* const kDistinctive[] = {"Allow", "Do not allow", nullptr};
} // namespace

QD::String AudioTemplateData::getValue(const QD::String& name) {
    QD::String answer = commonPageValue(name, "PSettings_Audio");
    if (answer.length())
        return answer;
    if (name == "message")
        return qdweb::TakeRefusalMessage();
    audio_info_RA audio;
    if (name == "codec")
        return labelListSelect("codec", kCodecs, audio->codec, false, "");
    if (name == "local_preferred")
        return labelListSelect("local_preferred", kPreference, audio->local_preferred ? 0 : 1, false, "");
    if (name == "distinctive_ring")
        return labelListSelect("distinctive_ring", kDistinctive, audio->distinctive_ring ? 0 : 1, false, "");
    if (name == "sound_url")
        return textInput("sound_url", audio->sound_url, false, int(qdweb::kSoundUrlMax), 40, false, "");
    if (name == "Update")
        return submitButton(false);
    return unknown(name);
}

void pagePSettings_Audio(HTTP& request) {
    AudioTemplateData data;
    renderPage(request, "PSettings_Audio", data);
    lastPSettingsPage = 5;
}

void formPSettings_Audio(HTTP& request) {
    qdweb::TraceFormQuery(request, "formPSettings_Audio: QUERY=%s\n");
    if (qdweb::SaveRequested(request)) {
        audio_info_WA audio;
        const QD::String url_before = audio->sound_url;
        long codec;
        // The SIP layer picks the payload type from a table of four by this index.
        if (qdweb::RangedField(request, "formPSettings_Audio", "codec", "Codec", 0, 3, 0, codec))
            audio->codec = int32_t(codec);
        audio->local_preferred = request.getVar("local_preferred", "") == "0";
        audio->distinctive_ring = request.getVar("distinctive_ring", "") == "0";
        // The address as stored, whatever set it, stays; a new one is taken as
        // long as its field holds.
        const QD::String url = request.getVar("sound_url", "");
        const std::string what = qdweb::SoundUrlProblem(std::string(url.c_str(), url.length()));
        if (url != url_before && !what.empty()) {
            qdweb::RefuseField("formPSettings_Audio", "sound_url", "Sound server", url, what);
        } else if (url != url_before) {
            audio->sound_url = url;
            clearRingFileList();
        }
    }
    redirectNext(request);
}
