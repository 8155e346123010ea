#include "sip/sip_call_callbacks.h"

#include "config/config_guards.h"
#include "core/qd_sip_event.h"
#include "sip/call_object_table.h"
#include "sip/sdp_media.h"
#include "sip/sip_headers.h"
#include "sip/sip_held.h"
#include "sip/sip_log.h"
#include "sip/sip_network_host.h"
#include "sip/sip_profiles.h"
#include "sip/sip_session_ops.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

constexpr const char* kCustomCorrelation = "korvan_cust_corr";
constexpr const char* kRouteSetCorrelation = "uat-routeset";
constexpr const char* kProposedSdpCorrelation = "uat-newsdp-proposed";
// Pause before a challenged INVITE goes out again.
constexpr uint32_t kAuthRetryPauseUs = 200000;

using StatusLineHeld = SipHeld<SipStatusLine, sip_freeSipStatusLine>;
using BodyHeld = SipHeld<SipMsgBody, sip_freeSipMsgBody>;

void Post(int type, SdfCallObject* call, SdpMediaInfo* media, bool front = false) {
    SipNetworkHost* host = GetSipNetworkHost();
    if (!host) {
        delete media;
        SipLog().error("No call control to post the SIP event to.");
        return;
    }
    host->PostEvent(new SipEvent(type, call, media), front);
}

void PostFailure(SdfCallObject* call, uint16_t status) {
    SipNetworkHost* host = GetSipNetworkHost();
    if (host)
        host->PostEvent(new SipEvent(QD_Sip_Call_Failed, call, sip_status_to_failure_code(status)), false);
}

SipMessage* ClientMessage(SdfCallObject* call) {
    return call && call->uacTransaction ? call->uacTransaction->message : nullptr;
}

SipMessage* ServerMessage(SdfCallObject* call) {
    return call && call->uasTransaction ? call->uasTransaction->message : nullptr;
}

// Gives the call the profile of that index under the profile lock.
bool SetCallProfile(SdfCallObject* call, int index, SipError* err) {
    SipNetworkHost* host = GetSipNetworkHost();
    QDProfileManager* profiles = host ? host->GetProfileManager() : nullptr;
    bool good = false;
    if (profiles) {
        ESL_Guard<ESL_Mutex> guard(profiles->GetLock());
        good = SetInitDataInCallObject(call, profiles->GetProfile(index), err);
    }
    if (!good)
        SipLog().error("Setting profile in Call object failed.");
    return good;
}

// Appends an SDP body holding sdp to the transaction's own bodies. The received
// request stays as it came: the answer goes into the response when that is formed.
bool AppendSdpBody(SdfTransaction* txn, SdpMessage* sdp, SipError* err) {
    SipMsgBody* body = nullptr;
    if (!sip_initSipMsgBody(&body, SipSdpBody, err))
        return false;
    if (!sip_setSdpInMsgBody(body, sdp, err) || !sdf_listAppend(&txn->bodies, body, err)) {
        sip_freeSipMsgBody(body);
        return false;
    }
    return true;
}

// Step 1 of answering an INVITE with SDP. Sets *answered when the 606 was the answer.
bool AnswerOffer(SdfCallObject* call, SipError* err, bool* answered, bool* result) {
    SipLog log;
    SdfTransaction* uas = call->uasTransaction;
    SdfList matched;
    if (!sdf_listInit(&matched, sip_freeSdpMediaElement, err)) {
        log.error("List initialization failed.");
        return false;
    }
    if (!SetCallProfile(call, 2, err))
        return false;

    char* version = nullptr;
    IncrementSdpOriginVersion(call, &version, false);
    sdf_listDeleteAll(&call->persistentBodies, nullptr);

    SdpHeld local;
    bool good = true;
    if (!sdf_ivk_uaMatchMedia(call, uas->message, &matched, local.out(), err)) {
        log.error("Media matching failed.");
        if (err && *err == SDF_ERR_NO_COMMON_MEDIA) {
            SipSessionOperations* ops = GetSipSessionOperations();
            *answered = true;
            *result = ops && ops->SendResponse(call, "INVITE", 606, err);
        }
    } else {
        SelectPayloadAndTrimSdp(&matched, local.get());
        sdf_listDeleteAll(&uas->bodies, nullptr);
        OriginHeld origin;
        if (version && sdp_getOrigin(local.get(), origin.out(), nullptr))
            sdp_setVersionInOrigin(origin.get(), version, nullptr);
        sdf_ivk_uaStoreSdpBodyAsSessionSdp(call, local.get(), nullptr);
        if (!AppendSdpBody(uas, local.get(), err)) {
            log.error("Failed to set the SDP message in the call object.");
            good = false;
        }
    }
    std::free(version);
    sdf_listDeleteAll(&matched, nullptr);
    return good;
}

