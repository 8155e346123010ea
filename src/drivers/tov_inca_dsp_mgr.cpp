#include "tov_inca_dsp_mgr.h"

#include "config/config_guards.h"
#include "core/shell.h"
#include "core/terminal.h"
#include "esl/esl_singleton.h"

#include "esl/esl_exception.h"
#include "esl/esl_sys_basics.h"

#include <arpa/inet.h>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char kFir[] = "0x7F5F, 0x0B73, 0x13D3, 0x0BB9, 0x057B, 0x0386, 0x0117, 0x0095, 0x002B, 0x0012, 0x0006, 0x0001, "
                    "0, 0, 0, 0, 0, 0x012A";
const char kIir[] = "0x3F94, 0xF9EE, 0xFF54, 0xE323, 0xFCE8, 0xFB77, 0x0730, 0x0355, 0x00C2, 0x133F, 0xEEFE, 0xCC15, "
                    "0xEE89, 0xF736, 0x0A67, 0x0894, 0x023E, 0x0098";
const char kUsumAtt[] = "13, 60, 26,,,,21,,,,,16,,,,,,,,,,1";

struct DefaultText {
    int32_t profile;
    const char* name;
    const char* text;
};

const DefaultText kDefaults[] = {
    {2, "equ_fir0", kFir},
    {2, "equ_iir0", kIir},
    {2, "skp_att", "34, 34, 0,,,,6,,,,,12,,,,,,,,,,34"},
    {2, "skp_lgar", "3, 3, -20,,,,-13.24,,,,,-7.22,,,,,,,,,,3"},
    {2, "skp_lgax", "17"},
    {2, "skp_maxerle", "25, 25, 96,,,,14,,,,,18,,,,,,,,,,25"},
    {2, "skp_adaptdiff", "86"},
    {2, "skp_adaptlevel", "-86"},
    {0, "usum_att1", kUsumAtt},
    {0, "usum_att2", kUsumAtt},
    {0, "equ_fir0", kFir},
    {0, "equ_iir0", kIir},
};

// The lists hold points up to this volume step; higher steps (the shell passes
// any) read the top one.
const int32_t kTopStep = 20;

QD::String key_of(const char* name, int32_t profile) {
    QD::String key;
    key.format("%d.%s", int(profile), name);
    return key;
}

// A number word of a command; what is not a number reads as 0.
int32_t number(const char* word) { return static_cast<int32_t>(std::strtol(word, nullptr, 0)); }

void cmd_set_param(int argc, char** argv, const Shell_Cmnd_Context* ctx) {
    if (argc < 4) {
        Shell_Cmnd::print_help(ctx);
        return;
    }
    std::string text = argv[3];
    for (int i = 4; i < argc; ++i)
        text += std::string(",") + argv[i];
    TovIncaDspMgr::instance()->SetParam(argv[1], number(argv[2]), text.c_str());
    TTerminal::active()->printf("done\n");
}

void cmd_get_param(int argc, char** argv, const Shell_Cmnd_Context* ctx) {
    if (argc < 3) {
        Shell_Cmnd::print_help(ctx);
        return;
    }
    // The second word is the volume step, the optional third the profile.
    const int32_t volume = number(argv[2]);
    const int32_t profile = argc > 3 ? number(argv[3]) : -1;
    TovIncaDspMgr* mgr = TovIncaDspMgr::instance();
    const float f = mgr->GetFloatParam(argv[1], -1.0f, profile, volume);
    const int32_t i = mgr->GetIntParam(argv[1], -1, profile, volume);
    TTerminal::active()->printf("done: %d  %f\n", int(i), double(f));
}

// A frame of u-law silence.
struct SilenceFrame {
    uint8_t bytes[160];
    SilenceFrame() { std::memset(bytes, 0xFF, sizeof bytes); }
};
const SilenceFrame kSilence;

