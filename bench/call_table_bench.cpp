// The session manager's call-object table: adding and deleting a call while the
// table holds its last free place, looking a call up in the full table (as the
// decoder does for each received message), and the walk over the queued events
// that every delete runs, with a hundred to a thousand events waiting.
#include "control/session_manager.h"
#include "sim/sim_path.h"

#include "core/qd_sip_event.h"
#include "esl/esl_object_manager.h"
#include "sip/call_object_table.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// A simulation root of its own, the library, a manager without "SIP_dispatch"
// (posted events stay queued) and the empty table; undone at the end.
class TableBench {
public:
    TableBench() {
        char dir[] = "/tmp/qd-bench-calltable-XXXXXX";
        if (::mkdtemp(dir))
            root_ = dir;
        qd::sim::set_root(root_.c_str());
        ESL_Object_Manager::initialize();
        SdfCallbacks callbacks = sdf_fn_uaCallbacks();
        callbacks.freeAppData = FreeCallObjectAppData;
        sdf_ivk_uaSetCallbacks(&callbacks);
        manager_ = new QDSessionManager(nullptr, false);
        SipError err;
        ready_ = InitCallObjectTable(&err);
    }
    ~TableBench() {
        // The queued events give back the references they were posted with.
        while (QDEvent* event = manager_ ? manager_->TakeEvent(0) : nullptr) {
            if (auto* sip = dynamic_cast<SipEvent*>(event))
                sdf_ivk_uaFreeCallObject(sip->GetCallObject());
            event->release();
        }
        delete manager_;
        FreeCallObjectTable();
        for (SdfCallObject* call : calls_)
            sdf_ivk_uaFreeCallObject(call);
        sdf_ivk_uaSetCallbacks(nullptr);
        ESL_Object_Manager::finalize();
        qd::sim::set_root(nullptr);
        std::error_code ignored;
        if (!root_.empty())
            std::filesystem::remove_all(root_, ignored);
    }
    TableBench(const TableBench&) = delete;
    TableBench& operator=(const TableBench&) = delete;

    bool ready() const { return ready_ && manager_; }
    QDSessionManager& manager() { return *manager_; }

    // A call of its own Call-ID, kept (one reference) until the end.
    SdfCallObject* call(const std::string& callId) {
        SdfCallObject* call = nullptr;
        SipError err;
        if (!sdf_ivk_uaInitCall(&call, &err))
            return nullptr;
        sdf_ivk_uaSetCallIdInCallObjectKey(call->commonInfo->key, callId.c_str(), &err);
        sdf_ivk_uaSetTagInCallObjectKey(call->commonInfo->key, SDF_KEY_FROM, "bench-tag", &err);
        call->commonInfo->key->caller = true;
        calls_.push_back(call);
        return call;
    }

    // n calls in the table.
    bool fill(int n) {
        for (int i = 0; i < n; ++i) {
            SdfCallObject* c = call("table-" + std::to_string(i) + "@10.0.0.1");
            if (!c || !manager_->AddCallToHash(c))
                return false;
        }
        return true;
    }

    // n SIP events queued for `calls` calls (the events take turns).
    bool queue_events(int n, int calls) {
        std::vector<SdfCallObject*> owners;
        for (int i = 0; i < calls; ++i) {
            SdfCallObject* c = call("queued-" + std::to_string(i) + "@10.0.0.1");
            if (!c)
                return false;
            owners.push_back(c);
        }
        SipError err;
        for (int i = 0; i < n; ++i) {
            SdfCallObject* c = owners[static_cast<size_t>(i % calls)];
            sdf_ivk_uaAddRefCallObject(c, &err); // the event's reference
            manager_->PostEvent(new SipEvent(QD_Sip_Ringing, c));
        }
        return true;
    }

private:
    std::string root_;
    QDSessionManager* manager_ = nullptr;
    bool ready_ = false;
    std::vector<SdfCallObject*> calls_;
};

// Add a call to a table with one free place (it is then full) and delete it again.
void BM_CallTableAddDeleteAtTheLimit(benchmark::State& state) {
    TableBench bench;
    if (!bench.ready() || !bench.fill(static_cast<int>(CALL_OBJECT_TABLE_MAX_CALLS) - 1)) {
        state.SkipWithError("no call-object table");
        return;
    }
    SdfCallObject* call = bench.call("moving@10.0.0.2");
    for (auto _ : state) {
        if (!bench.manager().AddCallToHash(call) || !bench.manager().DeleteCallFromHash(call)) {
            state.SkipWithError("add or delete failed");
            break;
        }
    }
}
BENCHMARK(BM_CallTableAddDeleteAtTheLimit);

// Look a call up in the full table under its lock, as the decoder does.
void BM_CallTableFindInFullTable(benchmark::State& state) {
    TableBench bench;
    if (!bench.ready() || !bench.fill(static_cast<int>(CALL_OBJECT_TABLE_MAX_CALLS))) {
        state.SkipWithError("no call-object table");
        return;
    }
    SdfCallObject* wanted = bench.call("table-57@10.0.0.1");
    CallObjectHashKey lookup{wanted->commonInfo->key, nullptr};
    for (auto _ : state) {
        CallObjectTableGuard guard;
        void* found = sdf_ivk_uaHashFetch(GetCallObjectTable(), &lookup);
        benchmark::DoNotOptimize(found);
        if (found)
            sdf_ivk_uaHashRelease(GetCallObjectTable(), &lookup);
    }
}
BENCHMARK(BM_CallTableFindInFullTable);

// The walk of a delete over the queued events, none of which is of the call.
void BM_InvalidateQueuedEvents(benchmark::State& state) {
    TableBench bench;
    if (!bench.ready() || !bench.queue_events(static_cast<int>(state.range(0)), 100)) {
        state.SkipWithError("no call-object table");
        return;
    }
    SdfCallObject* other = bench.call("not-queued@10.0.0.3");
    for (auto _ : state)
        bench.manager().InvalidateQueuedEvents(other->commonInfo->key);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_InvalidateQueuedEvents)->Arg(100)->Arg(1000);

} // namespace
