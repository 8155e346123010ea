// Registration between call control and the phone object: the results of the
// REGISTERs reach the session controller (SIP up or down, calls dropped), the
// phone (system events, the network state), the time service and the PBX
// subscription; the phone's start-up starts the registration timers.
#pragma once

class QDSessionManager;

// Installs the phone's registration hooks in the manager, the start of its
// registration timers for the start-up (QD7phone::SetRegistrationStarter) and the
// release of every call when the network goes (QD7phone::SetCallDropper).
void InstallRegistrationGlue(QDSessionManager* manager);
// Takes them back (after the manager's shut-down).
void RemoveRegistrationGlue(QDSessionManager* manager);