void cmd_reinit(int, char**, const Shell_Cmnd_Context*) {
    TovIncaDspMgr* mgr = TovIncaDspMgr::instance();
    int32_t res = -1;
    mgr->Shutdown();
    try {
        res = mgr->Initialize();
    } catch (const ESL_Exception& e) {
        TTerminal::active()->printf("%s\n", e.message());
    }
    TTerminal::active()->printf("done: %d\n", int(res));
}

// One byte of a hex dump: one or two hexadecimal digits.
bool hex_byte(const char* word, uint8_t* out) {
    size_t n = std::strlen(word);
    if (n < 1 || n > 2 || !std::isxdigit(static_cast<unsigned char>(word[0])) ||
        (n == 2 && !std::isxdigit(static_cast<unsigned char>(word[1]))))
        return false;
    *out = static_cast<uint8_t>(std::strtoul(word, nullptr, 16));
    return true;
}

void cmd_dsp_cmd(int argc, char** argv, const Shell_Cmnd_Context* ctx) {
    uint8_t bytes[IncaCmd::MAX_CMD_BYTES];
    const int n = argc - 1;
    if (n < 1 || n > IncaCmd::MAX_CMD_BYTES) {
        Shell_Cmnd::print_help(ctx);
        return;
    }
    for (int i = 0; i < n; ++i)
        if (!hex_byte(argv[1 + i], &bytes[i])) {
            Shell_Cmnd::print_help(ctx);
            return;
        }
    // The dump is in the phone's byte order (big-endian words); commands go to
    // the DSP as host-order words.
    for (int at = 0; at + 4 <= n; at += 4) {
        uint32_t w;
        std::memcpy(&w, bytes + at, 4);
        w = ntohl(w);
        std::memcpy(bytes + at, &w, 4);
    }
    const int32_t res = TovIncaDspMgr::instance()->WriteCmd(bytes, n);
    TTerminal::active()->printf("done, res=%d\n", int(res));
}

void cmd_close(int, char**, const Shell_Cmnd_Context*) {
    TovIncaDspMgr::instance()->GetCmd()->Shutdown();
    TTerminal::active()->printf("done\n");
}

} // namespace

// The DSP manager's debug commands.
const Shell_Cmnd dsp_cmd_table[] = {
    {"dsp_reinit", cmd_reinit, "Reinitialize dsp.", nullptr},
    {"dsp_cmd", cmd_dsp_cmd, "Send dsp command. dsp_cmd <byte hex dump>", nullptr},
    {"dsp_close", cmd_close, "Close dsp command device.", nullptr},
    {"dsp_set_param", cmd_set_param, "Set dsp parameter. dsp_set_param <name> <mode> <values>", nullptr},
    {"dsp_get_param", cmd_get_param, "Get dsp parameter. dsp_get_param <name> <mode> [<volume>]", nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

static Shell_Cmnd_Registrar dsp_cmd_registrar(dsp_cmd_table);

IncaMgrLog::IncaMgrLog() : ESL_Debug_Group("inca_mgr", true, 2, DEFAULT_FORMAT) {}

ESL_Debug_Group* IncaMgrLog::instance() { return ESL_Singleton<IncaMgrLog>::instance(); }

TovIncaDspMgr* TovIncaDspMgr::instance() { return ESL_Singleton<TovIncaDspMgr>::instance(); }

TovIncaDspMgr::TovIncaDspMgr() : QD::KLog(IncaMgrLog::instance()), volume(10), codec(NONE) {
    for (std::atomic<bool>& m : mic_on)
        m = false;
    for (std::atomic<bool>& r : routing)
        r = false;
    for (std::atomic<int32_t>& input : encoder_input_)
        input = -1;
}

TovIncaDspMgr::~TovIncaDspMgr() = default;

int32_t TovIncaDspMgr::Initialize() {
    diag("Initialize: start");
    codec = NONE;
    volume = 10;
    for (std::atomic<bool>& m : mic_on)
        m = false;
    for (std::atomic<bool>& r : routing)
        r = false;
    for (std::atomic<int32_t>& input : encoder_input_)
        input = -1;
    IncaDspMgr::Initialize();
    InstallDefaultParams();
    Connect(RINGER);
    m_coder[0]->WriteAudioPacket(kSilence.bytes, sizeof kSilence.bytes);
    m_coder[1]->WriteAudioPacket(kSilence.bytes, sizeof kSilence.bytes);
    diag("Initialize: done");
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> guard(hook_mutex_);
        hook = opened_hook_;
    }
    if (hook)
        hook();
    return 0;
}

void TovIncaDspMgr::SetOpenedHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> guard(hook_mutex_);
    opened_hook_ = std::move(hook);
}

