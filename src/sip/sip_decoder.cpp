#include "sip/sip_decoder.h"

#include "config/config_guards.h"
#include "core/qd_event.h"
#include "core/qd_sip_event.h"
#include "esl/esl_sync.h"
#include "sip/call_object_table.h"
#include "sip/ended_dialogs.h"
#include "sip/own_tags.h"
#include "sip/sip_debug_group.h"
#include "sip/sip_headers.h"
#include "sip/sip_held.h"
#include "sip/sip_log.h"
#include "sip/sip_network_host.h"
#include "sip/sip_profiles.h"
#include "sip/sip_session_ops.h"
#include "sipstack/sdf_porting.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The datagram being decoded on this thread, for the callbacks.
thread_local const char* t_sender = nullptr;
thread_local uint16_t t_sender_port = 0;

class CurrentDatagram {
public:
    CurrentDatagram(const char* sender, uint16_t port) {
        t_sender = sender;
        t_sender_port = port;
    }
    ~CurrentDatagram() {
        t_sender = nullptr;
        t_sender_port = 0;
    }
    CurrentDatagram(const CurrentDatagram&) = delete;
    CurrentDatagram& operator=(const CurrentDatagram&) = delete;
};

// Lines for dropped final answers to INVITEs the phone did not send, in a while.
constexpr int kDroppedAnswerLines = 16;

// Largest sent-by of a Via that the port check reads.
constexpr size_t kSentByLimit = 255;

// The decoded message of a call object: the server transaction's, else the client
// transaction's; null when decoding made none.
SipMessage* decoded_message(SdfCallObject* call, bool* isRequest) {
    if (call->uasTransaction && call->uasTransaction->message) {
        *isRequest = true;
        return call->uasTransaction->message;
    }
    *isRequest = false;
    return call->uacTransaction ? call->uacTransaction->message : nullptr;
}

const char* method_of(SipMessage* msg) {
    const char* method = nullptr;
    SipError err;
    if (!msg || !sdf_ivk_uaGetMethodFromSipMessage(msg, &method, &err) || !method)
        return nullptr;
    return method;
}

bool same(const char* a, const char* b) { return a && b && strcmp(a, b) == 0; }

SipSessionOperations* ops() { return GetSipSessionOperations(); }

SdfInitData* profile0() {
    SipNetworkHost* host = GetSipNetworkHost();
    QDProfileManager* profiles = host ? host->GetProfileManager() : nullptr;
    return profiles ? profiles->GetProfile(0) : nullptr;
}

ESL_Mutex* profile_lock() {
    SipNetworkHost* host = GetSipNetworkHost();
    QDProfileManager* profiles = host ? host->GetProfileManager() : nullptr;
    return profiles ? &profiles->GetLock() : nullptr;
}

// Holds the profile lock (when there are profiles) for a scope.
class ProfileGuard {
public:
    ProfileGuard() : lock_(profile_lock()) {
        if (lock_)
            lock_->acquire();
    }
    ~ProfileGuard() {
        if (lock_)
            lock_->release();
    }
    ProfileGuard(const ProfileGuard&) = delete;
    ProfileGuard& operator=(const ProfileGuard&) = delete;

private:
    ESL_Mutex* lock_;
};

bool reject(SdfCallObject* call, uint16_t status, SipError* err) {
    SipSessionOperations* o = ops();
    if (!o) {
        SipLog().error("No call control to answer the request with %u.", status);
        return false;
    }
    return o->RejectRequest(call, status, err);
}

// A look-up key for the table: the call's key and (when given) the message, each
// with a reference of its own; null when it cannot be made.
CallObjectHashKey* lookup_key(SdfCallObjectKey* key, SipMessage* msg) {
    if (!key)
        return nullptr;
    SipError err;
    sdf_ivk_uaAddRefCallObjectKey(key);
    if (msg)
        sip_addRefSipMessage(msg);
    CallObjectHashKey* record = NewCallObjectHashKey(key, msg, &err);
    if (!record) {
        sdf_ivk_uaFreeCallObjectKey(key);
        if (msg)
            sip_freeSipMessage(msg);
    }
    return record;
}

// The stored call of the table for a key (one reference on the table entry, given
// back with release_stored), or null. The caller holds the table lock.
SdfCallObject* fetch_stored(SdfCallObjectKey* key, SipMessage* msg) {
    SdfHashTable* table = GetCallObjectTable();
    if (!table->impl)
        return nullptr;
    CallObjectHashKey* record = lookup_key(key, msg);
    if (!record)
        return nullptr;
    auto* stored = static_cast<SdfCallObject*>(sdf_ivk_uaHashFetch(table, record));
    CallObjectHashKeyFree(record);
    return stored;
}

// Gives back the table entry's reference of a fetched call. The caller holds the
// table lock.
void release_stored(SdfCallObject* stored) {
    SdfHashTable* table = GetCallObjectTable();
    if (!stored || !table->impl || !stored->commonInfo)
        return;
    CallObjectHashKey* record = lookup_key(stored->commonInfo->key, nullptr);
    if (!record)
        return;
    sdf_ivk_uaHashRelease(table, record);
    CallObjectHashKeyFree(record);
}