// A challenge the phone will not answer: a missing scheme or another than Digest.
bool IsAnsweredScheme(const char* scheme) { return scheme && strcasecmp(scheme, "Digest") == 0; }

enum class AuthOutcome { Sent, NothingSent, Refused, Failed };

// True when the last request of method the call sent already carried credentials.
bool LastRequestCarriedCredentials(SdfCallObject* call, const char* method) {
    SipMessage* last = call->lastRequest;
    const char* m = nullptr;
    if (!last || !sip_getMethod(last, &m, nullptr) || !m || strcasecmp(m, method) != 0)
        return false;
    uint32_t www = 0;
    uint32_t proxy = 0;
    sip_getHeaderCount(last, SipHdrTypeAuthorization, &www, nullptr);
    sip_getHeaderCount(last, SipHdrTypeProxyAuthorization, &proxy, nullptr);
    return www + proxy > 0;
}

// Steps 1 to 3: the challenges and one credential per challenge. NothingSent for no
// challenge or one the phone does not answer, Refused when the same challenge was
// answered already.
AuthOutcome BuildCredentials(SdfCallObject* call, const char* method, SdfList* challenges, SdfList* credentials,
                             SipError* err) {
    SipLog log;
    if (!sdf_listInit(challenges, sdf_ivk_uaFreeAuthParamsElement, err)) {
        log.error("Failed to initialize list of AuthenticationParams");
        return AuthOutcome::Failed;
    }
    if (!sdf_listInit(credentials, sdf_ivk_uaFreeUacAuthInfoElement, err)) {
        log.error("Failed to initialize list of UacAuthInfo structures");
        return AuthOutcome::Failed;
    }
    if (!sdf_ivk_uaGetAuthParams(call, nullptr, challenges, err)) {
        log.error("Failed to get AuthenticationParams from call object");
        return AuthOutcome::Failed;
    }
    QD::String user;
    QD::String password;
    {
        sip_config_RA sip;
        user = sip->device_id;
        password = sip->auth_password;
    }
    bool stale = false;
    for (uint32_t i = 0; i < challenges->size; ++i) {
        void* item = nullptr;
        if (!sdf_listGetAt(challenges, i, &item, err) || !item) {
            log.error("Failed to get AuthenticationParams at index from list");
            return AuthOutcome::Failed;
        }
        auto* challenge = static_cast<SdfAuthParams*>(item);
        if (!IsAnsweredScheme(challenge->scheme)) {
            // Basic would put the password on the wire in clear: never answered.
            log.warning("AUTHENTICATION SCHEME NOT SUPPORTED: %s", challenge->scheme ? challenge->scheme : "");
            return AuthOutcome::NothingSent;
        }
        stale = stale || challenge->stale;
        SdfUacAuthInfo* credential = nullptr;
        if (!sdf_ivk_uaInitUacAuthInfo(&credential, err)) {
            log.error("Failed to initialize UAC Auth Info structure");
            return AuthOutcome::Failed;
        }
        if (!sdf_ivk_uaSetUacAuthInfo(credential, user.c_str(), password.c_str(), err) ||
            !sdf_listAppend(credentials, credential, err)) {
            sdf_ivk_uaFreeUacAuthInfo(credential);
            log.error("Failed to append UACAuthInfo structure to list");
            return AuthOutcome::Failed;
        }
    }
    if (challenges->size == 0)
        return AuthOutcome::NothingSent;
    if (!stale && LastRequestCarriedCredentials(call, method)) {
        // The same credentials were refused: answering again would only repeat that.
        log.error("Credentials for %s were refused; not sending them again.", method);
        return AuthOutcome::Refused;
    }
    return AuthOutcome::Sent;
}

