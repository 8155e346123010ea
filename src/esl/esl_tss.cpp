#include "esl/esl_tss.h"

#include "esl/esl_exception.h"
#include "esl/esl_format.h"
#include "esl/esl_thread.h"

ESL_TSS_Adaptor_Base* ESL_TSS_Adaptor_Base::head_ = nullptr;

ESL_TSS_Adaptor_Base::ESL_TSS_Adaptor_Base()
    : tss_key_(ESL_OS::create_tss_key()), prev_(nullptr), next_(nullptr) {
    if (tss_key_ == static_cast<pthread_key_t>(~0u)) {
        esl_printf("Cannot allocate TSS key\n");
        throw ESL_Exception("Cannot allocate TSS key");
    }
    ESL_Guard<ESL_Mutex> guard(ESL_Thread_Manager::instance()->mutex());
    next_ = head_;
    if (head_)
        head_->prev_ = this;
    head_ = this;
}

ESL_TSS_Adaptor_Base::~ESL_TSS_Adaptor_Base() {
    unlink();
    ESL_ASSERT(ESL_OS::destroy_tss_key(tss_key_));
}

void ESL_TSS_Adaptor_Base::unlink() {
    ESL_Guard<ESL_Mutex> guard(ESL_Thread_Manager::instance()->mutex());
    if (!prev_ && !next_ && head_ != this)
        return; // already out of the list
    if (prev_) {
        ESL_ASSERT(prev_->next_ == this);
        prev_->next_ = next_;
    } else {
        ESL_ASSERT(head_ == this);
        head_ = next_;
    }
    if (next_) {
        ESL_ASSERT(next_->prev_ == this);
        next_->prev_ = prev_;
    }
    prev_ = nullptr;
    next_ = nullptr;
}

void ESL_TSS_Adaptor_Base::on_thread_start() {}

void ESL_TSS_Adaptor_Base::on_thread_exit() {}

void ESL_TSS_Adaptor_Base::thread_started() {
    ESL_Guard<ESL_Mutex> guard(ESL_Thread_Manager::instance()->mutex());
    for (ESL_TSS_Adaptor_Base* p = head_; p; p = p->next_)
        p->on_thread_start();
}

void ESL_TSS_Adaptor_Base::thread_exiting() {
    ESL_Guard<ESL_Mutex> guard(ESL_Thread_Manager::instance()->mutex());
    for (ESL_TSS_Adaptor_Base* p = head_; p; p = p->next_)
        p->on_thread_exit();
}
