#include "audio/tone_generator.h"

#include "esl/esl_singleton.h"

ToneGenerator* ToneGenerator::instance() { return ESL_Singleton<ToneGenerator>::instance(); }
