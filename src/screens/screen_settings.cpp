#include "screens/screen_settings.h"

#include "config/config_guards.h"
#include "config/config_manager.h"
#include "esl/esl_singleton.h"

namespace QD {

VolumeWindowSettingsWriter::VolumeWindowSettingsWriter() { ESL_Singleton<QDConfigManager>::instance()->BeginWrite(0); }

VolumeWindowSettingsWriter::~VolumeWindowSettingsWriter() {
    ESL_Singleton<QDConfigManager>::instance()->EndWrite(0);
}

int DisplayEventsMs() {
    general_info_RA general;
    return general->display_events;
}

String PingScreenDefaultAddress() {
    misc_config_RA misc;
    return misc->ping_address;
}

} // namespace QD
