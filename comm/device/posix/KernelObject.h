// What a HANDLE of the emulation stands for: a serial device or an event object.
#pragma once

#include "device/wintypes.h"

namespace flashmon::device::posix {

class KernelObject {
public:
    // What the object is: told apart without a dynamic_cast, which every transfer would pay.
    enum class Kind { Device, Event };

    explicit KernelObject(Kind kind) : kind_(kind) {}
    virtual ~KernelObject() = default;
    Kind kind() const { return kind_; }
    // CloseHandle: release whoever waits on the object. The object itself lives on while
    // a call on another thread still holds it.
    virtual void Close() {}

private:
    const Kind kind_;
};

}  // namespace flashmon::device::posix