void TovIncaDspMgr::Shutdown() {
    diag("Shutdown: start");
    IncaDspMgr::Shutdown();
    diag("Shutdown: done");
}

int32_t TovIncaDspMgr::CurrentProfile() {
    dsp_config_RA dsp;
    return codec + 10 * dsp->GetInt("MODE", 0);
}

float TovIncaDspMgr::GetFloatParam(const char* name, float def, int32_t profile, int32_t vol) {
    if (profile == -1)
        profile = CurrentProfile();
    if (vol == -1)
        vol = volume;
    float value;
    {
        dsp_config_RA dsp;
        value = static_cast<float>(dsp->GetFloatParam(name, def, profile, vol > kTopStep ? kTopStep : vol));
    }
    diag("param: val=%f name=%s def=%f mode=%d vol=%d", double(value), name, double(def), int(profile), int(vol));
    return value;
}

int32_t TovIncaDspMgr::GetIntParam(const char* name, int32_t def, int32_t profile, int32_t vol) {
    if (profile == -1)
        profile = CurrentProfile();
    if (vol == -1)
        vol = volume;
    int32_t value;
    {
        dsp_config_RA dsp;
        value = dsp->GetIntParam(name, def, profile, vol > kTopStep ? kTopStep : vol);
    }
    diag("param: val=%d name=%s def=%d mode=%d vol=%d", int(value), name, int(def), int(profile), int(vol));
    return value;
}

int32_t TovIncaDspMgr::LoadEqualizer(int32_t index, int32_t profile) {
    if (profile == -1)
        profile = CurrentProfile();
    int16_t fir[IncaEqualizer::COEFFICIENTS] = {}, iir[IncaEqualizer::COEFFICIENTS] = {};
    fir[0] = iir[0] = 0x4000;
    fir[IncaEqualizer::COEFFICIENTS - 1] = iir[IncaEqualizer::COEFFICIENTS - 1] = 0x0100;
    {
        dsp_config_RA dsp;
        dsp->GetEqualizer(index, profile, fir, iir, IncaEqualizer::COEFFICIENTS);
    }
    return GetEqualizer(index)->SetCoefficients(fir, iir) < 0 ? -1 : 0;
}

void TovIncaDspMgr::SetDefaultParam(const char* name, int32_t profile, const char* text) {
    const QD::String key = key_of(name, profile);
    dsp_config_WA dsp;
    if (dsp->GetValue(key.c_str()).empty())
        dsp->SetString(key.c_str(), text);
}

void TovIncaDspMgr::SetParam(const char* name, int32_t profile, const char* text) {
    const QD::String key = key_of(name, profile);
    dsp_config_WA dsp;
    dsp->SetString(key.c_str(), text);
}

void TovIncaDspMgr::InstallDefaultParams() {
    for (const DefaultText& d : kDefaults)
        SetDefaultParam(d.name, d.profile, d.text);
}

// ---------------------------------------------------------------- routing