// Whether the stored call is ours and still waits for the final answer to its
// first INVITE, the one whose CSeq the response names.
bool awaits_final_answer(SdfCallObject* stored, SipMessage* response) {
    const SdfCommonInfo* common = stored->commonInfo;
    if (!common || !common->key || !common->key->caller)
        return false;
    const SdfCallState state = stored->callInfo.state;
    if (state != SDF_CALL_INVITE_SENT && state != SDF_CALL_RINGING_RECEIVED && state != SDF_CALL_CANCEL_SENT)
        return false;
    HeaderHeld cseq;
    uint32_t number = 0;
    SipError err;
    return sip_getHeaderAtIndex(response, SipHdrTypeCseq, 0, cseq.out(), &err) &&
           sip_getSeqNumFromCseqHdr(cseq.get(), &number, &err) && number == common->localCseq;
}

// Whether the response is a 2xx to an INVITE of the stored call, ours, whose
// INVITE has had its 2xx already: the call is in the dialog that 2xx set up, so a
// 2xx with another To tag comes from another dialog (a forking proxy's other
// branch answered too).
bool answered_in_another_dialog(SdfCallObject* stored, SipMessage* response) {
    const SdfCommonInfo* common = stored->commonInfo;
    if (!common || !common->key || !common->key->caller)
        return false;
    switch (stored->callInfo.state) {
    case SDF_CALL_ACCEPTED_RECEIVED:
    case Sdf_en_callEstablished:
    case SDF_CALL_REINVITE_SENT:
    case SDF_CALL_REINVITE_RECEIVED:
    case SDF_CALL_BYE_SENT:
    case SDF_CALL_BYE_RECEIVED:
    case SDF_CALL_TERMINATED:
        break;
    default:
        return false;
    }
    uint16_t code = 0;
    SipError err;
    return sdf_ivk_uaGetRespCodeFromSipMessage(response, &code, &err) && code >= 200 && code < 300;
}

// What the stored call of a response to an INVITE with a To tag it does not hold
// is to that response.
enum class OtherTag {
    None,         // no stored call takes it
    SameInvite,   // an answer of the call's INVITE, which still awaits its final one
    OtherDialog,  // a 2xx of another dialog than the one the call is in
};

// The stored call whose INVITE a response answers with a To tag the call does
// not hold. Until its final answer, every response to an INVITE belongs to its
// transaction, whatever its tag (a forking proxy's branches each have their own,
// and so has the proxy's 408 when its timer ends a ringing call); once a 2xx has
// set up the call's dialog, a 2xx with another tag sets up another dialog. One
// reference on the table entry, given back with release_stored; null (and None)
// when no call takes such an answer. The caller holds the table lock.
SdfCallObject* fetch_invite_answered(SdfCallObjectKey* key, SipMessage* response, OtherTag* kind) {
    *kind = OtherTag::None;
    SdfCallObjectKey* untagged = nullptr;
    SipError err;
    if (!sdf_ivk_uaInitCallObjectKey(&untagged, &err))
        return nullptr;
    SdfCallObject* stored = nullptr;
    if (sdf_ivk_uaCloneCallObjectKey(untagged, key, &err) &&
        sdf_ivk_uaSetTagInCallObjectKey(untagged, SDF_KEY_TO, nullptr, &err))
        stored = fetch_stored(untagged, response);
    sdf_ivk_uaFreeCallObjectKey(untagged);
    if (!stored)
        return nullptr;
    if (awaits_final_answer(stored, response))
        *kind = OtherTag::SameInvite;
    else if (answered_in_another_dialog(stored, response))
        *kind = OtherTag::OtherDialog;
    if (*kind == OtherTag::None) {
        release_stored(stored);
        stored = nullptr;
    }
    return stored;
}

// Makes the temporary call object that holds a 2xx to one of our INVITEs the
// dialog that 2xx sets up (its To tag, route set and target), with the CSeq of
// that INVITE, ready for the ACK.
bool take_dialog_of_answer(SdfCallObject* call, SipMessage* msg, SdfCallState state, SipError* err) {
    if (!sdf_fn_uaUpdateCallConstants(call, msg, err))
        return false;
    call->callInfo.state = state;
    if (call->commonInfo) {
        if (call->commonInfo->key)
            call->commonInfo->key->caller = true;
        HeaderHeld cseq;
        uint32_t number = 0;
        SipError cerr;
        if (sip_getHeaderAtIndex(msg, SipHdrTypeCseq, 0, cseq.out(), &cerr) &&
            sip_getSeqNumFromCseqHdr(cseq.get(), &number, &cerr)) {
            call->commonInfo->localCseq = number;
            call->commonInfo->remoteCseq = number;
        }
    }
    return true;
}

// The port named by a URL; 5060 when it names none.
uint16_t url_port(SipUrl* url) {
    uint16_t port = 0;
    SipError err;
    if (!sip_getPortFromUrl(url, &port, &err) || port == 0)
        return kDefaultSipPort;
    return port;
}

uint16_t own_port(SdfInitData* profile) {
    if (!profile || !profile->transport)
        return 0;
    return profile->transport->port ? profile->transport->port : kDefaultSipPort;
}

} // namespace

const char* SipDecoderCurrentSender() { return t_sender ? t_sender : ""; }
uint16_t SipDecoderCurrentSenderPort() { return t_sender_port; }

QDSipMsgDecoder::QDSipMsgDecoder() : QD::KLog(SipDebugGroup::instance()) {}

QDSipMsgDecoder::~QDSipMsgDecoder() = default;

