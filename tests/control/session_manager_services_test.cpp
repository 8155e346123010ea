// test-labels: unit
// Session manager services: the call-object table's reference bookkeeping and the
// invalidation of queued events, adds and deletes from several threads, the call
// log by kind with the address book's names, message waiting, the talk-time
// counter, the header readers over messages as SIPp sends them, and the PBX's
// paging groups.
#include "control/session_manager_fixture.h"
#include "core/program_options.h"
#include "core/qd_telephony_event.h"
#include "core/ui_event_sink.h"
#include "core/ut_log.h"
#include "net/time_service.h"
#include "support/service_time.h"
#include "sipstack/sip_message.h"
#include "support/udp_listener.h"

#include <atomic>
#include <future>
#include <thread>

namespace {

// Telephony events the screen would get.
class RecordingUI : public QD::UIEventSink {
public:
    void PostUIEvent(QDEvent* event, bool) override {
        if (auto* tel = dynamic_cast<TelephonyEvent*>(event)) {
            std::lock_guard<std::mutex> guard(lock);
            types.push_back(tel->GetType());
        }
        event->release();
    }
    std::vector<int> seen() {
        std::lock_guard<std::mutex> guard(lock);
        return types;
    }
    std::mutex lock;
    std::vector<int> types;
};

// The unit-test link, connected.
class RecordingUtLink : public QD::UnitTestLogSink {
public:
    bool IsConnected() override { return true; }
    void Send(unsigned channel, const char* text) override {
        lines.push_back(std::to_string(channel) + " " + text);
    }
    std::vector<std::string> lines;
};

// An INVITE as SIPp's uac scenario sends it, with the PBX's headers added.
const char* const kInvite =
    "INVITE sip:1001@127.0.0.1:5062 SIP/2.0\n"
    "Via: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bK-4242-1-0\n"
    "From: sipp <sip:sipp@127.0.0.1:5070>;tag=4242SIPpTag001\n"
    "To: 1001 <sip:1001@127.0.0.1:5062>\n"
    "Call-ID: 1-4242@127.0.0.1\n"
    "CSeq: 1 INVITE\n"
    "Contact: sip:sipp@127.0.0.1:5070\n"
    "Max-Forwards: 70\n"
    "Subject: Performance Test\n"
    "%s"
    "Content-Length: 0\n"
    "\n";

class SessionManagerServicesTest : public controltest::SessionManagerFixture {
protected:
    void SetUp() override {
        SessionManagerFixture::SetUp();
        home_address_overrides().ip_address = "127.0.0.1";
        {
            sip_config_WA sip;
            sip->phone_sip_port = qdtest::free_loopback_udp_port();
        }
        previous_ui_ = QD::SetUIEventSink(&ui_);
    }
    void TearDown() override {
        owned_.reset();
        QD::SetUIEventSink(previous_ui_);
        QD::SetUnitTestLogSink(nullptr);
        for (SipMessage* msg : messages_)
            sip_freeSipMessage(msg);
        qdtest::set_service_offset_us(0);
        home_address_overrides().ip_address = "";
        SessionManagerFixture::TearDown();
    }

    // The INVITE with the extra header lines (each ending in "\n").
    SipMessage* invite(const std::string& headers) {
        char text[4096];
        std::snprintf(text, sizeof text, kInvite, headers.c_str());
        std::string wire;
        for (const char* c = text; *c; ++c) {
            if (*c == '\n')
                wire += '\r';
            wire += *c;
        }
        SipMessage* msg = nullptr;
        SipError err = SDF_ERR_NONE;
        EXPECT_EQ(SIP_DECODE_OK, sip_decodeMessage(wire.data(), wire.size(), &msg, nullptr, &err)) << err;
        if (msg)
            messages_.push_back(msg);
        return msg;
    }

    static SdfNameInfo* party(const char* display, const char* address) {
        SdfNameInfo* info = nullptr;
        EXPECT_TRUE(sdf_ivk_uaInitNameInfo(&info, nullptr));
        EXPECT_TRUE(sdf_ivk_uaSetNameInfo(info, display, address, 0, "sip", nullptr));
        return info;
    }

