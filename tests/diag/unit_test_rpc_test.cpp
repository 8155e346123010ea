// test-labels: unit
// The unit-test link's declarations: the procedure descriptors with their sizes,
// ids and time-outs, their handlers' parameter lists, the records the client sends,
// and the log category UTMLog on the debug group "UTM".
#include "diag/unit_test_rpc.h"

#include "core/dg_command.h"
#include "diag/srpc/srpc.h"
#include "esl/esl_singleton.h"
#include "support/traced_sim_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

using namespace RQ_Srpc;

namespace {

TEST(UnitTestRpc, DescriptorTable) {
    struct {
        const SrpcDesc& d;
        const char* name;
        uint16_t id, arg, result;
        uint32_t timeout;
    } rows[] = {
        {D_SrpcTest, "SrpcTest", 0, 0, 2, 10000},     {D_SrpcTestp, "SrpcTestp", 0xFFFD, 1, 2, 10000},
        {D_Uqconnect, "Uqconnect", 1, 8, 0, 0},       {D_Ucmd, "Ucmd", 3, 257, 2, 5000},
        {D_Ucmdr, "Ucmdr", 4, 257, 0, 0},             {D_Ulctrl, "Ulctrl", 5, 514, 0, 0},
        {D_Uqapp, "Uqapp", 5, 264, 0, 0},             {D_Uqconn, "Uqconn", 6, 0, 0, 0},
        {D_Uqinst, "Uqinst", 7, 2, 0, 0},             {D_Scmd, "Scmd", 8, 257, 1025, 5000},
    };
    for (const auto& r : rows) {
        EXPECT_STREQ(r.name, r.d.name);
        EXPECT_EQ(r.id, r.d.id) << r.name;
        EXPECT_EQ(r.arg, r.d.argSize) << r.name;
        EXPECT_EQ(r.result, r.d.resultSize) << r.name;
        EXPECT_EQ(r.timeout, r.d.timeout) << r.name;
        EXPECT_EQ(nullptr, r.d.handler) << r.name;
        std::unique_ptr<SrpcDesc> clone(r.d.Clone());
        EXPECT_EQ(typeid(r.d), typeid(*clone)) << r.name;
        EXPECT_EQ(nullptr, clone->handler) << r.name;
        EXPECT_STREQ(r.name, clone->name);
    }
}

// What the handlers saw.
struct Seen {
    int calls = 0;
    SrpcConn* conn = nullptr;
    const void* arg = nullptr;
    const void* result = nullptr;
} seen;

SrpcConn* const kConn = reinterpret_cast<SrpcConn*>(0x1000);

TEST(UnitTestRpc, InvokeUsesTheParameterListOfTheSizes) {
    alignas(8) unsigned char arg[1280];
    alignas(8) unsigned char result[1280];
    // Argument and result.
    D_Ucmd_ ucmd([](SrpcConn* c, UTCommandArg* a, UTCommandResult* r) {
        seen = {seen.calls + 1, c, a, r};
        r->value = 0x0102;
        return std::strcmp(a->line, "help") == 0 ? 0 : 3;
    });
    std::strcpy(reinterpret_cast<char*>(arg), "help");
    EXPECT_EQ(0, ucmd.Invoke(kConn, arg, result));
    EXPECT_EQ(kConn, seen.conn);
    EXPECT_EQ(arg, seen.arg);
    EXPECT_EQ(result, seen.result);
    EXPECT_EQ(0x02, result[0]);
    EXPECT_EQ(0x01, result[1]);
    // Argument only.
    D_Uqinst_ uqinst([](SrpcConn* c, UTInstanceArg* a) {
        seen = {seen.calls + 1, c, a, nullptr};
        return static_cast<int>(uint16_t(a->instance));
    });
    arg[0] = 7;
    arg[1] = 1;
    EXPECT_EQ(0x107, uqinst.Invoke(kConn, arg, result));
    EXPECT_EQ(arg, seen.arg);
    // Neither.
    D_Uqconn_ uqconn([](SrpcConn* c) {
        seen = {seen.calls + 1, c, nullptr, nullptr};
        return 2;
    });
    EXPECT_EQ(2, uqconn.Invoke(kConn, arg, result));
    EXPECT_EQ(nullptr, seen.arg);
    // Result only (the built-in test).
    D_SrpcTest_ test(SrpcTestHandler);
    result[0] = result[1] = 0xFF;
    EXPECT_EQ(0, test.Invoke(kConn, nullptr, result));
    EXPECT_EQ(0, result[0] | result[1]);
    EXPECT_EQ(3, seen.calls);
    // SetHandler on a clone, as registration does.
    std::unique_ptr<SrpcDesc> clone(D_Uqinst.Clone());
    static_cast<D_Uqinst_*>(clone.get())->SetHandler([](SrpcConn*, UTInstanceArg*) { return 9; });
    EXPECT_EQ(9, clone->Invoke(kConn, arg, result));
}

TEST(UnitTestRpc, RecordsStartAsZeros) {
    auto zero = [](const void* p, size_t n) {
        const unsigned char* b = static_cast<const unsigned char*>(p);
        for (size_t i = 0; i < n; ++i)
            if (b[i] != 0)
                return false;
        return true;
    };
    // Built over dirty storage, so only the construction zeroes them (padding too).
    alignas(8) unsigned char storage[1100];
    std::memset(storage, 0xA5, sizeof storage);
    EXPECT_TRUE(zero(new (storage) UTLogRecord, sizeof(UTLogRecord)));
    std::memset(storage, 0xA5, sizeof storage);
    EXPECT_TRUE(zero(new (storage) UTRegisterRecord, sizeof(UTRegisterRecord)));
    std::memset(storage, 0xA5, sizeof storage);
    EXPECT_TRUE(zero(new (storage) UTQueryAnswerRecord, sizeof(UTQueryAnswerRecord)));
    std::memset(storage, 0xA5, sizeof storage);
    EXPECT_TRUE(zero(new (storage) UTLogControlArg, sizeof(UTLogControlArg)));

    UTLogRecord log;
    log.channel = 56;
    std::strcpy(log.text, "ok");
    const unsigned char* p = reinterpret_cast<const unsigned char*>(&log);
    EXPECT_EQ(56, p[4]);
    EXPECT_EQ(0, p[5]);
    EXPECT_EQ('o', p[12]);
    // The whole record encodes to a literal block and a zero block.
    unsigned char enc[kMaxPayload];
    int n = ZeroPack(&log, sizeof log, enc, kMaxPayload);
    EXPECT_GT(n, 0);
    EXPECT_LT(n, 32);
}

TEST(UnitTestRpc, SharedIdsNeedTheirOwnEndpoints) {
    Srpc tcp(0, 0, 0, 0x7F000001, 3);
    Srpc udp(0, Srpc::kUdp, 0, 0x7F000001, 3);
    Register(D_Ulctrl, tcp, [](SrpcConn*, UTLogControlArg*) { return 0; });
    Register(D_Uqapp, udp, [](SrpcConn*, UTQueryArg*) { return 0; });
    std::string text;
    try {
        Register(D_Uqapp, tcp, [](SrpcConn*, UTQueryArg*) { return 0; });
    } catch (const Exception& e) {
        text = e.Text();
    }
    EXPECT_EQ("Srpc server registration error: registering Uqapp(#5) when it is already registered Ulctrl(#5)\n", text);
    EXPECT_EQ(6u, tcp.TableSize());
}

class UTMLogTest : public qdtest::TracedSimRootTest {};

TEST_F(UTMLogTest, WritesUpToInfoUnlessTheGroupIsRaised) {
    UTMLog* log = ESL_Singleton<UTMLog>::instance();
    log->error("e-line");
    log->warning("w-line");
    log->info("i-line");
    log->diag("d-line");
    log->debug("g-line");
    std::string out = trace_text();
    for (const char* want : {"[UTM] [ERR] e-line", "[UTM] [WARN] w-line", "[UTM] [INFO] i-line"})
        EXPECT_NE(std::string::npos, out.find(want)) << want << "\n" << out;
    EXPECT_EQ(std::string::npos, out.find("d-line"));
    ASSERT_TRUE(dg_enable_group("UTM", 3));
    log->diag("d-again");
    log->debug("g-again");
    out = trace_text();
    EXPECT_NE(std::string::npos, out.find("[UTM] [DIAG] d-again")) << out;
    EXPECT_EQ(std::string::npos, out.find("g-again"));
}

} // namespace
