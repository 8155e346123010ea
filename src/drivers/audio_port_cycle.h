// The voice clock's view of the audio port matrix.
//
// The audio device thread (drivers) runs one port cycle per DSP frame and asks
// whether the matrix is idle, but the matrix lives in the audio layer above the
// drivers. The audio manager installs itself here when it is created; the thread
// reaches the matrix only through this interface.
#pragma once

namespace QD {

class AudioPortCycle {
public:
    // One 20 ms frame from every source port to its destination.
    virtual void ProcessPorts() = 0;
    // True when none of the ports that carry a call has a source.
    virtual bool CheckIdle() = 0;

protected:
    ~AudioPortCycle() = default;
};

// Installs the matrix (null removes it) and returns the one before. The object
// must stay alive while installed. Safe from any thread.
AudioPortCycle* SetAudioPortCycle(AudioPortCycle* cycle);
// The installed matrix, or null.
AudioPortCycle* GetAudioPortCycle();

} // namespace QD