int32_t TovIncaDspMgr::ActivateBlocks(bool on) {
    if (on) {
        m_usum.Activate();
        m_aec.Activate();
        m_afe.Activate();
        m_agc.Activate();
        m_equ[0]->Activate();
        return m_equ[1]->Activate();
    }
    m_usum.Deactivate();
    m_aec.Deactivate();
    m_afe.Deactivate();
    m_agc.Deactivate();
    m_equ[0]->Deactivate();
    return m_equ[1]->Deactivate();
}

void TovIncaDspMgr::Connect(int32_t new_codec) {
    const int32_t previous = codec;
    if (new_codec == previous) {
        info("Connect: new_codec=%d  old_codec=%d - ignored", int(new_codec), int(previous));
        return;
    }
    if (new_codec != HANDSET && new_codec != SPEAKER && new_codec != RINGER) {
        // The phone has no headset path; anything else is no codec.
        warning("Connect: codec %d not supported", int(new_codec));
        return;
    }
    codec = new_codec;
    diag("Connect: mic_on=%d  new_codec=%d  old_codec=%d", get_mic_on(new_codec) ? 1 : 0, int(new_codec),
         int(previous));
    m_agc.Deactivate();
    m_afe.Deactivate();
    m_aec.Deactivate();
    m_hec.Deactivate();
    m_equ[1]->Deactivate();
    m_equ[0]->Deactivate();
    if (new_codec == HANDSET)
        ProgramHandset(previous);
    else if (new_codec == SPEAKER)
        ProgramSpeaker(previous);
    else
        ProgramRinger(previous);
    diag("Connect: done");
}

void TovIncaDspMgr::RoutingStep(int32_t previous) {
    if (previous != NONE)
        return;
    for (int ch = 0; ch < 2; ++ch)
        ConnectInputToEncoder(ch, true);
    for (int ch = 0; ch < 2; ++ch)
        ConnectDecoderToPeerEncoder(ch, true);
    for (int ch = 0; ch < 2; ++ch)
        ConnectDecoderToSum(ch, true);
}

void TovIncaDspMgr::SetCoderGains(float dsp2pcm_default) {
    const float gain = GetFloatParam("coder_ifg_dsp2pcm", dsp2pcm_default);
    m_coder[0]->SetIFG(gain, false);
    m_coder[1]->SetIFG(gain, false);
}

void TovIncaDspMgr::ProgramHandset(int32_t previous) {
    m_afe.SelectPresetA();
    const uint16_t agc[10] = {0x7FFF, static_cast<uint16_t>(GetIntParam("agc_com", 8)), 136, 64, 16, 255, 1, 31, 65,
                              128};
    m_agc.SetParameters(agc);
    m_agc.ConnectInputPin(1, 1);
    m_hec.ConnectInputPin(1, get_mic_on(codec) ? 16 : 0);
    m_equ[0]->ConnectInputPin(12);
    LoadEqualizer(0);
    SetCoderGains(0.0f);
    RoutingStep(previous);
    m_usum.ConnectInputPin(3, 12);
    m_usum.SetAttenuation(1, GetFloatParam("usum_att1", 0.0f));
    m_usum.SetAttenuation(2, GetFloatParam("usum_att2", 0.0f));
    m_usum.SetAttenuation(3, GetFloatParam("usum_att3", 20.0f));
    m_equ[1]->ConnectInputPin(13);
    m_afe.ConnectInputPin(1, 11);
    m_afe.SetOutC(GetFloatParam("afe_hoc1", 2.5f));
    m_afe.SetMicGain(GetFloatParam("afe_mic", 18.0f));
    m_afe.SetIFG1(GetFloatParam("afe_ifg1", 0.0f));
    m_afe.SetIFG2(GetFloatParam("afe_ifg2", 6.0f));
    m_afe.SetFlag(false);
    m_afe.SetOutD(-30.0f);
    m_hec.SetActiveOption(false);
    m_hec.ConnectInputPin(3, 19);
    m_usum.Activate();
    m_equ[1]->Activate();
    m_equ[0]->Activate();
    m_agc.Activate();
    m_hec.Activate();
    m_afe.Activate();
}