    static std::list<number_entry> received() {
        recved_numbers_RA list;
        return list->GetList();
    }
    static std::list<number_entry> dialed() {
        dialed_numbers_RA list;
        return list->GetList();
    }

    RecordingUI ui_;
    QD::UIEventSink* previous_ui_ = nullptr;
    std::vector<SipMessage*> messages_;
};

TEST_F(SessionManagerServicesTest, TableAddsKeepOneReferenceAndRefusalsKeepNothing)
{
    make();
    EXPECT_FALSE(mgr().AddCallToHash(nullptr));
    ASSERT_TRUE(mgr().Start());
    SdfCallObject* call = make_call("one@phone");
    ASSERT_TRUE(mgr().AddCallToHash(call));
    EXPECT_TRUE(traced("Call added to hash table."));
    EXPECT_TRUE(traced("Hash Table length 1\n"));
    EXPECT_EQ(2, sdf_ivk_uaGetRefCount(call));

    // An equal key is refused; the refused call keeps its own reference only and
    // no key record is left behind (the handle check of the fixture).
    SdfCallObject* twin = make_call("one@phone");
    EXPECT_FALSE(mgr().AddCallToHash(twin));
    EXPECT_TRUE(traced("Failed to add call to hash table. All call objects are in use."));
    EXPECT_EQ(1, sdf_ivk_uaGetRefCount(twin));
    EXPECT_TRUE(mgr().DeleteCallFromHash(call));
    EXPECT_EQ(1, sdf_ivk_uaGetRefCount(call));
    sdf_ivk_uaFreeCallObject(twin);
    sdf_ivk_uaFreeCallObject(call);
}

TEST_F(SessionManagerServicesTest, DeleteInvalidatesTheCallsQueuedEventsInPlace)
{
    make();
    ASSERT_TRUE(mgr().Start());
    SdfCallObject* call = make_call("mine@phone");
    SdfCallObject* other = make_call("other@phone");
    SdfCallObject* stray = make_call("stray@phone"); // never in the table
    ASSERT_TRUE(mgr().AddCallToHash(call));
    hold_dispatcher();
    SipEvent* first = sip_event(QD_Sip_Ringing, call);
    SipEvent* theirs = sip_event(QD_Sip_Ringing, other);
    SipEvent* second = sip_event(QD_Sip_Bye, call);
    SipEvent* lost = sip_event(QD_Sip_Bye, stray);
    mgr().PostEvent(first);
    mgr().PostEvent(theirs);
    mgr().PostEvent(second);
    mgr().PostEvent(lost);
    EXPECT_EQ(4, sdf_ivk_uaGetRefCount(call)); // test, table, the two queued events

    EXPECT_TRUE(mgr().DeleteCallFromHash(call));
    EXPECT_TRUE(first->IsInvalidated());
    EXPECT_TRUE(second->IsInvalidated());
    EXPECT_FALSE(theirs->IsInvalidated());
    EXPECT_EQ(2, traced_count("Call object invalidated. Reference count increased."));
    EXPECT_EQ(5, sdf_ivk_uaGetRefCount(call)); // the table's gone, two invalidations taken
    EXPECT_EQ(4u, mgr().QueuedEvents());

    // Not in the table: its events are invalidated, nothing is dropped.
    EXPECT_FALSE(mgr().DeleteCallFromHash(stray));
    EXPECT_TRUE(traced("Failed to delete call from the hash table."));
    EXPECT_TRUE(lost->IsInvalidated());
    EXPECT_EQ(3, sdf_ivk_uaGetRefCount(stray)); // test, its event, the invalidation
    // Deleted again: the events already invalidated take nothing more.
    EXPECT_FALSE(mgr().DeleteCallFromHash(call));
    EXPECT_EQ(5, sdf_ivk_uaGetRefCount(call));

    mgr().PostEvent(new ButtonEvent(BN_ONE, -1)); // after the last handler ended
    record_.open_gate();
    ASSERT_TRUE(record_.wait_for(7));
    EXPECT_EQ((std::vector<std::string>{"Initialize", "HW BN_HOLD", "INVALIDATED QD_Sip_Ringing",
                                        "SIP QD_Sip_Ringing", "INVALIDATED QD_Sip_Bye", "INVALIDATED QD_Sip_Bye",
                                        "HW BN_ONE"}),
              record_.seen());
    // The handlers gave the reference of each invalidation back, the events their own.
    EXPECT_EQ(1, sdf_ivk_uaGetRefCount(call));
    EXPECT_EQ(1, sdf_ivk_uaGetRefCount(stray));
    EXPECT_EQ(1, sdf_ivk_uaGetRefCount(other));
    EXPECT_FALSE(mgr().DeleteCallFromHash(nullptr));
    sdf_ivk_uaFreeCallObject(call);
    sdf_ivk_uaFreeCallObject(other);
    sdf_ivk_uaFreeCallObject(stray);
}

// Another thread holds the table (the decoder looking a call up): a delete still
// invalidates the call's queued events at once and waits for the table only to
// remove the entry.
TEST_F(SessionManagerServicesTest, InvalidationDoesNotWaitForTheTable)
{
    make();
    ASSERT_TRUE(mgr().Start());
    SdfCallObject* call = make_call("held@phone");
    ASSERT_TRUE(mgr().AddCallToHash(call));
    hold_dispatcher();
    SipEvent* event = sip_event(QD_Sip_Bye, call);
    mgr().PostEvent(event);
    ASSERT_EQ(3, sdf_ivk_uaGetRefCount(call)); // test, table, the queued event

    std::promise<void> locked, release;
    std::thread holder([&] {
        CallObjectTableGuard guard;
        locked.set_value();
        release.get_future().wait();
    });
    locked.get_future().wait();
    std::future<bool> deleted = std::async(std::launch::async, [&] { return mgr().DeleteCallFromHash(call); });
    bool invalidated = false;
    for (int i = 0; i < 500 && !invalidated; ++i) {
        invalidated = sdf_ivk_uaGetRefCount(call) == 4; // the invalidation's reference
        if (!invalidated)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(invalidated);
    EXPECT_EQ(1u, mgr().QueuedEvents()); // the walk has left the queue
    EXPECT_TRUE(event->IsInvalidated());
    EXPECT_EQ(std::future_status::timeout, deleted.wait_for(std::chrono::milliseconds(50)));
    release.set_value();
    holder.join();
    EXPECT_TRUE(deleted.get());
    EXPECT_EQ(3, sdf_ivk_uaGetRefCount(call)); // the table's reference went

    record_.open_gate();
    ASSERT_TRUE(record_.wait_for(3));
    EXPECT_EQ("INVALIDATED QD_Sip_Bye", record_.seen().back());
    mgr().Shutdown();
    EXPECT_EQ(1, sdf_ivk_uaGetRefCount(call));
    sdf_ivk_uaFreeCallObject(call);
}

TEST_F(SessionManagerServicesTest, AddsAndDeletesFromSeveralThreadsWhileEventsArePosted)
{
    make();
    ASSERT_TRUE(mgr().Start());
    std::atomic<int> failures{0};
    auto worker = [&](int id) {
        for (int i = 0; i < 60; ++i) {
            SdfCallObject* call = make_call("t" + std::to_string(id) + "-" + std::to_string(i));
            if (!mgr().AddCallToHash(call))
                ++failures;
            // An event the dispatcher does not route: this thread lets its call go
            // while the event waits or is handled, which the event's own reference
            // survives.
            mgr().PostEvent(sip_event(QD_Sip_ReInvt_Ack, call));
            if (!mgr().DeleteCallFromHash(call))
                ++failures;
            sdf_ivk_uaFreeCallObject(call);
        }
    };
    std::thread a(worker, 1), b(worker, 2), c(worker, 3);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(0, failures.load());
    for (int i = 0; i < 500 && mgr().QueuedEvents() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    mgr().Shutdown(); // the handle check of the fixture finds every call freed
}

TEST_F(SessionManagerServicesTest, CallLogByKind)
{
    make();
    struct Case {
        int kind;
        bool received_list;
        bool missed_event;
    } cases[] = {{0, true, true}, {1, true, false}, {2, false, false}, {3, true, true}, {4, true, false}};
    for (const Case& c : cases) {
        number_entry entry;
        entry.SetNumber(("2000" + std::to_string(c.kind)).c_str());
        entry.name = ("kind " + std::to_string(c.kind)).c_str();
        entry.ctype = c.kind;
        const size_t events = ui_.seen().size();
        const size_t in_received = received().size();
        const size_t in_dialed = dialed().size();
        mgr().AddCallLogEntry(entry);
        EXPECT_EQ(in_received + (c.received_list ? 1 : 0), received().size()) << c.kind;
        EXPECT_EQ(in_dialed + (c.received_list ? 0 : 1), dialed().size()) << c.kind;
        const std::list<number_entry> list = c.received_list ? received() : dialed();
        EXPECT_STREQ(entry.GetNumber().c_str(), list.front().GetNumber().c_str()) << c.kind;
        EXPECT_EQ(c.kind, list.front().ctype);
        EXPECT_EQ(events + (c.missed_event ? 1 : 0), ui_.seen().size()) << c.kind;
        if (c.missed_event) {
            EXPECT_EQ(QD_Tel_CallMissed_Ev_Type, ui_.seen().back());
        }
    }
    number_entry other;
    other.SetNumber("7");
    other.ctype = 7;
    mgr().AddCallLogEntry(other);
    EXPECT_EQ(4u, received().size());
    EXPECT_EQ(1u, dialed().size());

    // The Log operations stamp time and kind; the 33rd entry drops the oldest.
    timeval stamped{};
    for (int i = 0; i < 33; ++i) {
        number_entry entry;
        entry.SetNumber(("300" + std::to_string(i)).c_str());
        mgr().LogDialedCall(entry, &stamped);
        EXPECT_EQ(CALL_LOG_DIALED, entry.ctype);
    }
    const std::list<number_entry> list = dialed();
    ASSERT_EQ(32u, list.size());
    EXPECT_STREQ("30032", list.front().GetNumber().c_str());
    EXPECT_STREQ("3001", list.back().GetNumber().c_str());
    EXPECT_EQ(stamped.tv_sec, list.front().call_time.tv_sec);
    EXPECT_NE(0, stamped.tv_sec);
}

TEST_F(SessionManagerServicesTest, CallLogNamesComeFromTheCallerOrTheAddressBook)
{
    {
        address_book_WA book;
        book->entries[3].name = "Alice Book";
        book->entries[3].SetNumber("alice@pbx");
        book->entries[4].name = "By Name";
        book->entries[4].SetNumber("Bob");
    }
    make();
    struct Case {
        const char* display;
        const char* address;
        const char* number;
        const char* name;
    } cases[] = {
        {nullptr, "alice@pbx", "alice@pbx", "Alice Book"},        // in the book
        {nullptr, "carol%40x@pbx", "carol@x@pbx", "carol@x@pbx"}, // not in the book: the number
        {"\"Carol C\"", "carol@pbx", "carol@pbx", "Carol C"},     // her own display name
        {"Bob", "alice@pbx", "Bob", "By Name"},                   // the name is looked up first
        // A quoted string's escapes stand for the characters they escape, as
        // carried (with its quotes) and as a received party keeps it (without).
        {"\"Carol \\\"C\\\"\"", "carol@pbx", "carol@pbx", "Carol \"C\""},
        {"C:\\\\Carol", "carol@pbx", "carol@pbx", "C:\\Carol"},
    };
    for (const Case& c : cases) {
        SdfNameInfo* from = party(c.display, c.address);
        number_entry entry;
        entry.ctype = CALL_LOG_MISSED;
        mgr().LogCallFromNameInfo(entry, from);
        sdf_ivk_uaFreeNameInfo(from);
        ASSERT_FALSE(received().empty());
        EXPECT_STREQ(c.number, received().front().GetNumber().c_str()) << c.address;
        EXPECT_STREQ(c.name, received().front().name.c_str()) << c.address;
    }
    const size_t before = received().size();
    number_entry ignored;
    mgr().LogCallFromNameInfo(ignored, nullptr);
    EXPECT_EQ(before, received().size());

    // A rejected call from the call object's From party.
    SdfCallObject* call = make_call("rejected@phone");
    SipError err;
    ASSERT_TRUE(sdf_ivk_uaSetNameInfo(call->commonInfo->key->from, nullptr, "alice@pbx", 0, "sip", &err));
    mgr().LogRejectedCall(call);
    EXPECT_EQ(CALL_LOG_REJECTED, received().front().ctype);
    EXPECT_STREQ("Alice Book", received().front().name.c_str());
    EXPECT_EQ(QD_Tel_CallMissed_Ev_Type, ui_.seen().back());
    sdf_ivk_uaFreeCallObject(call);
}

TEST_F(SessionManagerServicesTest, MessageWaitingTellsTheScreenAndTheTestLink)
{
    RecordingUtLink link;
    QD::SetUnitTestLogSink(&link);
    make();
    EXPECT_FALSE(mgr().IsMessageWaiting());
    mgr().SetMessageWaiting(true);
    EXPECT_TRUE(mgr().IsMessageWaiting());
    mgr().SetMessageWaiting(false);
    EXPECT_FALSE(mgr().IsMessageWaiting());
    EXPECT_EQ((std::vector<int>{QD_Tel_Msg_On_Ev_Type, QD_Tel_Msg_Off_Ev_Type}), ui_.seen());
    EXPECT_EQ((std::vector<std::string>{"19 MSG_WAITING:ON", "19 MSG_WAITING:OFF"}), link.lines);
}

TEST_F(SessionManagerServicesTest, TalkTimeCountsOverlappingLinesOnce)
{
    make();
    TalkTimeCalculator& talk = mgr().GetTalkTimeCalculator();
    const int64_t total = g_time_service->talk_time();
    mgr().StartTalkTime();                 // line 1 at t
    qdtest::set_service_offset_us(5000000);    // t + 5
    talk.start_calc();                     // line 2
    qdtest::set_service_offset_us(10000000);   // t + 10
    mgr().StopTalkTime();                  // line 1 leaves
    EXPECT_EQ(total, g_time_service->talk_time());
    qdtest::set_service_offset_us(25000000);   // t + 25
    talk.stop_calc();                      // the last line leaves
    const int64_t added = g_time_service->talk_time() - total;
    EXPECT_GE(added, 25);
    EXPECT_LE(added, 26);
    EXPECT_EQ(0, talk.GetStartTime());

    for (int i = 0; i < 5; ++i)
        talk.start_calc();
    EXPECT_EQ(4, talk.GetActiveLines());
    EXPECT_EQ(1, traced_count("TalkTimeCalculator::start_calc: number of active lines > 4"));
    for (int i = 0; i < 4; ++i)
        talk.stop_calc();
    const int64_t after = g_time_service->talk_time();
    talk.stop_calc(); // below 0: nothing added
    EXPECT_EQ(1, traced_count("TalkTimeCalculator::stop_calc: number of active lines < 0"));
    EXPECT_EQ(0, talk.GetActiveLines());
    EXPECT_EQ(after, g_time_service->talk_time());
}

TEST_F(SessionManagerServicesTest, UnknownHeaderBodies)
{
    SipMessage* msg = invite("X-Other: one\nkorvan-data: kv_call_id=17;answer_call=1\n");
    ASSERT_NE(nullptr, msg);
    QD::String body;
    SipError err = SDF_ERR_NONE;
    EXPECT_EQ(0, getUnknownHeaderBody(msg, "Korvan-Data", &body, nullptr));
    EXPECT_EQ(0, getUnknownHeaderBody(nullptr, "Korvan-Data", &body, &err));
    EXPECT_EQ(SDF_ERR_INVALID_PARAM, err);
    err = SDF_ERR_NONE;
    EXPECT_EQ(0, getUnknownHeaderBody(msg, nullptr, &body, &err));
    EXPECT_EQ(SDF_ERR_INVALID_PARAM, err);
    EXPECT_EQ(1, getUnknownHeaderBody(msg, "KORVAN-DATA", &body, &err));
    EXPECT_EQ(SDF_ERR_NONE, err);
    EXPECT_STREQ("kv_call_id=17;answer_call=1", body.c_str());
    err = SDF_ERR_INVALID_PARAM;
    EXPECT_EQ(0, getUnknownHeaderBody(msg, "X-Missing", &body, &err));
    EXPECT_EQ(SDF_ERR_NONE, err);
}

TEST_F(SessionManagerServicesTest, KorvanDataKeyValues)
{
    make();
    SipMessage* msg = invite("Korvan-Data: kv_call_id=17;answer_call=1\n");
    ASSERT_NE(nullptr, msg);
    struct Case {
        const char* key;
        const char* value;
    } cases[] = {{"kv_call_id", "17"}, {"answer_call", "1"}, {"call_type", ""}, {"call_id", "17"}};
    for (const Case& c : cases)
        EXPECT_STREQ(c.value, getKorvanDataKeyValue(&mgr(), msg, c.key).c_str()) << c.key;
    EXPECT_TRUE(traced("new : answer_call = 1"));

    // Odd bodies give bounded, empty or partial results, never more.
    const std::string long_value(3000, 'v');
    struct Body {
        std::string header;
        const char* key;
        std::string value;
    } bodies[] = {
        {"Korvan-Data: answer_call\n", "answer_call", ""},
        {"Korvan-Data: answer_call=;call_type=2\n", "answer_call", ""},
        {"Korvan-Data: call_type=" + long_value + "\n", "call_type", std::string(1024 - 10, 'v')},
    };
    for (const Body& b : bodies) {
        SipMessage* odd = invite(b.header);
        ASSERT_NE(nullptr, odd) << b.header;
        const std::string got = getKorvanDataKeyValue(&mgr(), odd, b.key).c_str();
        EXPECT_EQ(b.value.size(), got.size()) << b.header.substr(0, 40);
        EXPECT_EQ(b.value, got) << b.header.substr(0, 40);
    }
    SipMessage* plain = invite("");
    EXPECT_STREQ("", getKorvanDataKeyValue(&mgr(), plain, "kv_call_id").c_str());
    EXPECT_TRUE(traced("getKorvanDataKeyValue - no such key"));
    EXPECT_STREQ("", getKorvanDataKeyValue(&mgr(), nullptr, "kv_call_id").c_str());
}

TEST_F(SessionManagerServicesTest, AlertInfoAsksForAutoAnswer)
{
    make();
    struct Case {
        std::string header;
        const char* result;
    } cases[] = {
        {"Alert-Info: <http://127.0.0.1/ring>;info=alert-autoanswer\n", "default"},
        {"Alert-Info: <http://127.0.0.1/ring>;info=alert-internal\n", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SipMessage* msg = invite(c.header);
        ASSERT_NE(nullptr, msg) << c.header;
        EXPECT_STREQ(c.result, getAlertInfoHeader(&mgr(), msg).c_str()) << c.header;
    }
    EXPECT_TRUE(traced("getAlertInfoHeader - no such header"));
    EXPECT_STREQ("", getAlertInfoHeader(&mgr(), nullptr).c_str());
}

TEST_F(SessionManagerServicesTest, PagingGroupExtensionsByExactName)
{
    make();
    mgr().SetPagingGroups({{"Sales", "8101"}, {"sales", "8102"}, {"Support", "8103"}});
    EXPECT_STREQ("8102", mgr().FindPagingGroupExtension("sales").c_str());
    EXPECT_TRUE(traced("Found paging group extension 8102 by name sales"));
    EXPECT_STREQ("", mgr().FindPagingGroupExtension("Sal").c_str());
    EXPECT_TRUE(traced("Paging group not found by name Sal"));
    EXPECT_EQ(3u, mgr().GetPagingGroups().size());

    // Presence starts at 0 and is not valid; RecordCallEnd records nothing.
    EXPECT_EQ(0, mgr().GetPresence().GetState());
    EXPECT_FALSE(mgr().IsPresenceValid());
    EXPECT_EQ(&mgr(), QDSessionManager::Current());
}

} // namespace