void MovePersistentCustomData(SdfCallObject* call, SipError* err) {
    sdf_ivk_uaMoveHeaderListByCorrelation(call, kCustomCorrelation, call->uacTransaction, err);
    sdf_ivk_uaMoveMsgBodyFromPersistent(call, kCustomCorrelation, &call->uacTransaction->bodies, err);
}

bool SendClientRequest(SdfCallObject* call, SipError* err) {
    CheckVIAHdr(call);
    return sdf_ivk_uaSendCallToPeer(call, call->uacTransaction->message, SDF_SEND_OPTIONS, 0, nullptr, err) &&
           sdf_ivk_uaEndTransaction(call, err);
}

AuthOutcome Authenticate(SdfCallObject* call, const char* method, SipError* err) {
    SipLog log;
    SdfList challenges;
    SdfList credentials;
    std::memset(&challenges, 0, sizeof challenges);
    std::memset(&credentials, 0, sizeof credentials);
    AuthOutcome outcome = BuildCredentials(call, method, &challenges, &credentials, err);
    if (outcome == AuthOutcome::Sent) {
        if (std::strcmp(method, "BYE") == 0)
            sdf_ivk_uaClearTransaction(call, SDF_TXN_CLIENT, nullptr);
        if (!sdf_ivk_uaStartTransaction(call, method, err)) {
            log.error("Cannot start a new transaction right now till the previous one is completed.");
            outcome = AuthOutcome::Failed;
        } else {
            sdf_ivk_uaAddExtraHeaders(call, nullptr, method, err);
            MovePersistentCustomData(call, err);
            const bool sent = sdf_ivk_uaFormRequestWithAuthorization(call, nullptr, method, 1, &challenges,
                                                                     &credentials, err) &&
                              SendClientRequest(call, err);
            if (!sent) {
                sdf_ivk_uaClearTransaction(call, SDF_TXN_CLIENT, nullptr);
                outcome = AuthOutcome::Failed;
            }
        }
    }
    sdf_listDeleteAll(&challenges, nullptr);
    sdf_listDeleteAll(&credentials, nullptr);
    return outcome;
}

uint16_t ClientResponseCode(SdfCallObject* call) {
    uint16_t code = 0;
    SipMessage* msg = ClientMessage(call);
    if (!msg || !sdf_ivk_uaGetRespCodeFromSipMessage(msg, &code, nullptr))
        return 0;
    return code;
}

// The challenged INVITE (or re-INVITE) again with credentials, after its ACK.
bool RetryInviteWithCredentials(SdfCallObject* call, uint16_t code, SipError* err) {
    SipLog log;
    if (SipSessionOperations* ops = GetSipSessionOperations())
        ops->SendAck(call, err);
    SdfList challenges;
    SdfList credentials;
    std::memset(&challenges, 0, sizeof challenges);
    std::memset(&credentials, 0, sizeof credentials);
    const AuthOutcome outcome = BuildCredentials(call, "INVITE", &challenges, &credentials, err);
    bool result = true;
    if (outcome == AuthOutcome::Refused || outcome == AuthOutcome::NothingSent) {
        // Refused credentials, or a challenge the phone cannot answer, end the call
        // like any other failure.
        PostFailure(call, code);
    } else if (outcome == AuthOutcome::Failed) {
        result = false;
    } else if (outcome == AuthOutcome::Sent) {
        if (!sdf_ivk_uaStartTransaction(call, "INVITE", err)) {
            log.error("Cannot start a new transaction right now till the previous one is completed.");
            result = false;
        } else {
            SdfTransaction* uac = call->uacTransaction;
            if (!sdf_ivk_uaAddExtraHeaders(call, nullptr, "INVITE", err))
                log.error("Failed to add extra headers");
            MovePersistentCustomData(call, err);
            sdf_listDeleteAll(&uac->bodies, nullptr);
            SipMsgBody* proposed = nullptr;
            SipError body_err = SDF_ERR_NONE;
            if (sdf_ivk_uaGetMsgBody(call, kProposedSdpCorrelation, 0, &proposed, &body_err)) {
                if (!sdf_listAppend(&uac->bodies, proposed, nullptr)) {
                    sip_freeSipMsgBody(proposed);
                    log.error("Failed to append msgbody to call object''s message body list");
                }
            } else if (body_err != SDF_ERR_NO_SUCH_ELEMENT) {
                log.error("Failed to get MessageBody from persistent msgbody list");
            }
            sdf_ivk_uaDeleteHeaderListByCorrelation(call, kRouteSetCorrelation, nullptr);
            if (!sdf_ivk_uaFormRequestWithAuthorization(call, nullptr, "INVITE", 1, &challenges, &credentials,
                                                        err)) {
                log.error("Failed to form INVITE with authorization");
                result = false;
            } else {
                sdf_fn_uaSleep(0, kAuthRetryPauseUs);
                result = SendClientRequest(call, err);
            }
            if (!result)
                sdf_ivk_uaClearTransaction(call, SDF_TXN_CLIENT, nullptr);
        }
    }
    sdf_listDeleteAll(&challenges, nullptr);
    sdf_listDeleteAll(&credentials, nullptr);
    return result;
}

} // namespace

