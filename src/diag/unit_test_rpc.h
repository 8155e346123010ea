// What the unit-test link shares between its RPC library and the client: the
// records it exchanges with the test manager, the descriptors of the procedures
// the phone serves, and its log category UTMLog (debug group "UTM").
//
// Every integer of a record is little-endian through the field types of
// diag/srpc/srpc_msg.h; records are all zeros on construction.
#pragma once

#include "core/qd_log.h"
#include "diag/srpc/srpc_msg.h"

#include <cstddef>

class ESL_Debug_Group;

namespace RQ_Srpc {

// Call 1 to the manager: one log line on a channel.
struct UTLogRecord {
    U16 reserved0;
    U16 reserved1;
    U16 channel;
    U16 padding0; // explicit, so that the padding travels as zeros too
    U32 reserved2;
    char text[1025] = {}; // at most 1023 characters and the terminator
    char padding1[3] = {};
};

// Call 2 to the manager, right after connecting.
struct UTRegisterRecord {
    U16 deviceType;
    U16 reserved;
    U16 instance;
    U8 one;
    char deviceId[257] = {};
};

// Call 6 to the manager: the answer to a discovery query.
struct UTQueryAnswerRecord {
    U16 deviceType;
    U16 instance;
    U8 one;
    char deviceId[257] = {};
    char serial[13] = {};
    char padding[1] = {};
};

// "Uqconnect": where the manager listens.
struct UTConnectArg {
    U32 address; // host-order number
    U16 port;
    U8 unused[2];
};

// "Uqapp": a discovery query.
struct UTQueryArg {
    U16 answerPort;
    U16 deviceTypeFilter; // 0xFFFF: any
    U16 instanceFilter;   // 0xFFFF: any
    char deviceIdFilter[258] = {}; // "*" first: any
};

// "Uqinst": the new test instance number.
struct UTInstanceArg {
    U16 instance;
};

// "Ucmd", "Ucmdr", "Scmd": one command line.
struct UTCommandArg {
    char line[257] = {};
};

// "Ulctrl": log channel control.
struct UTLogControlArg {
    U8 operation;
    U8 action;
    U16 channels[256];
};

// Results of "Ucmd" (always 0) and "Scmd".
struct UTCommandResult {
    U16 value;
};
struct UTCommandOutput {
    char text[1025] = {};
};

// The layouts the manager expects, byte for byte.
static_assert(sizeof(UTLogRecord) == 1040, "log record");
static_assert(offsetof(UTLogRecord, channel) == 4 && offsetof(UTLogRecord, reserved2) == 8 &&
                  offsetof(UTLogRecord, text) == 12,
              "log record fields");
static_assert(sizeof(UTRegisterRecord) == 264, "registration record");
static_assert(offsetof(UTRegisterRecord, instance) == 4 && offsetof(UTRegisterRecord, one) == 6 &&
                  offsetof(UTRegisterRecord, deviceId) == 7,
              "registration record fields");
static_assert(sizeof(UTQueryAnswerRecord) == 276, "answer record");
static_assert(offsetof(UTQueryAnswerRecord, instance) == 2 && offsetof(UTQueryAnswerRecord, one) == 4 &&
                  offsetof(UTQueryAnswerRecord, deviceId) == 5 && offsetof(UTQueryAnswerRecord, serial) == 262,
              "answer record fields");
static_assert(sizeof(UTConnectArg) == 8 && offsetof(UTConnectArg, port) == 4, "Uqconnect argument");
static_assert(sizeof(UTQueryArg) == 264 && offsetof(UTQueryArg, instanceFilter) == 4 &&
                  offsetof(UTQueryArg, deviceIdFilter) == 6,
              "Uqapp argument");
static_assert(sizeof(UTInstanceArg) == 2, "Uqinst argument");
static_assert(sizeof(UTCommandArg) == 257, "command argument");
static_assert(sizeof(UTLogControlArg) == 514 && offsetof(UTLogControlArg, action) == 1 &&
                  offsetof(UTLogControlArg, channels) == 2,
              "Ulctrl argument");
static_assert(sizeof(UTCommandResult) == 2 && sizeof(UTCommandOutput) == 1025, "results");

// The procedures the phone serves (and "Scmd", declared only).
RQ_SRPC_DESCRIPTOR(D_Uqconnect_, "Uqconnect", 1, UTConnectArg, void, 0);
RQ_SRPC_DESCRIPTOR(D_Ucmd_, "Ucmd", 3, UTCommandArg, UTCommandResult, 5000);
RQ_SRPC_DESCRIPTOR(D_Ucmdr_, "Ucmdr", 4, UTCommandArg, void, 0);
RQ_SRPC_DESCRIPTOR(D_Ulctrl_, "Ulctrl", 5, UTLogControlArg, void, 0);
RQ_SRPC_DESCRIPTOR(D_Uqapp_, "Uqapp", 5, UTQueryArg, void, 0);
RQ_SRPC_DESCRIPTOR(D_Uqconn_, "Uqconn", 6, void, void, 0);
RQ_SRPC_DESCRIPTOR(D_Uqinst_, "Uqinst", 7, UTInstanceArg, void, 0);
RQ_SRPC_DESCRIPTOR(D_Scmd_, "Scmd", 8, UTCommandArg, UTCommandOutput, 5000);

// Their declarations, for the client that registers them.
extern const D_Uqconnect_ D_Uqconnect;
extern const D_Ucmd_ D_Ucmd;
extern const D_Ucmdr_ D_Ucmdr;
extern const D_Ulctrl_ D_Ulctrl;
extern const D_Uqapp_ D_Uqapp;
extern const D_Uqconn_ D_Uqconn;
extern const D_Uqinst_ D_Uqinst;
extern const D_Scmd_ D_Scmd;

} // namespace RQ_Srpc

// The unit-test link's trace group "UTM" (enabled, maximum level 2, format 35);
// use it as ESL_Singleton<UTMDebugGroup>.
class UTMDebugGroup;

// The unit-test link's log: error, warning and info are written, diag and debug
// only when the group "UTM" is set higher. Use it as ESL_Singleton<UTMLog>.
class UTMLog : public QD::KLog {
public:
    UTMLog();
    ~UTMLog() override;
};
