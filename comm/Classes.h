// The few class-library pieces the port component stands on: the object bases, the owned
// component, the general exception type and a re-entrant critical section. Plain C++, no GUI.
#pragma once

#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace flashmon {

class TObject {
public:
    virtual ~TObject() = default;
};

// An object whose settings can be copied from another of its kind.
class TPersistent : public TObject {
public:
    // Copies from Source; the base knows no source and raises.
    virtual void Assign(const TPersistent* Source);
};

// An owned component: destroying the owner destroys what it owns.
class TComponent : public TPersistent {
public:
    explicit TComponent(TComponent* AOwner);
    ~TComponent() override;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    TComponent* Owner() const { return FOwner; }
    const std::string& Name() const { return FName; }
    void SetName(const std::string& Value) { FName = Value; }

private:
    void InsertComponent(TComponent* Child);
    void RemoveComponent(TComponent* Child);

    TComponent* FOwner;
    std::string FName;
    std::vector<TComponent*> FComponents;
};

// The general exception type: it carries a message text.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string& Message) : std::runtime_error(Message) {}
    std::string Message() const { return what(); }
};

// Raised by the serial port component. Code is the device's error code the message names (0
// when none), for a host that tells one refusal from another.
class ECommError : public Exception {
public:
    explicit ECommError(const std::string& Message, std::int32_t Code = 0) : Exception(Message), FCode(Code) {}
    std::int32_t Code() const { return FCode; }

private:
    std::int32_t FCode;
};

// Re-entrant: the thread that holds it may enter again and leaves once per entry.
class TCriticalSection : public TObject {
public:
    void Enter() { FMutex.lock(); }
    void Leave() { FMutex.unlock(); }

private:
    std::recursive_mutex FMutex;
};

}  // namespace flashmon
