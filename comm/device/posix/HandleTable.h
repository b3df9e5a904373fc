// The process-wide table behind HANDLE values: each open device or event gets a value of
// its own, never reused, so a stale handle finds nothing instead of somebody else's object.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "KernelObject.h"

namespace flashmon::device::posix {

class HandleTable {
public:
    HANDLE Add(std::shared_ptr<KernelObject> object);
    std::shared_ptr<KernelObject> Find(HANDLE handle);
    // Takes the object out of the table; the caller closes it.
    std::shared_ptr<KernelObject> Remove(HANDLE handle);

    template <class T>
    std::shared_ptr<T> FindAs(HANDLE handle) {
        return std::dynamic_pointer_cast<T>(Find(handle));
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects_;
    std::uintptr_t next_ = 0x1000;
};

HandleTable& Handles();

}  // namespace flashmon::device::posix
