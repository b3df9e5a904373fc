// What a HANDLE of the emulation stands for: a serial device or an event object.
#pragma once

#include "device/wintypes.h"

namespace flashmon::device::posix {

class KernelObject {
public:
    virtual ~KernelObject() = default;
    // CloseHandle: release whoever waits on the object. The object itself lives on while
    // a call on another thread still holds it.
    virtual void Close() {}
};

}  // namespace flashmon::device::posix
