// Writes the simulated DSP's firmware image (platform/dsp/dsp_image.h) to the file
// named on the command line; the build runs it to make "inca_dsp.bin".
#include "dsp/dsp_image.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gen_dsp_image FILE\n");
        return 2;
    }
    if (!qd::dsp::write_image_file(argv[1], qd::dsp::default_image())) {
        std::fprintf(stderr, "gen_dsp_image: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    return 0;
}
