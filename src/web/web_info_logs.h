// The site's RTP log pages: "Info_Logs_RTPcurr" shows the record of each line's
// call in progress, "Info_Logs_RTPhist" the records of the last calls, whose form
// ("Clear") empties that history; "Info_Logs" shows the one of the two shown last.
//
// Both templates repeat the block "RTPinfo" once per record (the record variables
// describe the record of the pass) and run "noRTPinfo" once when there is none.
#pragma once

#include "rtp/rtp_info.h"
#include "web/web_http.h"
#include "web/web_template.h"

#include <vector>

class LogsRTPData : public TemplateData {
public:
    // The records are borrowed; history selects the side menu's page.
    LogsRTPData(const std::vector<RtpInfo>& records, bool history);
    QD::String getValue(const QD::String& name) override;
    bool repeat(const QD::String& name) override;

    // A record's moment: with the clock set, its local time in the 24-character
    // form of ctime with the line end; else how long ago it was ("... ago").
    static QD::String timeText(uint32_t seconds);

private:
    const std::vector<RtpInfo>& records_;
    bool history_;
    size_t cursor_ = 0;
    int32_t passes_ = 0;
    QD::String localAddress_;
};

// Which log page "Info_Logs" shows: 0 the current records, 1 the history.
extern int lastLogsPage;

void pageInfo_Logs(HTTP& request);
void pageInfo_Logs_RTPcurr(HTTP& request);
void pageInfo_Logs_RTPhist(HTTP& request);
void formInfo_Logs_RTPhist(HTTP& request);
