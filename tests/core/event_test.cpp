// The event root, the category table, button names and the key, hook and network events.
#include "core/qd_button.h"
#include "core/qd_event.h"
#include "core/qd_hook_state.h"
#include "core/qd_key_event.h"
#include "strings_fixture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>

namespace {

class EventTest : public coretest::StringsTest {
protected:
    void TearDown() override {
        QD::SetHookStateProvider(nullptr);
        StringsTest::TearDown();
    }
};

// An event that counts its destructions.
class CountedEvent : public QDEvent {
public:
    explicit CountedEvent(int* deleted) : QDEvent(QD_UI_Event), deleted_(deleted) {}
    ~CountedEvent() override { ++*deleted_; }

private:
    int* deleted_;
};

class FixedHookState : public QD::HookStateProvider {
public:
    explicit FixedHookState(int state) : state(state) {}
    int currentHookState() override { return state; }
    int state;
};

in_addr address(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a;
}

TEST_F(EventTest, CategoryNames) {
    const struct {
        int code;
        const char* name;
    } cases[] = {
        {0, "QD_Telephony_Event"},
        {1, "QD_Button_Event"},
        {2, "QD_Hook_Event"},
        {3, "QD_UI_Event"},
        {4, "QD_Network_Event"},
        {5, "QD_Sip_Event"},
        {6, "QD_Session_Event"},
        {7, "QD_System_Event"},
        {8, "QD_UsrAcdLogin_Event"},
        {9, "Unknown"},
        {10, "Unknown"},
        {11, "Unknown"},
        {12, "Unknown"},
        {13, "QD_DnResolve_Event"},
        {14, "Unknown"},
        {255, "Unknown"},
        {-1, "Unknown"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.name, EventCategoryName(c.code)) << c.code;
        if (c.code >= 0 && c.code <= 255) {
            struct AnyEvent : QDEvent {
                explicit AnyEvent(unsigned char category) : QDEvent(category) {}
            } event(static_cast<unsigned char>(c.code));
            EXPECT_EQ(c.code, event.GetCategory());
            EXPECT_STREQ(c.name, event.EventCategoryName().c_str()) << c.code;
        }
    }
}

TEST_F(EventTest, ReleaseDeletesOnlyWhenNothingHolds) {
    int deleted = 0;
    CountedEvent* fresh = new CountedEvent(&deleted);
    fresh->release();
    EXPECT_EQ(1, deleted) << "a new event is deleted by its first release";

    deleted = 0;
    CountedEvent* held = new CountedEvent(&deleted);
    held->hold();
    held->hold();
    held->release();
    EXPECT_EQ(0, deleted);
    held->unhold();
    held->release();
    EXPECT_EQ(0, deleted) << "still held once";
    EXPECT_EQ(1, held->GetHoldCount()) << "release leaves the hold count alone";
    held->unhold();
    held->release();
    EXPECT_EQ(1, deleted);
}

TEST_F(EventTest, DefaultDumpIsClassAndCategory) {
    const char bytes[] = "INVITE";
    NetworkEvent network(bytes, sizeof bytes - 1, -1, address("10.0.0.1"), 5060, 5062, 0);
    EXPECT_STREQ("NetworkEvent : QD_Network_Event", network.dump().c_str());

    UsrAcdLoginEvent login(nullptr, 1, 2);
    EXPECT_STREQ("UsrAcdLoginEvent : QD_UsrAcdLogin_Event", login.dump().c_str());
    EXPECT_STREQ("", login.GetText()) << "no text reads as an empty one";
}

TEST_F(EventTest, KeyEventIsAUIEventWithItsTerminalKey) {
    QD::KeyEvent soft_hook(0, BN_SOFT_HOOK);
    EXPECT_EQ(QD_UI_Event, soft_hook.GetCategory());
    EXPECT_EQ(BN_SOFT_HOOK, soft_hook.GetFunction());
    EXPECT_STREQ("KeyEvent: tkey=0", soft_hook.dump().c_str());
    QD::KeyEvent line_key(270, BN_NONE);
    line_key.SetFunction(BN_CALL2);
    line_key.SetTKey(-1);
    EXPECT_EQ(BN_CALL2, line_key.GetFunction());
    EXPECT_STREQ("KeyEvent: tkey=-1", line_key.dump().c_str());
}

TEST_F(EventTest, ButtonEventDumps) {
    const struct {
        QDEvent* event;
        const char* dump;
    } cases[] = {
        {new ButtonEvent(BN_HOLD, -1), "QD_Button_Event(BN_HOLD)"},
        {new ButtonEvent(56, -1), "QD_Button_Event(BN_NONE)"},
        {new ButtonEvent(57, -1), "QD_Button_Event(UNKNOWN)"},
        {new ButtonEvent(-5, -1), "QD_Button_Event(UNKNOWN)"},
        {new ButtonStateEvent(BN_SPEAKER, 1), "ButtonStateEvent(BN_SPEAKER: off)"},
        {new ButtonStateEvent(BN_SPEAKER, 0), "ButtonStateEvent(BN_SPEAKER: on)"},
        {new ButtonStateEvent(BN_HOOK2, -1), "ButtonStateEvent(BN_HOOK2: off)"},
        {new ButtonStateEvent(99, 0), "ButtonStateEvent(UNKNOWN: on)"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.dump, c.event->dump().c_str());
        EXPECT_EQ(QD_Button_Event, c.event->GetCategory());
        c.event->release();
    }
}

TEST_F(EventTest, ButtonEventLine) {
    ButtonEvent press(BN_HOLD, 2);
    EXPECT_EQ(BN_HOLD, press.GetButton());
    EXPECT_EQ(2, press.GetLine());
    press.SetLine(1);
    EXPECT_EQ(1, press.GetLine());
    EXPECT_EQ(1, press.GetValue());

    ButtonStateEvent led(BN_SPEAKER, 1);
    EXPECT_EQ(-1, led.GetValue());
    EXPECT_EQ(1, led.GetState());
}

TEST_F(EventTest, HookStateFromTheProvider) {
    FixedHookState put_down(1);
    FixedHookState lifted(0);
    const struct {
        FixedHookState* provider;
        int type;
        int given;
        int state;
    } cases[] = {
        {&put_down, BN_HOOK, -1, 1},     {&lifted, BN_HOOK, -1, 0},    {nullptr, BN_HOOK, -1, -1},
        {&put_down, BN_SPEAKER, -1, -1}, {&put_down, BN_HOOK2, -1, -1}, {&put_down, BN_HOOK, 0, 0},
        {&lifted, BN_HOOK, 1, 1},       {&lifted, BN_CALL1, 1, 1},
    };
    for (const auto& c : cases) {
        QD::SetHookStateProvider(c.provider);
        HookEvent event(c.type, nullptr, c.given);
        EXPECT_EQ(c.state, event.GetState()) << c.type << " " << c.given;
        EXPECT_EQ(3, event.GetHookId());
        EXPECT_EQ(-1, event.GetLine());
        EXPECT_EQ(QD_Hook_Event, event.GetCategory());
    }
}

TEST_F(EventTest, HookEventWithHookIdOrLine) {
    FixedHookState put_down(1);
    EXPECT_EQ(nullptr, QD::SetHookStateProvider(&put_down));

    HookEvent auto_answer(BN_SPEAKER, nullptr, HookEvent::HookId(2));
    EXPECT_EQ(-1, auto_answer.GetState());
    EXPECT_EQ(2, auto_answer.GetHookId());
    EXPECT_EQ(-1, auto_answer.GetLine());

    HookEvent hook_with_id(BN_HOOK, nullptr, HookEvent::HookId(0));
    EXPECT_EQ(1, hook_with_id.GetState());
    EXPECT_EQ(0, hook_with_id.GetHookId());

    HookEvent ringing(BN_CALL2, nullptr, HookEvent::Line(2));
    EXPECT_EQ(-1, ringing.GetState());
    EXPECT_EQ(3, ringing.GetHookId());
    EXPECT_EQ(2, ringing.GetLine());

    put_down.state = 0; // lifted
    HookEvent hook_with_line(BN_HOOK, "42", HookEvent::Line(1));
    EXPECT_EQ(0, hook_with_line.GetState());
    EXPECT_EQ(1, hook_with_line.GetLine());
    hook_with_line.SetLine(2);
    EXPECT_EQ(2, hook_with_line.GetLine());

    EXPECT_EQ(&put_down, QD::SetHookStateProvider(nullptr));
}

TEST_F(EventTest, HookEventDumps) {
    FixedHookState put_down(1);
    QD::SetHookStateProvider(&put_down);
    const struct {
        HookEvent event;
        const char* dump;
    } cases[] = {
        {HookEvent(BN_HOOK, nullptr, -1), "QD_Hook_Event(NULL, 1, Assoc Line=-1)"},
        {HookEvent(BN_SEND, "5551234", -1), "QD_Hook_Event(5551234, -1, Assoc Line=-1)"},
        {HookEvent(BN_CALL1, "", HookEvent::Line(1)), "QD_Hook_Event(, -1, Assoc Line=1)"},
        {HookEvent(BN_SPEAKER, nullptr, 0), "QD_Hook_Event(NULL, 0, Assoc Line=-1)"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(c.dump, c.event.dump().c_str());
}

TEST_F(EventTest, HookEventOwnsItsText) {
    char text[] = "1234";
    auto* original = new HookEvent(BN_NONE, text, -1);
    text[0] = 'X'; // the event keeps its own copy
    EXPECT_STREQ("1234", original->GetDnis());

    HookEvent copy(*original);
    EXPECT_NE(original->GetDnis(), copy.GetDnis());
    EXPECT_EQ(0, copy.GetHoldCount());
    original->hold();
    HookEvent copy_of_held(*original);
    EXPECT_EQ(0, copy_of_held.GetHoldCount()) << "a copy is a new event";
    original->unhold();
    original->release();
    EXPECT_STREQ("1234", copy.GetDnis());

    copy.ClearDnis();
    EXPECT_EQ(nullptr, copy.GetDnis());
    EXPECT_STREQ("QD_Hook_Event(NULL, -1, Assoc Line=-1)", copy.dump().c_str());
    copy.ClearDnis(); // again: harmless
}

TEST_F(EventTest, NetworkEventCopiesItsData) {
    std::string datagram = "SIP/2.0 200 OK\r\n\r\n";
    auto* original =
        new NetworkEvent(datagram.data(), datagram.size(), -1, address("192.168.1.20"), 5060, 5070, 0);
    datagram[0] = 'X';
    EXPECT_EQ(QD_Network_Event, original->GetCategory());
    EXPECT_EQ(0, std::memcmp("SIP/2.0 200 OK\r\n\r\n", original->GetData(), original->GetLength()));
    EXPECT_STREQ("192.168.1.20", original->GetSender());

    NetworkEvent copy(*original);
    EXPECT_NE(original->GetData(), copy.GetData());
    EXPECT_NE(original->GetSender(), copy.GetSender());
    original->release();

    ASSERT_EQ(datagram.size(), copy.GetLength());
    EXPECT_EQ(0, std::memcmp("SIP/2.0 200 OK\r\n\r\n", copy.GetData(), copy.GetLength()));
    EXPECT_STREQ("192.168.1.20", copy.GetSender());
    EXPECT_EQ(-1, copy.GetHandle());
    EXPECT_EQ(5060, copy.GetLocalPort());
    EXPECT_EQ(5070, copy.GetSenderPort());
    EXPECT_EQ(0, copy.GetTransport());
}

TEST_F(EventTest, NetworkEventWithoutData) {
    NetworkEvent empty(nullptr, 100, -1, address("0.0.0.0"), 0, 0, 0);
    EXPECT_EQ(0u, empty.GetLength()) << "no bytes to copy";
    EXPECT_NE(nullptr, empty.GetData());
    NetworkEvent copy(empty);
    EXPECT_EQ(0u, copy.GetLength());
    EXPECT_STREQ("0.0.0.0", copy.GetSender());
}

} // namespace