void TovIncaDspMgr::ProgramSpeaker(int32_t previous) {
    m_afe.SelectPresetC();
    m_hec.DisconnectInputs();
    m_aec.ConnectInputPin(1, get_mic_on(codec) ? 1 : 0);
    m_equ[0]->ConnectInputPin(12);
    LoadEqualizer(0);
    SetCoderGains(12.0f);
    RoutingStep(previous);
    m_usum.ConnectInputPin(3, 0);
    m_usum.SetAttenuation(1, GetFloatParam("usum_att1", 2.0f));
    m_usum.SetAttenuation(2, GetFloatParam("usum_att2", 2.0f));
    const uint16_t agc[10] = {0x7FFF, static_cast<uint16_t>(GetIntParam("agc_com", 45)), 136, 16, 255, 136, 1, 127,
                              127, 128};
    m_agc.SetParameters(agc);
    m_agc.ConnectInputPin(1, 13);
    m_equ[1]->ConnectInputPin(16);
    m_afe.ConnectInputPin(1, 11);
    m_afe.SetOutD(GetFloatParam("afe_lsc", 11.5f));
    m_afe.SetOutB(-30.0f);
    m_afe.SetOutC(-30.0f);
    m_afe.SetOutA(-30.0f);
    m_afe.SetMicGain(GetFloatParam("afe_mic", 24.0f));
    m_afe.SetIFG1(GetFloatParam("afe_ifg1", 0.0f));
    m_afe.SetIFG2(GetFloatParam("afe_ifg2", 1.0f));
    m_afe.SetFlag(true);
    m_aec.ConnectInputPin(3, 19);
    m_aec.SetField19(0);
    m_aec.SelectFlag18(false);
    m_aec.SelectFlag17(false);
    m_aec.SetFlag22(true);
    m_aec.SetFlag21(true);
    m_aec.SetFlag27(true);
    m_aec.SetFlag25(true);
    m_aec.SetFlag26(true);
    m_aec.WriteRecordD6(16, 3670, 7);
    m_aec.WriteRecordD5(16384);
    m_aec.WriteRecordD4(24577, 10362);
    m_usum.Activate();
    m_equ[1]->Activate();
    m_equ[0]->Activate();
    m_agc.Activate();
    m_aec.Activate();
    m_afe.Activate();
}

void TovIncaDspMgr::ProgramRinger(int32_t previous) {
    m_afe.SelectPresetC();
    m_hec.DisconnectInputs();
    m_aec.ClearInputs();
    m_agc.DisconnectInputs();
    SetCoderGains(0.0f);
    RoutingStep(previous);
    m_usum.ConnectInputPin(3, 0);
    m_usum.SetAttenuation(1, GetFloatParam("usum_att1", 0.0f));
    m_usum.SetAttenuation(2, GetFloatParam("usum_att2", 0.0f));
    m_afe.ConnectInputPin(1, 13);
    m_afe.SetOutD(GetFloatParam("afe_lsc", 11.5f));
    m_afe.SetIFG2(GetFloatParam("afe_ifg2", 1.0f));
    m_afe.SetFlag(true);
    m_usum.Activate();
    m_afe.Activate();
}