// ---------------------------------------------------------------------------
// Shared operations

bool HandleIncomingInvite(SdfCallObject** callp, SipError* err, bool reInvite, bool noEvent, bool* posted) {
    SipLog log;
    if (posted)
        *posted = false;
    SdfCallObject* call = callp ? *callp : nullptr;
    if (!call || !ServerMessage(call))
        return false;
    SdfTransaction* uas = call->uasTransaction;
    const bool offer = sdf_ivk_uaIsSdpBodyPresent(uas->message, nullptr);
    if (offer) {
        bool answered = false;
        bool result = false;
        if (!AnswerOffer(call, err, &answered, &result))
            return false;
        if (answered)
            return result;
    } else {
        sdf_listDeleteAll(&uas->bodies, nullptr);
        int32_t mode = 3;
        {
            sip_config_RA sip;
            mode = sip->encryption_mode;
        }
        if (!SetCallProfile(call, mode == 0 || mode == 2 ? 1 : 0, err))
            return false;
        if (!sdf_ivk_uaFillDefaultSdpInMsgBodyList(call, &uas->bodies, err)) {
            log.error("error: Failed to fill default SDP in message.");
            return false;
        }
    }
    if (!noEvent) {
        SdpMediaInfo* media = nullptr;
        if (offer) {
            media = new SdpMediaInfo;
            SipMsgBody* answer = nullptr;
            if (GetMessageBodyFromTransaction(uas, SipSdpBody, &answer) && answer) {
                FillSdpMediaInfoFromMsgBody(media, answer, -1);
                const int32_t payload = media->payload;
                SipMsgBody* remote = nullptr;
                if (GetMessageBodyFromCurrentMessage(uas, SipSdpBody, &remote) && remote)
                    FillSdpMediaInfoFromMsgBody(media, remote, -1);
                media->payload = payload;
            } else {
                log.warning("Unable to retrieve formed message body from transaction.");
            }
        }
        Post(reInvite ? QD_Sip_ReInvt : QD_Sip_Invite, call, media);
        if (posted)
            *posted = true;
    }
    return true;
}

bool HandleTransactionAuthentication(SdfCallObject** callp, const char* method, SipError* err, bool* refused) {
    if (refused)
        *refused = false;
    SdfCallObject* call = callp ? *callp : nullptr;
    if (!call || !method)
        return false;
    const AuthOutcome outcome = Authenticate(call, method, err);
    // Nothing sent means no answerable challenge: the request has failed as surely
    // as when its credentials were refused, and its caller must hear of it.
    if (refused)
        *refused = outcome == AuthOutcome::Refused || outcome == AuthOutcome::NothingSent;
    return outcome == AuthOutcome::Sent || outcome == AuthOutcome::NothingSent;
}

// ---------------------------------------------------------------------------
// Callbacks

