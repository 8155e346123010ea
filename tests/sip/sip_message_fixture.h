// Shared pieces of the tests of the SIP and SDP helpers: messages decoded from text
// and call objects holding them in their transactions, all released at the end of
// the test (the fixture checks that every toolkit object was released once).
#pragma once

#include "platform/sipstack/sdf_call.h"
#include "platform/sipstack/sip_message.h"
#include "sip_layer_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace siptest {

// Messages and call objects of a test, released together by release_all (which a
// fixture calls before it checks the toolkit's handles).
class MessageStore {
protected:
    void release_all() {
        for (SdfCallObject* call : calls_)
            sdf_ivk_uaFreeCallObject(call);
        calls_.clear();
        for (SipMessage* msg : messages_)
            sip_freeSipMessage(msg);
        messages_.clear();
    }

    // A message decoded from text whose lines end in "\n" (sent as CRLF); owned by
    // the fixture.
    // A message the decoder refuses but still stores (such as one with a Contact
    // of another scheme) is returned with must_decode false.
    SipMessage* decode(const std::string& text, bool must_decode = true) {
        std::string wire;
        for (char c : text) {
            if (c == '\n')
                wire += '\r';
            wire += c;
        }
        SipMessage* msg = nullptr;
        SipError err = SDF_ERR_NONE;
        uint32_t result = sip_decodeMessage(wire.data(), wire.size(), &msg, nullptr, &err);
        if (must_decode) {
            EXPECT_EQ(SIP_DECODE_OK, result) << "error " << err << " decoding\n" << text;
        }
        if (msg)
            messages_.push_back(msg);
        return msg;
    }

    // A call object owned by the fixture.
    SdfCallObject* new_call() {
        SdfCallObject* call = nullptr;
        EXPECT_TRUE(sdf_ivk_uaInitCall(&call, nullptr));
        calls_.push_back(call);
        return call;
    }

    // Makes msg the current message of a transaction (which takes a reference).
    static void put(SdfTransaction* txn, SipMessage* msg) {
        if (txn->message)
            sip_freeSipMessage(txn->message);
        sip_addRefSipMessage(msg);
        txn->message = msg;
    }

    // The header of a type at an index as text ("" when absent).
    static std::string header_text(SipMessage* msg, SipHeaderType type, uint32_t index = 0) {
        char* text = nullptr;
        if (!sip_getHeaderAsStringAtIndex(msg, type, index, &text, nullptr) || !text)
            return "";
        std::string out = text;
        std::free(text);
        return out;
    }

    // Takes a text the helpers allocated; "(null)" for null.
    static std::string take(char* text) {
        if (!text)
            return "(null)";
        std::string out = text;
        std::free(text);
        return out;
    }

    // A request with the given extra header lines (each ending in "\n").
    static std::string request(const std::string& method, const std::string& headers,
                               const std::string& via = "SIP/2.0/UDP 10.0.0.1:5080;branch=z9hG4bK776",
                               const std::string& body = "") {
        std::string text = method + " sip:200@10.0.0.2 SIP/2.0\n"
                                    "Via: " +
                           via +
                           "\n"
                           "From: <sip:100@10.0.0.1>;tag=a1\n"
                           "To: <sip:200@10.0.0.2>\n"
                           "Call-ID: c1@10.0.0.1\n"
                           "CSeq: 1 " +
                           method + "\nMax-Forwards: 70\n" + headers;
        if (!body.empty())
            text += "Content-Type: application/sdp\nContent-Length: " + std::to_string(wire_size(body)) + "\n\n" + body;
        else
            text += "Content-Length: 0\n\n";
        return text;
    }

    // Size of a text once its line ends are CRLF.
    static size_t wire_size(const std::string& text) {
        size_t size = text.size();
        for (char c : text)
            size += c == '\n';
        return size;
    }

private:
    std::vector<SdfCallObject*> calls_;
    std::vector<SipMessage*> messages_;
};

class SipMessageTest : public SipLayerTest, public MessageStore {
protected:
    void TearDown() override {
        release_all();
        SipLayerTest::TearDown();
    }
};

} // namespace siptest
