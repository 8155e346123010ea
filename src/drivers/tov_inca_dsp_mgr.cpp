#include "tov_inca_dsp_mgr.h"

#include "config/config_guards.h"
#include "core/shell.h"
#include "core/terminal.h"
#include "esl/esl_singleton.h"

#include <cstdlib>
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

} // namespace

// The DSP manager's debug commands.
const Shell_Cmnd dsp_cmd_table[] = {
    {"dsp_set_param", cmd_set_param, "Set dsp parameter. dsp_set_param <name> <mode> <values>", nullptr},
    {"dsp_get_param", cmd_get_param, "Get dsp parameter. dsp_get_param <name> <mode> [<volume>]", nullptr},
    {nullptr, nullptr, nullptr, nullptr},
};

static Shell_Cmnd_Registrar dsp_cmd_registrar(dsp_cmd_table);

IncaMgrLog::IncaMgrLog() : ESL_Debug_Group("inca_mgr", true, 2, DEFAULT_FORMAT) {}

ESL_Debug_Group* IncaMgrLog::instance() { return ESL_Singleton<IncaMgrLog>::instance(); }

TovIncaDspMgr* TovIncaDspMgr::instance() { return ESL_Singleton<TovIncaDspMgr>::instance(); }

TovIncaDspMgr::TovIncaDspMgr() : QD::KLog(IncaMgrLog::instance()), volume(10), codec(NONE) {}

TovIncaDspMgr::~TovIncaDspMgr() = default;

int32_t TovIncaDspMgr::Initialize() {
    diag("Initialize: start");
    codec = NONE;
    volume = 10;
    IncaDspMgr::Initialize();
    InstallDefaultParams();
    diag("Initialize: done");
    return 0;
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
        value = static_cast<float>(dsp->GetFloatParam(name, def, profile, vol));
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
        value = dsp->GetIntParam(name, def, profile, vol);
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
