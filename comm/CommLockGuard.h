// Holds a component's lock for one scope, released on every way out.
#pragma once

#include "Comm.h"

namespace flashmon {

class TCommLockGuard {
public:
    explicit TCommLockGuard(TThreadComm& Comm) : FComm(Comm) { FComm.Lock(); }
    ~TCommLockGuard() { FComm.Unlock(); }
    TCommLockGuard(const TCommLockGuard&) = delete;
    TCommLockGuard& operator=(const TCommLockGuard&) = delete;

private:
    TThreadComm& FComm;
};

}  // namespace flashmon