bool sdf_cbk_uaNewCallReceived(SdfCallObject** call, SdfEventContext*, SipError* err) {
    SipLog log;
    log.debug("SDF callback: sdf_cbk_uaNewCallReceived");
    SipSessionOperations* ops = GetSipSessionOperations();
    if (!call || !*call || !ops || !ops->AddCallToHash(*call)) {
        log.error("Unable to add new call object to hash table.");
        if (call && *call) {
            sdf_ivk_uaFreeCallObject(*call);
            *call = nullptr;
        }
        return false;
    }
    bool posted = false;
    const bool handled = HandleIncomingInvite(call, err, false, false, &posted);
    if (!posted) {
        // The decoder handed its reference over for the new-call event; without one
        // (606 for no common media, or a failure) it is given back here. A failed
        // call also leaves the table; a refused one stays until its ACK.
        if (!handled)
            ops->DeleteCallFromHash(*call);
        sdf_ivk_uaFreeCallObject(*call);
        *call = nullptr;
    }
    return handled;
}

bool sdf_cbk_uaCancelReceived(SdfCallObject** call, SdfEventContext*, SipError* err) {
    SipLog log;
    log.debug("SDF callback: sdf_cbk_uaCancelReceived");
    const char* method = nullptr;
    if (!call || !*call || !ServerMessage(*call) ||
        !sdf_ivk_uaGetMethodFromSipMessage(ServerMessage(*call), &method, err) || !method)
        return false;
    const std::string name(method);
    if (SipSessionOperations* ops = GetSipSessionOperations())
        ops->Send2XXResponse(*call, name.c_str(), 200, err, false, nullptr);

    SdfCallObjectKey* key = nullptr;
    if (!sdf_ivk_uaGetCallObjectKeyFromCallObject(*call, &key, nullptr))
        return false;
    CallObjectHashKey* lookup = NewCallObjectHashKey(key, nullptr, nullptr);
    if (!lookup) {
        sdf_ivk_uaFreeCallObjectKey(key);
        return false;
    }
    bool found = false;
    {
        CallObjectTableGuard guard;
        SdfHashTable* table = GetCallObjectTable();
        auto* stored = table->impl ? static_cast<SdfCallObject*>(sdf_ivk_uaHashFetch(table, lookup)) : nullptr;
        if (stored) {
            found = true;
            Post(QD_Sip_Cancel, stored, nullptr);
            sdf_ivk_uaHashRelease(table, lookup);
        }
    }
    CallObjectHashKeyFree(lookup);
    return found;
}

bool sdf_cbk_uaCancelCompleted(SdfCallObject** call, SdfEventContext*, SipError*) {
    SipLog().debug("SDF callback: sdf_cbk_uaCancelCompleted");
    Post(QD_Sip_Cancel_Completed, call ? *call : nullptr, nullptr);
    return true;
}

bool sdf_cbk_uaCallAcknowledged(SdfCallObject** call, SdfEventContext*, SipError*) {
    SipLog log;
    log.debug("SDF callback: sdf_cbk_uaCallAcknowledged");
    SdfCallObject* c = call ? *call : nullptr;
    SdpMediaInfo* media = nullptr;
    if (c && ServerMessage(c) && sdf_ivk_uaIsSdpBodyPresent(ServerMessage(c), nullptr)) {
        media = new SdpMediaInfo;
        SipMsgBody* body = nullptr;
        if (!GetMessageBodyFromCurrentMessage(c->uasTransaction, SipSdpBody, &body) || !body) {
            log.warning("Unable to retrieve message body from transaction.");
        } else {
            SipNetworkHost* host = GetSipNetworkHost();
            QDProfileManager* profiles = host ? host->GetProfileManager() : nullptr;
            for (uint32_t i = 0; profiles && i < c->persistentBodies.size; ++i) {
                auto* list = static_cast<SdfMsgBodyList*>(c->persistentBodies.items[i]);
                for (uint32_t j = 0; list && j < list->bodies.size; ++j) {
                    auto* kept = static_cast<SipMsgBody*>(list->bodies.items[j]);
                    SdpHeld sdp;
                    if (!kept || kept->dType != SipSdpBody || !sip_getSdpFromMsgBody(kept, sdp.out(), nullptr))
                        continue;
                    ESL_Guard<ESL_Mutex> guard(profiles->GetLock());
                    if (!sdf_fn_uaCheckAndAddMandatoryLines(sdp.get(), profiles->GetProfile(0), nullptr))
                        log.error("sdf_fn_uaCheckAndAddMandatoryLines failed on ACK");
                }
            }
            FillSdpMediaInfoFromMsgBody(media, body, -1);
        }
    }
    Post(QD_Sip_Ack, c, media);
    return true;
}

