/*
 * One process-wide atomic pointer holds the notice; each object saves the pointer it replaced and
 * puts it back when destroyed, so nested notices unwind in order.
 */
#include "InterruptNotice.h"

#include <atomic>

namespace {

std::atomic<const char*> current{nullptr};

}  // namespace

InterruptNotice::InterruptNotice(const char* text) : previous_(current.exchange(text)) {}

InterruptNotice::~InterruptNotice() { current.store(previous_); }

void InterruptNotice::Set(const char* text) { current.store(text); }

const char* InterruptNotice::Current() { return current.load(); }
