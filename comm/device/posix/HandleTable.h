// The process-wide table behind HANDLE values: each open device or event gets a value of
// its own, never reused, so a stale handle finds nothing instead of somebody else's object.
#pragma once

#include <atomic>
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
        std::shared_ptr<KernelObject> found = Find(handle);
        if (!found || found->kind() != T::kKind) return nullptr;
        return std::static_pointer_cast<T>(std::move(found));
    }

    // How many handles have been closed so far. An object found for a handle stays the one
    // behind it for as long as this count has not moved (values are never reused), so a caller
    // may keep what it found instead of looking it up on every call.
    std::uint64_t Removals() const { return removals_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::atomic<std::uint64_t> removals_ {0};
    std::unordered_map<std::uintptr_t, std::shared_ptr<KernelObject>> objects_;
    std::uintptr_t next_ = 0x1000;
};

HandleTable& Handles();

}  // namespace flashmon::device::posix