bool sdf_cbk_uaFailedCallAcknowledged(SdfCallObject** call, SdfEventContext*, SipError*) {
    SipLog().debug("SDF callback: sdf_cbk_uaFailedCallAcknowledged (ACK on final failure message called)");
    if (SipSessionOperations* ops = GetSipSessionOperations(); ops && call && *call)
        ops->DeleteCallFromHash(*call);
    return true;
}

bool sdf_cbk_uaCallAccepted(SdfCallObject** call, SdfEventContext*, SipError*) {
    SipLog().debug("SDF callback: sdf_cbk_uaCallAccepted");
    SdfCallObject* c = call ? *call : nullptr;
    Post(QD_Sip_Ok, c, c ? GetMediaAddressFromTransaction(c) : nullptr, true);
    return true;
}

bool sdf_cbk_uaCallTerminateRequest(SdfCallObject** call, SdfEventContext*, SipError* err) {
    SipLog().debug("SDF callback: sdf_cbk_uaCallTerminateRequest");
    SdfCallObject* c = call ? *call : nullptr;
    Post(QD_Sip_Bye, c, nullptr);
    SipSessionOperations* ops = GetSipSessionOperations();
    return c && ops && ops->Send2XXResponse(c, "BYE", 200, err, false, nullptr);
}

bool sdf_cbk_uaCallTerminated(SdfCallObject** call, SdfEventContext*, SipError* err) {
    SipLog log;
    log.debug("SDF callback: sdf_cbk_uaCallTerminated");
    SdfCallObject* c = call ? *call : nullptr;
    SipSessionOperations* ops = GetSipSessionOperations();
    if (!c)
        return false;
    const char* name = nullptr;
    if (!ClientMessage(c) || !sdf_ivk_uaGetMethodFromSipMessage(ClientMessage(c), &name, err) || !name) {
        if (ops)
            ops->DeleteCallFromHash(c);
        return false;
    }
    const std::string method(name);
    uint16_t code = 0;
    if (!sdf_ivk_uaGetRespCodeFromSipMessage(ClientMessage(c), &code, err)) {
        log.error("Failed to get response code from transaction.");
        return false;
    }
    if (code == 401 || code == 407) {
        const AuthOutcome outcome = Authenticate(c, method.c_str(), err);
        if (outcome == AuthOutcome::Refused || outcome == AuthOutcome::NothingSent) {
            // The BYE cannot get through: the call ends here.
            if (ops)
                ops->DeleteCallFromHash(c);
            return false;
        }
        if (outcome == AuthOutcome::Failed) {
            log.error("HandleTransactionAuthentication failed");
            return false;
        }
        return true;
    }
    if (ops)
        ops->DeleteCallFromHash(c);
    return true;
}

bool sdf_cbk_uaCallRedirected(SdfCallObject** call, SdfEventContext*, SipError*) {
    SipLog().debug("SDF callback: sdf_cbk_uaCallRedirected");
    Post(QD_Sip_Redirected, call ? *call : nullptr, nullptr);
    return true;
}

bool sdf_cbk_uaInProgress(SdfCallObject** call, SdfEventContext*, SipError* err) {
    SipLog log;
    log.debug("SDF callback: sdf_cbk_uaInProgress");
    SdfCallObject* c = call ? *call : nullptr;
    if (!c || !ClientMessage(c))
        return false;
    StatusLineHeld line;
    if (!sip_getStatusLineFromSipRespMsg(ClientMessage(c), line.out(), err)) {
        log.error("sip_getStatusLineFromSipRespMsg failed");
        return false;
    }
    uint16_t code = 0;
    if (!sip_getStatusCodeNumFromStatusLine(line.get(), &code, err)) {
        log.error("sip_getStatusCodeNumFromStatusLine failed.");
        return false;
    }
    if (code == 100) {
        log.info("Far end call progress: TRYING");
    } else if (code == 180 || code == 183) {
        SdpMediaInfo* media = GetMediaAddressFromTransaction(c);
        if (!media) {
            log.info("Far end call progress: RINGING");
            Post(QD_Sip_Ringing, c, nullptr);
        } else {
            log.info("Far end call progress: SESSION PROGRESS");
            Post(QD_Sip_Session_Progress, c, media, true);
        }
    }
    sdf_ivk_uaDeleteHeaderListByCorrelation(c, kRouteSetCorrelation, nullptr);
    return true;
}

