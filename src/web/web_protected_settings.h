// The protected settings section of the site: network, SIP, VLAN and names-and-
// numbers pages with their forms.
//
// The pages follow the user settings' pattern (web_user_settings.h) with the
// section's own memory lastPSettingsPage, which "PSettings" shows again. Forms
// trace "<form>: QUERY=%s" (the SIP password masked), store only when "Save" is
// "Update", refuse a value the phone could not use or keep with a trace and the
// page's message, and send the browser on with redirectNext. The VLAN form
// reprograms the Ethernet switch after every post.
#pragma once

#include "core/qd_string.h"
#include "web/web_http.h"
#include "web/web_template.h"

// The protected page shown last (lastPSettingsPage, web_maint.h): 0 network,
// 2 VLAN, 3 SIP, 4 names and numbers, 5 codecs, 6 maintenance; any other value
// shows the network page.
extern int lastPSettingsPage;

// What the SIP page writes in place of a stored authentication password; a post
// of exactly this text keeps the stored one.
constexpr const char* kPasswordMask = "********";

class NetTemplateData : public TemplateData {
public:
    QD::String getValue(const QD::String& name) override;
    bool repeat(const QD::String&) override { return false; }
};

class SipConfigTemplateData : public TemplateData {
public:
    QD::String getValue(const QD::String& name) override;
    bool repeat(const QD::String&) override { return false; }
};

class VLANTemplateData : public TemplateData {
public:
    QD::String getValue(const QD::String& name) override;
    bool repeat(const QD::String&) override { return false; }
};

class NNTemplateData : public TemplateData {
public:
    QD::String getValue(const QD::String& name) override;
    bool repeat(const QD::String&) override { return false; }
};

void pagePSettings(HTTP& request);
void pagePSettings_Net(HTTP& request);
void pagePSettings_SIP(HTTP& request);
void pagePSettings_VLAN(HTTP& request);
void pagePSettings_Names(HTTP& request);
void formPSettings_Net(HTTP& request);
void formPSettings_SIP(HTTP& request);
void formPSettings_VLAN(HTTP& request);
void formPSettings_Names(HTTP& request);
