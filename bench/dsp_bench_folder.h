// The working folder of a benchmark on the simulated DSP: a temporary folder that
// holds the DSP's firmware image, with the library started, for the lifetime of
// the object; afterwards the library is stopped and the folder removed.
#pragma once

#include "dsp/dsp_image.h"
#include "esl/esl_object_manager.h"

#include <cstdlib>
#include <unistd.h>

class DspBenchFolder {
public:
    DspBenchFolder() {
        if (!::mkdtemp(dir_) || !::getcwd(cwd_, sizeof cwd_) || ::chdir(dir_) != 0)
            return;
        ready_ = true;
        ESL_Object_Manager::initialize();
        qd::dsp::write_image_file("inca_dsp.bin", qd::dsp::default_image());
    }
    ~DspBenchFolder() {
        if (!ready_)
            return;
        ESL_Object_Manager::finalize();
        ::unlink("inca_dsp.bin");
        if (::chdir(cwd_) == 0)
            ::rmdir(dir_);
    }
    DspBenchFolder(const DspBenchFolder&) = delete;
    DspBenchFolder& operator=(const DspBenchFolder&) = delete;

    // False when no folder could be made (the benchmark skips).
    bool ready() const { return ready_; }

private:
    char dir_[32] = "/tmp/qd-bench-dspXXXXXX";
    char cwd_[4096] = {};
    bool ready_ = false;
};