bool sdf_cbk_uaReInviteReceived(SdfCallObject** call, SdfEventContext*, SipError* err) {
    SipLog().debug("SDF callback: sdf_cbk_uaReInviteReceived");
    return HandleIncomingInvite(call, err, true, false);
}

bool sdf_cbk_uaReInviteAcknowledged(SdfCallObject** call, SdfEventContext* ctx, SipError* err) {
    SipLog().debug("SDF callback: sdf_cbk_uaReInviteAcknowledged");
    return sdf_cbk_uaCallAcknowledged(call, ctx, err);
}

bool sdf_cbk_uaReInviteAccepted(SdfCallObject** call, SdfEventContext*, SipError*) {
    SipLog log;
    log.debug("SDF callback: sdf_cbk_uaReInviteAccepted");
    SdfCallObject* c = call ? *call : nullptr;
    SdpMediaInfo* media = nullptr;
    if (c && ClientMessage(c) && sdf_ivk_uaIsSdpBodyPresent(ClientMessage(c), nullptr)) {
        media = new SdpMediaInfo;
        SipMsgBody* body = nullptr;
        if (GetMessageBodyFromCurrentMessage(c->uacTransaction, SipSdpBody, &body) && body)
            FillSdpMediaInfoFromMsgBody(media, body, -1);
        else
            log.warning("Unable to retrieve message body from transaction.");
    } else {
        log.info("SDP body is not present.");
    }
    Post(QD_Sip_ReInvt_Ok, c, media);
    return true;
}

bool sdf_cbk_uaReInviteFailed(SdfCallObject** call, SdfEventContext* ctx, SipError* err) {
    SipLog().debug("SDF callback: sdf_cbk_uaReInviteFailed");
    return sdf_cbk_uaCallFailed(call, ctx, err);
}

bool sdf_cbk_uaCallFailed(SdfCallObject** call, SdfEventContext*, SipError* err) {
    SipLog log;
    log.debug("SDF callback: sdf_cbk_uaCallFailed");
    SdfCallObject* c = call ? *call : nullptr;
    if (!c)
        return false;
    const uint16_t code = ClientResponseCode(c);
    if (code == 0)
        return false;
    log.info("sdf_cbk_uaCallFailed: respcode=%d", static_cast<int>(code));
    if (code != 401 && code != 407) {
        PostFailure(c, code);
        return true;
    }
    return RetryInviteWithCredentials(c, code, err);
}

void FillSipCallCallbacks(SdfCallbacks* table) {
    if (!table)
        return;
    table->newCallReceived = sdf_cbk_uaNewCallReceived;
    table->cancelReceived = sdf_cbk_uaCancelReceived;
    table->cancelCompleted = sdf_cbk_uaCancelCompleted;
    table->callAcknowledged = sdf_cbk_uaCallAcknowledged;
    table->failedCallAcknowledged = sdf_cbk_uaFailedCallAcknowledged;
    table->callAccepted = sdf_cbk_uaCallAccepted;
    table->callTerminateRequest = sdf_cbk_uaCallTerminateRequest;
    table->callTerminated = sdf_cbk_uaCallTerminated;
    table->callRedirected = sdf_cbk_uaCallRedirected;
    table->inProgress = sdf_cbk_uaInProgress;
    table->reInviteReceived = sdf_cbk_uaReInviteReceived;
    table->reInviteAcknowledged = sdf_cbk_uaReInviteAcknowledged;
    table->reInviteAccepted = sdf_cbk_uaReInviteAccepted;
    table->reInviteFailed = sdf_cbk_uaReInviteFailed;
    table->callFailed = sdf_cbk_uaCallFailed;
}