int32_t TovIncaDspMgr::SetVolume(int32_t step) {
    volume = step;
    const int32_t current = codec;
    diag("SetVolume: codec=%d  volume=%d", int(current), int(step));
    if (current == HANDSET || current == SPEAKER || current == RINGER) {
        if (step == 0) {
            m_usum.Deactivate();
        } else if (current == HANDSET) {
            m_usum.SetAttenuation(1, GetFloatParam("usum_att1", 0.0f));
            m_usum.SetAttenuation(2, GetFloatParam("usum_att2", 0.0f));
            m_usum.Activate();
        } else if (current == SPEAKER) {
            m_aec.SetGains(GetFloatParam("skp_gae", 2.26f), GetFloatParam("skp_gle", -9.79f),
                           GetFloatParam("skp_att", 0.0f), GetFloatParam("skp_lgar", 0.0f),
                           GetFloatParam("skp_lgax", 0.0f));
            m_aec.SetAdaptation(GetFloatParam("skp_cluef", 9.0f), GetFloatParam("skp_maxerle", 0.0f),
                                GetFloatParam("skp_adaptdiff", 0.0f), GetFloatParam("skp_adaptlevel", 0.0f), 32767);
            m_usum.Activate();
        } else {
            const float att = static_cast<float>(20 - step);
            m_usum.SetAttenuation(1, att);
            m_usum.SetAttenuation(2, att);
            m_usum.Activate();
        }
    }
    diag("SetVolume: done");
    return 0;
}

bool TovIncaDspMgr::get_mic_on(int32_t of_codec) {
    if (of_codec == NONE)
        of_codec = codec;
    if (of_codec == SPEAKER || of_codec < 0 || of_codec > 3)
        return false;
    return mic_on[of_codec];
}

void TovIncaDspMgr::set_mic_on(bool on, int32_t of_codec) {
    if (of_codec == NONE) {
        of_codec = codec;
        for (std::atomic<bool>& m : mic_on)
            m = on;
    } else if (of_codec >= 0 && of_codec < 4) {
        mic_on[of_codec] = on;
    } else {
        return;
    }
    const int32_t current = codec;
    diag("set_mic_on: mic_on=%d  codec=%d  cur_codec=%d", get_mic_on(of_codec) ? 1 : 0, int(of_codec), int(current));
    if (of_codec != current)
        return;
    if (current == HANDSET)
        m_hec.ConnectInputPin(1, get_mic_on(current) ? 16 : 0);
    else if (current == SPEAKER || current == RINGER)
        m_aec.ConnectInputPin(1, get_mic_on(current) ? 1 : 0);
}

bool TovIncaDspMgr::ConnectInputToEncoder(int32_t channel, bool on) {
    if (channel != 0 && channel != 1)
        return on;
    // What coder input 1 carries on the current path: the analog input on the
    // handset or speaker path while routed, nothing on the ringer path; no path
    // leaves the DSP alone.
    const int32_t current = codec;
    int32_t input = -1;
    if (current == HANDSET || current == SPEAKER)
        input = on ? 18 : 0;
    else if (current == RINGER)
        input = 0;
    // An unchanged request costs nothing. The start routes on the ringer path,
    // which stores the flag with the input open: the first request on the
    // handset or speaker path must still connect it.
    const bool voice_path = current == HANDSET || current == SPEAKER;
    if (routing[channel] == on && (!voice_path || encoder_input_[channel] == input))
        return on;
    sleep_ms(1);
    if (input >= 0) {
        m_coder[channel]->ConnectInputPin(1, input);
        encoder_input_[channel] = input;
    }
    routing[channel] = on;
    return on;
}

bool TovIncaDspMgr::ConnectDecoderToSum(int32_t channel, bool on) {
    if ((channel != 0 && channel != 1) || routing[2 + channel] == on)
        return on;
    sleep_ms(1);
    m_usum.ConnectInputPin(channel + 1, on ? 28 + 2 * channel : 0);
    routing[2 + channel] = on;
    return on;
}

bool TovIncaDspMgr::ConnectDecoderToPeerEncoder(int32_t channel, bool on) {
    if ((channel != 0 && channel != 1) || routing[4 + channel] == on)
        return on;
    sleep_ms(1);
    m_coder[1 - channel]->ConnectInputPin(2, on ? 28 + 2 * channel : 0);
    routing[4 + channel] = on;
    return on;
}

bool TovIncaDspMgr::IsConnected(int32_t index) { return index >= 0 && index < 6 && routing[index]; }