bool QDSipMsgDecoder::IsRequestText(const char* text, size_t length) {
    if (!text)
        return false;
    size_t i = 0;
    while (i < length && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
        ++i;
    if (length - i < 3)
        return false;
    return !(std::toupper(static_cast<unsigned char>(text[i])) == 'S' &&
             std::toupper(static_cast<unsigned char>(text[i + 1])) == 'I' &&
             std::toupper(static_cast<unsigned char>(text[i + 2])) == 'P');
}

bool QDSipMsgDecoder::IsLineFree(int line) {
    SipSessionOperations* o = ops();
    return o && o->GetLineSessionState(line) == 0;
}

bool QDSipMsgDecoder::IsLineBusy(int line) {
    SipSessionOperations* o = ops();
    return o && o->GetLineSessionState(line) == 1;
}

void QDSipMsgDecoder::SendBadRequest(NetworkEvent* event, SipTranspAddr* addr) {
    static const char kStatusLine[] = "SIP/2.0 400 Bad Request\r\n";
    const char* data = event->GetData();
    const uint32_t length = event->GetLength();
    std::string text(kStatusLine);
    const void* lf = data ? memchr(data, '\n', length) : nullptr;
    if (lf) {
        const char* rest = static_cast<const char*>(lf) + 1;
        text.append(rest, data + length - rest);
    }
    // The answer is sent without a terminating zero byte.
    SipError err = SDF_ERR_NONE;
    const uint8_t transport = event->GetTransport() == 0 ? 2 : 1;
    if (!sdf_fn_uaSendToNetwork(text.data(), static_cast<uint32_t>(text.size()), addr, transport, &err))
        error("sip_sendToNetwork failed for received malformed request.");
}

int QDSipMsgDecoder::DecodeSipMessage(NetworkEvent* event) {
    if (!event || !event->GetData())
        return 0;
    CurrentDatagram current(event->GetSender(), event->GetSenderPort());
    SipError err = SDF_ERR_NONE;

    // A1: where a direct answer goes, and the temporary call object.
    auto* addr = static_cast<SipTranspAddr*>(sdf_fn_uaAlloc(sizeof(SipTranspAddr), &err));
    if (!addr) {
        error("Failed to allocate the transport address of a received message.");
        return 0;
    }
    if (event->GetSender())
        strncpy(addr->dIpv4, event->GetSender(), sizeof addr->dIpv4 - 1);
    addr->dPort = event->GetSenderPort();

    SdfCallObject* call = nullptr;
    if (!sdf_ivk_uaInitCall(&call, &err)) {
        error("Failed to create the temporary call object in decoder.");
        sdf_fn_uaFree(addr);
        return 0;
    }
    SdfEventContext* ctx = nullptr;
    sdf_ivk_uaInitEventContext(&ctx, &err);

    // A2, A3: decoding; the transaction holding the message remembers the socket.
    uint32_t options = SDF_DECODE_OPTIONS;
    const char* next = nullptr;
    SipError decodeErr = SDF_ERR_NONE;
    uint32_t result = sdf_ivk_uaDecodeMessage(call, event->GetData(), &options, event->GetLength(),
                                              &next, ctx, &decodeErr);
    bool isRequest = false;
    SipMessage* msg = decoded_message(call, &isRequest);
    if (msg) {
        SdfTransaction* txn = isRequest ? call->uasTransaction : call->uacTransaction;
        txn->socket = event->GetHandle();
    }
    // Who sent it, for call control's checks of a new call's sender.
    if (event->GetSender())
        strncpy(call->sourceAddress, event->GetSender(), sizeof call->sourceAddress - 1);
    // Every answer to a request goes back where it came from (RFC 3261 18.2.1,
    // RFC 3581): its top Via is told the address, and the port when it asks.
    if (msg && isRequest && event->GetSender())
        SetReceivedInVia(msg, event->GetSender(), event->GetSenderPort());

    // A4
    const char* method = method_of(msg);
    const char* callId = call->commonInfo && call->commonInfo->key && call->commonInfo->key->callId
                             ? call->commonInfo->key->callId
                             : "";
    diag("DecodeSipMessage -- %s transaction, method %s, call_id: %s", isRequest ? "UAS" : "UAC",
         method ? method : "", callId);

    SdfCallObject* stored = nullptr;
    bool handedOver = false; // the new-call callback took the temporary call object
    bool keepCall = false;   // an INVITE refused here: freed without the log line
    SdfCommonInfo* common = nullptr;

    // A5: INVITE while call control blocks calls (a self test runs): the caller hears
    // that the phone is busy rather than nothing.
    SipSessionOperations* o = ops();
    if (result == SDF_DECODE_OK && isRequest && same(method, "INVITE") && o && o->AreCallsBlocked()) {
        warning("Ignoring SIP message: calls are blocked.");
        reject(call, 486, &err);
        keepCall = true;
        goto end;
    }

    {
        // A6: the To tag.
        bool hasToTag = false;
        SdfCallObjectKey* key = nullptr;
        SipError keyErr;
        if (sdf_ivk_uaGetCallObjectKeyFromCallObject(call, &key, &keyErr)) {
            const char* tag = nullptr;
            SipError tagErr;
            hasToTag = sdf_ivk_uaGetTagFromCallObjectKey(key, SDF_KEY_TO, &tag, &tagErr) && tag && *tag;
            sdf_ivk_uaFreeCallObjectKey(key);
        }

        // A7: a new INVITE needs a usable Contact.
        if (result == SDF_DECODE_OK && isRequest && same(method, "INVITE")) {
            char* url = GetCallRedirectUrl(call->uasTransaction);
            if (!url) {
                result = SDF_DECODE_FAILED;
                decodeErr = SDF_ERR_NONE;
            } else {
                free(url);
            }
        }

        // A8
        if (result == SDF_DECODE_RETRANSMISSION) {
            info("Remote retransmission.");
            goto end;
        }

        if (result == SDF_DECODE_FAILED) {
            // B: an undecodable message.
            error("Decoding the received message failed (%d).", static_cast<int>(decodeErr));
            if (!IsRequestText(event->GetData(), event->GetLength())) {
                warning("Ignoring received malformed client transaction.");
                goto end;
            }
            uint16_t status = 400;
            if (decodeErr == SDF_ERR_NOT_SIP_URL) {
                error("Non SIP URL received in From/Contact headerin incoming SIP message. Returning 501 response.\n");
                if (method && !same(method, "ACK") && msg) {
                    SipError rerr;
                    sdf_ivk_uaUpdateRetransmissions(msg, ctx, &rerr);
                }
                status = 501;
            } else if (decodeErr == SDF_ERR_VERSION_NOT_SUPPORTED) {
                status = 505;
            } else if (decodeErr == SDF_ERR_VIA_NOT_ACCEPTABLE) {
                HeaderHeld via;
                SipError verr;
                if (!msg || !sip_getHeaderAtIndex(msg, SipHdrTypeVia, 0, via.out(), &verr)) {
                    error("Failed to Get topmost Via header.");
                } else if (!sip_setSentProtocolInViaHdr(via.get(), event->GetTransport() ? "SIP/2.0/TCP"
                                                                                         : "SIP/2.0/UDP",
                                                        &verr)) {
                    error("Failed to correct Sentby in topmost Via header.");
                }
            }
            if (!isRequest || !msg) {
                // B4: not even the request line could be read.
                SendBadRequest(event, addr);
                goto end;
            }
            if (method && same(method, "ACK"))
                goto end;
            if (!method)
                error("Getting method from sipmessage Failed.");
            // An INVITE too: it is refused like any other request (one that names no
            // usable Contact with 400). A request the answer cannot be formed from (no
            // Call-ID, say) is answered directly with its own header lines.
            if (same(method, "INVITE"))
                keepCall = true;
            if (!method || !reject(call, status, &err))
                SendBadRequest(event, addr);
            goto end;
        }

        // C: validation against the profile.
        uint16_t status = 0;
        bool portMatched = true;
        bool valid;
        {
            ProfileGuard guard;
            valid = ValidateAgainstProfile(call, profile0(), event->GetLocalPort(), status, portMatched, err);
        }
        if (!portMatched) {
            error("Port matching failed. Ignoring SIP message.");
            // A request for an address the phone does not take (RFC 3261 8.2.2.1).
            if (isRequest && method && !same(method, "ACK") && reject(call, 404, &err) && same(method, "INVITE"))
                keepCall = true;
            goto end;
        }
        {
            SipError rerr;
            sdf_ivk_uaUpdateRetransmissions(msg, ctx, &rerr);
        }
        debug("Profile validation response code: %d(%s)", status, valid ? "Ok" : "Failure");
        if (!valid) {
            if (!isRequest)
                goto end;
            if (!method) {
                error("Getting method from sipmessage failed.");
                goto end;
            }
            if (same(method, "ACK"))
                goto end;
            if (reject(call, status ? status : 400, &err) && same(method, "INVITE"))
                keepCall = true;
            goto end;
        }

        if (!sdf_ivk_uaGetCommonInfoFromCallObject(call, &common, &err)) {
            error("Failed to sdf_ivk_uaGetCommonInfoFromCallObject.");
            goto end;
        }
        OtherTag otherTag = OtherTag::None; // an answer of the stored call's INVITE with another To tag
        {
            CallObjectTableGuard guard;
            stored = fetch_stored(common->key, msg);
            if (!stored && !isRequest && hasToTag && same(method, "INVITE"))
                stored = fetch_invite_answered(common->key, msg, &otherTag);
            // The final answer of one of our INVITEs: from now on, answers of
            // other branches have their time.
            uint16_t code = 0;
            SipError cerr;
            if (stored && !isRequest && same(method, "INVITE") && sdf_ivk_uaGetRespCodeFromSipMessage(msg, &code, &cerr) &&
                code >= 200 && awaits_final_answer(stored, msg)) {
                const SdfCallObjectKey* key = stored->commonInfo->key;
                NoteOwnInviteEnded(key->callId, key->from ? key->from->tag : nullptr);
            }
        }

        if (!stored) {
            // D: a message of no stored call.
            SipLog().info("Parsing message: call not found in hash.");
            sdf_ivk_uaFreeCommonInfo(common);
            common = nullptr;
            bool done = false;
            HandleNewMessage(call, ctx, msg, isRequest, hasToTag, method, handedOver, done);
            if (done)
                keepCall = true;
        } else if (otherTag == OtherTag::SameInvite) {
            // E: the answer of another branch to the stored call's INVITE.
            info("Answer of the INVITE with another To tag: taken by its call.");
            HandleStoredCall(call, stored, ctx, msg, isRequest, method);
            sdf_ivk_uaFreeCommonInfo(common);
            common = nullptr;
        } else if (otherTag == OtherTag::OtherDialog) {
            // E: a 2xx of another branch after the call's own.
            sdf_ivk_uaFreeCommonInfo(common);
            common = nullptr;
            if (TakeOtherBranchAnswer(call, true, -1))
                EndOtherDialog(call, msg);
        } else {
            // E: a message of a stored call.
            uint32_t compare = SDF_KEYS_DIFFERENT_CALLS;
            if (!sdf_ivk_uaCompareCallObjectKeys(call, stored, msg, &compare, &err)) {
                error("Comparison of call object keys failed.");
            } else if (compare == SDF_KEYS_DIFFERENT_CALLS) {
                error("Comparison function says: different calls.");
            } else if (compare == SDF_KEYS_DIFFERENT_LEGS && !same(method, "REGISTER")) {
                error("Comparison function says: different call legs");
            } else if (compare == SDF_KEYS_OVERLAP) {
                error("Comparison function says: overlap dialing.");
            } else {
                if (compare == SDF_KEYS_DIFFERENT_LEGS)
                    diag("Comparison function: assume different legs to be the same for REGISTER");
                else if (compare == SDF_KEYS_SAME_LEG)
                    diag("Comparison function says: same call leg.");
                HandleStoredCall(call, stored, ctx, msg, isRequest, method);
            }
            sdf_ivk_uaFreeCommonInfo(common);
            common = nullptr;
        }
    }

end:
    // F: the temporary call object, the address and the fetched entry.
    if (!handedOver) {
        if (!keepCall) {
            debug("Freeing temporary call object in decoder. RefCount: %d", sdf_ivk_uaGetRefCount(call));
        }
        if (sdf_ivk_uaGetRefCount(call) == 0)
            sdf_ivk_uaAddRefCallObject(call, &err);
        sdf_ivk_uaFreeCallObject(call);
    }
    sdf_fn_uaFree(addr);
    if (stored) {
        SdfCommonInfo* info = nullptr;
        if (sdf_ivk_uaGetCommonInfoFromCallObject(stored, &info, &err)) {
            debug("Releasing Hash for call object in message decoder. RefCount: %d",
                  sdf_ivk_uaGetRefCount(stored));
            CallObjectTableGuard guard;
            release_stored(stored);
            sdf_ivk_uaFreeCommonInfo(info);
        }
    }
    if (common)
        sdf_ivk_uaFreeCommonInfo(common);
    sdf_ivk_uaFreeEventContext(ctx);
    return 0;
}

void QDSipMsgDecoder::HandleNewMessage(SdfCallObject*& call, SdfEventContext* ctx, SipMessage* msg,
                                       bool isRequest, bool hasToTag, const char* method,
                                       bool& handedOver, bool& done) {
    SipError err = SDF_ERR_NONE;
    {
        ProfileGuard guard;
        if (!SetInitDataInCallObject(call, profile0(), &err)) {
            error("Setting profile in Call object failed.");
            return;
        }
    }

    if (!hasToTag) {
        // D3: an initial request (or a response without tag).
        const bool invite = isRequest && same(method, "INVITE");
        SdfCallObject* handled = call;
        if (sdf_ivk_uaHandleCall(&handled, ctx, &err)) {
            // The new-call callback keeps the call object of an INVITE.
            handedOver = invite;
            return;
        }
        if (invite)
            handedOver = true; // the new-call callback ran and released it on failure
        if (err != SDF_ERR_REQUEST_REFUSED && err != SDF_ERR_ANSWER_FORMED &&
            err != SDF_ERR_ANSWER_FORMED_ALT)
            return;
        if (!method) {
            error("Getting method from sipmessage Failed.");
            return;
        }
        if (err == SDF_ERR_REQUEST_REFUSED) {
            reject(call, 400, &err);
            return;
        }
        CheckVIAHdr(call);
        if (!sdf_ivk_uaSendCallToPeer(call, call->uasTransaction->message, SDF_SEND_OPTIONS, 0, nullptr,
                                      &err)) {
            error("Sending to Network failed.");
            return;
        }
        if (same(method, "INVITE"))
            done = true;
        return;
    }

    // D4: a dialog the table does not hold.
    if ((isRequest && same(method, "ACK")) || (!isRequest && !same(method, "INVITE"))) {
        info("Ignore incoming message (method: %s)", method ? method : "");
        return;
    }
    if (!isRequest) {
        uint16_t code = 0;
        SipError cerr;
        if (!sdf_ivk_uaGetRespCodeFromSipMessage(msg, &code, &cerr))
            code = 0;
        if (code >= 100 && code < 200) {
            // A provisional answer ends nothing and is not acknowledged.
            info("Provisional answer %d to an INVITE of no call: ignored.", int(code));
            return;
        }
        if (code >= 300) {
            AckFailureOfNoCall(call, msg, code);
            return;
        }
        if (code < 200) {
            info("Answer without a status to an INVITE of no call: ignored.");
            return;
        }
        if (!IsEndedDialogOf(call)) {
            // A 2xx of a dialog that no call of the phone is in, nor was in lately
            // (the phone restarted or dropped the call before the far end answered,
            // or another branch answered after the call ended). Only the answer to
            // an INVITE we sent is acknowledged and ended: any other would have us
            // send to whatever address it names.
            int64_t madeAt = -1;
            if (!IsOwnInviteAnswer(call, &madeAt)) {
                DropForeignAnswer(call, code);
                return;
            }
            if (TakeOtherBranchAnswer(call, false, madeAt))
                EndOrphanDialog(call, msg);
            return;
        }
        // A response to an INVITE of a released call (a repeated 2xx): ACK it,
        // as often as a far end repeats its answer.
        if (!TakeEndedDialogCopyOf(call)) {
            debug("2xx of an ended dialog repeated too often: not acknowledged again.");
            return;
        }
        if (!take_dialog_of_answer(call, msg, SDF_CALL_REACK_RELEASED, &err)) {
            error("sdf_fn_uaUpdateCallConstants failed");
            return;
        }
        SipSessionOperations* o = ops();
        if (!o || !o->SendAck(call, &err))
            error("Failed to acknowledge the response of a released call.");
        return;
    }
    reject(call, 481, &err);
}

void QDSipMsgDecoder::AckFailureOfNoCall(SdfCallObject* call, SipMessage* msg, uint16_t code) {
    // The INVITE's transaction outlives its call (RFC 3261 17.1.1.3): its final
    // failure gets its ACK in that transaction, also once the call has gone (its
    // user hung up between the CANCEL and the 487, the BYE overtook a re-INVITE,
    // the CANCEL went unanswered, the program restarted meanwhile).
    SipError err = SDF_ERR_NONE;
    if (sdf_ivk_uaAckFailureOfKeptInvite(msg, &err)) {
        info("Final answer %d to the INVITE of a call that has ended: acknowledged.", int(code));
        return;
    }
    if (err != SDF_ERR_NO_SUCH_ELEMENT) {
        error("Failed to acknowledge the final answer %d of a call that has ended.", int(code));
        return;
    }
    // An INVITE no longer kept: only one we sent is acknowledged (its From tag is
    // ours), with an ACK made from the answer, where the answer came from; anything
    // else would have us send to whatever address a stranger names.
    int64_t madeAt = -1;
    if (!IsOwnInviteAnswer(call, &madeAt)) {
        DropForeignAnswer(call, code);
        return;
    }
    const SdfCallObjectKey* key = call && call->commonInfo ? call->commonInfo->key : nullptr;
    const char* callId = key && key->callId ? key->callId : "";
    const char* fromTag = key && key->from && key->from->tag ? key->from->tag : "";
    const OtherBranchAnswer verdict = TakeOwnFailureAnswer(callId, fromTag, madeAt, OwnTagClockNow());
    if (verdict != OtherBranchAnswer::Taken) {
        static RecentDialogs dropped(kEndedDialogKeptFor, kEndedDialogsKept);
        const bool tooMany = verdict == OtherBranchAnswer::TooMany;
        if (dropped.Note(callId, fromTag, tooMany ? "many" : "late"))
            warning("Final answer %d to our INVITE (Call-ID %.64s, from %s:%u) not acknowledged: %s; further ones "
                    "are not either.",
                    int(code), callId, t_sender ? t_sender : "?", unsigned(t_sender_port),
                    tooMany ? "the INVITE has had its share of them" : "its transaction is over");
        return;
    }
    SipTranspAddr source{};
    if (t_sender)
        strncpy(source.dIpv4, t_sender, sizeof source.dIpv4 - 1);
    source.dPort = t_sender_port;
    if (sdf_ivk_uaAckFailureFromAnswer(msg, &source, &err))
        info("Final answer %d to an INVITE of ours that is no longer known: acknowledged.", int(code));
    else
        error("Failed to acknowledge the final answer %d of a call that has ended.", int(code));
}

void QDSipMsgDecoder::EndOtherDialog(SdfCallObject* call, SipMessage* msg) {
    info("Answer of the INVITE in another dialog than its call's: acknowledged and ended with BYE.");
    AckAndEndDialog(call, msg);
}

void QDSipMsgDecoder::EndOrphanDialog(SdfCallObject* call, SipMessage* msg) {
    info("2xx to an INVITE of no call: acknowledged and ended with BYE.");
    AckAndEndDialog(call, msg);
}

bool QDSipMsgDecoder::IsEndedDialogOf(SdfCallObject* call) {
    const SdfCallObjectKey* key = call && call->commonInfo ? call->commonInfo->key : nullptr;
    return key && key->from && key->to && IsEndedDialog(key->callId, key->from->tag, key->to->tag);
}

bool QDSipMsgDecoder::TakeEndedDialogCopyOf(SdfCallObject* call) {
    const SdfCallObjectKey* key = call && call->commonInfo ? call->commonInfo->key : nullptr;
    return key && key->from && key->to && TakeEndedDialogCopy(key->callId, key->from->tag, key->to->tag);
}

bool QDSipMsgDecoder::IsOwnInviteAnswer(SdfCallObject* call, int64_t* madeAt) {
    const SdfCallObjectKey* key = call && call->commonInfo ? call->commonInfo->key : nullptr;
    return key && key->from && IsOwnTag(key->callId, key->from->tag, madeAt);
}

bool QDSipMsgDecoder::TakeOtherBranchAnswer(SdfCallObject* call, bool inCall, int64_t madeAt) {
    const SdfCallObjectKey* key = call && call->commonInfo ? call->commonInfo->key : nullptr;
    const char* callId = key && key->callId ? key->callId : "";
    const char* fromTag = key && key->from && key->from->tag ? key->from->tag : "";
    const OtherBranchAnswer verdict =
        ::TakeOtherBranchAnswer(callId, fromTag, inCall, madeAt, madeAt < 0 ? 0 : OwnTagClockNow());
    if (verdict == OtherBranchAnswer::Taken)
        return true;
    // One line for each INVITE and reason within a while, however many come.
    static RecentDialogs dropped(kEndedDialogKeptFor, kEndedDialogsKept);
    const bool tooMany = verdict == OtherBranchAnswer::TooMany;
    if (dropped.Note(callId, fromTag, tooMany ? "many" : "late"))
        warning("2xx of another branch to our INVITE (Call-ID %.64s, from %s:%u) dropped: %s; further ones are "
                "dropped as well.",
                callId, t_sender ? t_sender : "?", unsigned(t_sender_port),
                tooMany ? "the INVITE has had its share of them" : "its transaction is over");
    return false;
}

void QDSipMsgDecoder::DropForeignAnswer(SdfCallObject* call, uint16_t code) {
    // One line for each such answer, not for each copy of it.
    static RecentDialogs dropped(kEndedDialogKeptFor, kEndedDialogsKept);
    const SdfCallObjectKey* key = call && call->commonInfo ? call->commonInfo->key : nullptr;
    const char* callId = key && key->callId ? key->callId : "";
    const char* fromTag = key && key->from && key->from->tag ? key->from->tag : "";
    const char* toTag = key && key->to && key->to->tag ? key->to->tag : "";
    if (!dropped.Note(callId, fromTag, toTag))
        return;
    // However many come, a few lines a while.
    static std::chrono::steady_clock::time_point windowStart;
    static int lines = 0;
    const auto now = std::chrono::steady_clock::now();
    if (lines == 0 || now - windowStart > kEndedDialogKeptFor) {
        windowStart = now;
        lines = 0;
    }
    if (lines < kDroppedAnswerLines) {
        ++lines;
        if (code < 300)
            warning("2xx to an INVITE the phone did not send (Call-ID %.64s, from %s:%u): dropped.", callId,
                    t_sender ? t_sender : "?", unsigned(t_sender_port));
        else
            warning("Final answer %d to an INVITE the phone did not send (Call-ID %.64s, from %s:%u): dropped.",
                    int(code), callId, t_sender ? t_sender : "?", unsigned(t_sender_port));
    } else if (lines == kDroppedAnswerLines) {
        ++lines;
        warning("More final answers to INVITEs the phone did not send: dropped without a line for a while.");
    }
}

void QDSipMsgDecoder::AckAndEndDialog(SdfCallObject* call, SipMessage* msg) {
    // RFC 3261 13.2.2.4: the 2xx is acknowledged, and the dialog it set up, which
    // no call wants, is ended at once with a BYE. The temporary call object
    // becomes that dialog and enters the table, so that the BYE's answer (or its
    // time-out) finds it and takes it out again; no session has its key, so
    // nothing of it reaches a call; a time-out of its BYE only takes it out
    // (sip_porting). A copy of the 2xx is acknowledged again by the toolkit, as
    // every repeated final answer, while the dialog is in the table, and as the
    // answer of an ended dialog once it has left it.
    SipError err = SDF_ERR_NONE;
    {
        ProfileGuard guard;
        if (!SetInitDataInCallObject(call, profile0(), &err)) {
            error("Setting profile in Call object failed.");
            return;
        }
    }
    if (!take_dialog_of_answer(call, msg, SDF_CALL_ACCEPTED_RECEIVED, &err)) {
        error("sdf_fn_uaUpdateCallConstants failed");
        return;
    }
    SipSessionOperations* o = ops();
    if (!o) {
        error("No call control to end the other dialog.");
        return;
    }
    if (!o->SendAck(call, &err)) {
        error("Failed to acknowledge the answer of another dialog.");
        return;
    }
    if (!o->AddCallToHash(call)) {
        error("Failed to keep the other dialog for its BYE.");
        return;
    }
    MarkOtherDialog(call);
    RememberEndedCall(call);
    if (!o->SendBye(call)) {
        error("Failed to end the other dialog.");
        o->DeleteCallFromHash(call);
    }
}

void QDSipMsgDecoder::HandleStoredCall(SdfCallObject* call, SdfCallObject* stored, SdfEventContext* ctx,
                                       SipMessage* msg, bool isRequest, const char* method) {
    SipError err = SDF_ERR_NONE;
    auto state = [](SdfTransaction* t) { return t ? static_cast<int>(t->state) : -1; };
    debug("Before UpdateCallDetails Call obj.state=%d, UAC state=%d, UAS state=%d",
          static_cast<int>(stored->callInfo.state), state(stored->uacTransaction), state(stored->uasTransaction));
    SdfCallObject* updated = stored;
    uint32_t result = sdf_ivk_uaUpdateCallDetails(&updated, call, ctx, &err);
    debug("After UpdateCallDetails Call obj.state=%d, UAC state=%d, UAS state=%d",
          static_cast<int>(stored->callInfo.state), state(stored->uacTransaction), state(stored->uasTransaction));

    if (result == SDF_UPDATE_HANDLED)
        return;
    if (result == SDF_UPDATE_RETRANSMISSION) {
        info("Message was discarded as a retransmission. Method=%s", method ? method : "");
        return;
    }
    if (result == SDF_UPDATE_FAILED) {
        if ((err == SDF_ERR_ANSWER_FORMED || err == SDF_ERR_ANSWER_FORMED_ALT) && isRequest) {
            SdfTransaction* txn = nullptr;
            SipError terr;
            if (!sdf_ivk_uaGetTransactionForRequest(stored, msg, &txn, &terr)) {
                error("Getting transaction info failed.");
            } else {
                CheckVIAHdr(stored);
                if (!sdf_ivk_uaSendCallToPeer(stored, txn->message, SDF_SEND_OPTIONS, 0, nullptr, &terr))
                    error("Sending to Network failed.");
                sdf_ivk_uaReleaseTransaction(stored, txn);
            }
        }
        error("sdf_ivk_uaUpdateCallDetails Failed.");
        return;
    }

    // A request the toolkit refuses in the call's state.
    if (!method)
        error("Failed to get Method from message.");
    error("Invalid message (wrong state transition): %s", method ? method : "");
    if (isRequest && same(method, "BYE")) {
        warning("Sending OK on BYE.");
        reject(call, 200, &err);
        SipNetworkHost* host = GetSipNetworkHost();
        if (host)
            host->PostEvent(new SipEvent(QD_Sip_Bye, stored), false);
        else
            error("No call control to end the call.");
    }
}

bool QDSipMsgDecoder::ValidateAgainstProfile(SdfCallObject* call, SdfInitData* profile, uint16_t receivePort,
                                             uint16_t& status, bool& portMatched, SipError& err) {
    debug("Validating call against profile...");
    bool validate = true;
    {
        sip_config_RA sip;
        validate = sip->validate_sip_msg;
    }
    if (!validate) {
        debug("Validation against profile is disabled. Returning success.");
        return true;
    }
    bool isRequest = false;
    const char* method = method_of(decoded_message(call, &isRequest));
    if (!method) {
        error("Getting method from sipmessage failed.");
        return false;
    }
    if (same(method, "OPTIONS")) {
        debug("Ignoring profile validation for OPTIONS request.");
        return true;
    }
    switch (sdf_ivk_uaValidateUri(call, profile, &status, &err)) {
    case SDF_URI_VALID:
        if (!ValidateReceivePort(call, profile, receivePort, portMatched)) {
            error("Failed to validate recv port.");
            return false;
        }
        if (!portMatched) {
            warning("SIP Message got on incorrect port: Dropping message.");
            return false;
        }
        debug("Validation against profile was successfull.");
        return true;
    case SDF_URI_FAILED:
        error("Validation against profile failed (Hint: check that Via exists)");
        return false;
    case SDF_URI_DISCARDED:
        error("Validation against profile discarded (Hint: check Via doesn't point to itself)");
        return false;
    default:
        debug("Validation against profile failed: invalid message.");
        return false;
    }
}

bool QDSipMsgDecoder::ValidateReceivePort(SdfCallObject* call, SdfInitData* profile, uint16_t receivePort,
                                          bool& portMatched) {
    if (receivePort == 0) {
        portMatched = true;
        return true;
    }
    bool isRequest = false;
    SipMessage* msg = decoded_message(call, &isRequest);
    if (!msg || !call->commonInfo)
        return false;

    CallObjectTableGuard guard;
    uint16_t expected = 0;
    bool found = false;
    SdfCallObject* stored = fetch_stored(call->commonInfo->key, msg);
    if (stored) {
        found = true;
        expected = own_port(stored->initData);
        release_stored(stored);
    }

    uint16_t named = 0;
    SipError err;
    if (isRequest) {
        if (!found) {
            const char* method = method_of(msg);
            if (!method) {
                error("Failed to get Method from message.");
                return false;
            }
            if (same(method, "ACK")) {
                portMatched = true;
                return true;
            }
            expected = own_port(profile);
        }
        SipHeld<SipReqLine, sip_freeSipReqLine> line;
        if (!sip_getReqLineFromSipReqMsg(msg, line.out(), &err)) {
            error("Failed to get requestline from message.");
            return false;
        }
        AddrSpecHeld spec;
        UrlHeld url;
        if (!sip_getAddrSpecFromReqLine(line.get(), spec.out(), &err) ||
            !sip_getUrlFromAddrSpec(spec.get(), url.out(), &err)) {
            error("Failed to get addrspec from req-line.");
            return false;
        }
        named = url_port(url.get());
    } else {
        HeaderHeld via;
        if (!sip_getHeaderAtIndex(msg, SipHdrTypeVia, 0, via.out(), &err)) {
            error("Failed To Get topmost Via header.");
            return false;
        }
        const char* sentBy = nullptr;
        if (!sip_getSentByFromViaHdr(via.get(), &sentBy, &err) || !sentBy) {
            error("Failed To Get SentBy from Via Header.");
            return false;
        }
        std::string text(sentBy, strnlen(sentBy, kSentByLimit));
        named = kDefaultSipPort;
        size_t colon = text.find(':');
        if (colon != std::string::npos)
            named = static_cast<uint16_t>(strtoul(text.c_str() + colon + 1, nullptr, 10));
        if (!found)
            expected = named;
    }
    portMatched = receivePort == expected && expected == named;
    return true;
}
