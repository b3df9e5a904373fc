/*
 * Maps handle values to shared objects under one mutex. Find and Remove hand out a shared_ptr of
 * their own, so an object in use on one thread outlives its removal by another.
 */
#include "HandleTable.h"

namespace flashmon::device::posix {

HANDLE HandleTable::Add(std::shared_ptr<KernelObject> object) {
    std::lock_guard lock(mutex_);
    std::uintptr_t value = next_;
    next_ += 4;
    objects_.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<KernelObject> HandleTable::Find(HANDLE handle) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == objects_.end() ? nullptr : it->second;
}

std::shared_ptr<KernelObject> HandleTable::Remove(HANDLE handle) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == objects_.end()) return nullptr;
    std::shared_ptr<KernelObject> object = std::move(it->second);
    objects_.erase(it);
    // Counted after the erase and still under the lock, so a caller that sees the new count and
    // looks the handle up again finds nothing.
    removals_.fetch_add(1, std::memory_order_release);
    return object;
}

HandleTable& Handles() {
    static HandleTable table;
    return table;
}

}  // namespace flashmon::device::posix
