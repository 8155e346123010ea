// Everything the process knows of the voice DSP: the command channel, the two
// coder channels and the signal blocks, brought up in a fixed order once the
// firmware is loaded and handed out to the code above. The phone's DSP manager
// (TovIncaDspMgr) derives from it with the routing and tuning.
#pragma once

#include "drivers/inca/inca_aec.h"
#include "drivers/inca/inca_blocks.h"
#include "drivers/inca/inca_cmd.h"
#include "drivers/inca/inca_coder.h"
#include "drivers/inca/inca_equalizer.h"

#include <cstdint>

class IncaDspMgr {
public:
    IncaDspMgr();
    // Does not close the devices: Shutdown does.
    virtual ~IncaDspMgr();
    IncaDspMgr(const IncaDspMgr&) = delete;
    IncaDspMgr& operator=(const IncaDspMgr&) = delete;

    // Opens the command channel, loads the firmware, then initialises the blocks
    // and the coder channels. 0; throws what IncaCmd::initialize throws (the
    // blocks are then left as they were).
    virtual int32_t Initialize();
    // Closes both voice devices and the command channel.
    virtual void Shutdown();
    // Switches the blocks on or off together; nothing here.
    virtual int32_t ActivateBlocks(bool on);

    // Channel 0 or 1 (anything else is a programming error).
    IncaCoder* GetCoder(int32_t ch);
    IncaEqualizer* GetEqualizer(int32_t index);
    IncaAFE* GetAFE() { return &m_afe; }
    IncaAGC* GetAGC() { return &m_agc; }
    IncaAEC* GetAEC() { return &m_aec; }
    IncaHEC* GetHEC() { return &m_hec; }
    IncaUSummation* GetUSum() { return &m_usum; }
    IncaCmd* GetCmd() { return &m_cmd; }
    // A raw command (test commands).
    int32_t WriteCmd(const void* bytes, int32_t len) { return m_cmd.WriteCmd(bytes, len); }

protected:
    IncaCmd m_cmd;
    IncaCoder* m_coder[2];
    IncaAGC m_agc;
    IncaUSummation m_usum;
    IncaAEC m_aec;
    IncaAFE m_afe;
    IncaHEC m_hec;
    IncaEqualizer* m_equ[2];
};
