// A reference-counted hash map for values that several threads walk, look up and
// remove at once. An item is never freed while somebody holds it: removing only
// marks it and runs OnRemove; the item is unlinked and OnFree runs when its last
// reference is given back. All items are also on one global list, so the map is
// walked without scanning buckets.
//
// The lock is held only inside each operation; the hooks run after it is
// released, so they may take other locks.
#pragma once

#include "diag/srpc/srpc_os.h"

#include <cstdint>

namespace _Lib_RchMap {

template <class K, class V, unsigned N>
class RchMap {
public:
    static_assert(N >= 2, "the map needs at least two bucket heads");

    struct Item {
        V value;
        K key;
        bool removed;
        int32_t refcount;
        RchMap* map;
        Item* next;
        Item* prev;
        Item* gnext;
        Item* gprev;
    };

    RchMap() : lock_(false, true) {
        for (unsigned i = 0; i < N; ++i)
            heads_[i] = nullptr;
    }
    // A derived map clears itself in its own destructor, so that its hooks (and
    // its Hash, which unlinking needs) still run.
    virtual ~RchMap() noexcept(false) { Clear(); }
    RchMap(const RchMap&) = delete;
    RchMap& operator=(const RchMap&) = delete;

    virtual uint32_t Hash(const K& key) const = 0;
    virtual bool Equal(const K& stored, const K& key) const = 0;
    virtual void OnRemove(Item*) {}
    virtual void OnFree(Item*) {}

    // The key's item (also one marked removed), inserted when absent and insert is
    // set; the item comes back with one more reference. Null when absent.
    Item* FindOrInsert(const K& key, bool insert) {
        uint32_t bucket = Hash(key) % (N - 1);
        RQ_Srpc::MutexLock lock(lock_);
        for (Item* it = heads_[bucket]; it != nullptr; it = it->next) {
            if (Equal(it->key, key)) {
                ++it->refcount;
                return it;
            }
        }
        if (!insert)
            return nullptr;
        Item* it_ = new Item{V(), key, false, 1, this, heads_[bucket], nullptr, gfirst_, nullptr};
        if (it_->next != nullptr) {
            RQ_SRPC_ASSERT(it_->next->prev == 0);
            it_->next->prev = it_;
        }
        if (it_->gnext != nullptr) {
            RQ_SRPC_ASSERT(it_->gnext->gprev == 0);
            it_->gnext->gprev = it_;
        }
        heads_[bucket] = it_;
        gfirst_ = it_;
        ++count_;
        return it_;
    }

    // The first item (not marked removed unless includeRemoved), with a reference.
    Item* First(bool includeRemoved = false) {
        RQ_Srpc::MutexLock lock(lock_);
        return Take(gfirst_, includeRemoved);
    }

    // The item after it, with a reference; then gives back the reference to it.
    Item* Next(Item* it, bool includeRemoved = false) {
        Item* next;
        {
            RQ_Srpc::MutexLock lock(lock_);
            next = Take(it->gnext, includeRemoved);
        }
        Release(it);
        return next;
    }

    // Marks the item removed and runs OnRemove the first time; the caller's
    // reference stays.
    void Remove(Item* it) {
        bool first;
        {
            RQ_Srpc::MutexLock lock(lock_);
            int32_t refcount = it->refcount;
            RQ_SRPC_ASSERT(refcount > 0);
            first = !it->removed;
            it->removed = true;
        }
        if (first)
            OnRemove(it);
    }

    // Gives back one reference; the last one of a removed item frees it (true).
    bool Release(Item* it) {
        {
            RQ_Srpc::MutexLock lock(lock_);
            if (--it->refcount > 0 || !it->removed)
                return false;
            Unlink(it);
        }
        OnFree(it);
        delete it;
        return true;
    }

    // One more reference, for a holder of one.
    void AddRef(Item* it) {
        RQ_Srpc::MutexLock lock(lock_);
        ++it->refcount;
    }

    V Value(Item* it) {
        RQ_Srpc::MutexLock lock(lock_);
        return it->value;
    }

    void SetValue(Item* it, V value) {
        RQ_Srpc::MutexLock lock(lock_);
        it->value = value;
    }

    int Count() {
        RQ_Srpc::MutexLock lock(lock_);
        return count_;
    }

    bool IsRemoved(Item* it) {
        RQ_Srpc::MutexLock lock(lock_);
        return it->removed;
    }

    int RefCount(Item* it) {
        RQ_Srpc::MutexLock lock(lock_);
        return it->refcount;
    }

    // Removes and frees every item, whatever references are held elsewhere (they
    // become invalid). Only for the owner's end, once no other thread uses the map.
    void Clear() {
        for (Item* it = First(true); it != nullptr;) {
            {
                RQ_Srpc::MutexLock lock(lock_);
                it->refcount = 1;
            }
            Remove(it);
            it = Next(it, true);
        }
    }

private:
    Item* Take(Item* from, bool includeRemoved) {
        Item* it = from;
        while (it != nullptr && it->removed && !includeRemoved)
            it = it->gnext;
        if (it != nullptr)
            ++it->refcount;
        return it;
    }

    void Unlink(Item* it_) {
        RQ_SRPC_ASSERT(it_->map == this);
        if (it_->prev != nullptr) {
            it_->prev->next = it_->next;
        } else {
            Item*& hlh_ = heads_[Hash(it_->key) % (N - 1)];
            RQ_SRPC_ASSERT(hlh_ == it_);
            hlh_ = it_->next;
        }
        if (it_->next != nullptr)
            it_->next->prev = it_->prev;
        if (it_->gprev != nullptr) {
            it_->gprev->gnext = it_->gnext;
        } else {
            RQ_SRPC_ASSERT(gfirst_ == it_);
            gfirst_ = it_->gnext;
        }
        if (it_->gnext != nullptr)
            it_->gnext->gprev = it_->gprev;
        --count_;
    }

    RQ_Srpc::Mutex lock_;
    Item* heads_[N];
    int count_ = 0;
    Item* gfirst_ = nullptr;
};

} // namespace _Lib_RchMap
