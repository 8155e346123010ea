// What an owner of a jitter buffer engine inherits for the callbacks it does not
// provide, and the engine's trace group. Kept apart from the engine so that a
// test may put a scripted engine of its own behind the cJB_ functions.
#include "rtp/jitter_buffer_instance.h"

#include "esl/esl_debug_group.h"
#include "esl/esl_singleton.h"

namespace {

class JbufDebugGroup : public ESL_Debug_Group {
public:
    JbufDebugGroup() : ESL_Debug_Group("jbuf", true, 1, 35) {}
};

void not_implemented(const char* what) {
    ESL_Debug_Group* g = cjb::TraceGroup();
    if (g->is_enabled(1))
        g->print(1, "Function: %s - is not implemented", what);
}

} // namespace

ESL_Debug_Group* cjb::TraceGroup() { return ESL_Singleton<JbufDebugGroup>::instance(); }

void cJB_CallBack::FreePacket(void*, int32_t) { not_implemented("FreePacket (RTP form)"); }
int32_t cJB_CallBack::GetSamplesNumber(void*, int32_t) {
    not_implemented("GetSamplesNumber (RTP form)");
    return 0;
}
uint8_t cJB_CallBack::ExtractPacket(void*, int32_t, void**, int32_t*, void**, int32_t*, int32_t) {
    not_implemented("ExtractPacket (RTP form)");
    return 0;
}
int32_t cJB_CallBack::SplitPacket(void*, int32_t) {
    not_implemented("SplitPacket (RTP form)");
    return -1;
}
void cJB_CallBack::FreePacket(cJB_Handle) { not_implemented("FreePacket (Index form)"); }
uint8_t cJB_CallBack::ExtractPacket(cJB_Handle, cJB_Handle*, cJB_Handle*, int32_t) {
    not_implemented("ExtractPacket (Index form)");
    return 0;
}
int32_t cJB_CallBack::SplitPacket(cJB_Handle) {
    not_implemented("SplitPacket (Index form)");
    return -1;
}
