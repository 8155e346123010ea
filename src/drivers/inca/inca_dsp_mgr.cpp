#include "inca_dsp_mgr.h"

#include "esl/esl_assert.h"

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

IncaDspMgr::IncaDspMgr() : m_agc(&m_cmd), m_usum(&m_cmd), m_aec(&m_cmd), m_afe(&m_cmd), m_hec(&m_cmd) {
    m_coder[0] = new IncaCoder(&m_cmd, 0);
    m_coder[1] = new IncaCoder(&m_cmd, 1);
    m_equ[0] = new IncaEqualizer(&m_cmd, 0);
    m_equ[1] = new IncaEqualizer(&m_cmd, 1);
}

IncaDspMgr::~IncaDspMgr() {
    for (IncaCoder*& c : m_coder) {
        delete c;
        c = nullptr;
    }
    for (IncaEqualizer*& e : m_equ) {
        delete e;
        e = nullptr;
    }
}

int32_t IncaDspMgr::Initialize() {
    m_cmd.initialize();
    m_usum.Init();
    m_aec.Init();
    m_hec.Init();
    m_afe.Init();
    m_agc.Init();
    m_coder[0]->Init();
    m_coder[1]->Init();
    m_equ[0]->Init();
    m_equ[1]->Init();
    return 0;
}

void IncaDspMgr::Shutdown() {
    m_coder[0]->CloseVoiceDevice();
    m_coder[1]->CloseVoiceDevice();
    m_equ[0]->Shutdown();
    m_equ[1]->Shutdown();
    m_cmd.Shutdown();
}

int32_t IncaDspMgr::ActivateBlocks(bool) { return 0; }

IncaCoder* IncaDspMgr::GetCoder(int32_t ch) {
    ESL_ASSERT(0 <= ch && ch < (int)ARRAY_SIZE(m_coder));
    return m_coder[ch];
}

IncaEqualizer* IncaDspMgr::GetEqualizer(int32_t index) {
    ESL_ASSERT(0 <= index && index < (int)ARRAY_SIZE(m_equ));
    return m_equ[index];
}
