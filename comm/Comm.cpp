// The component's lock, its open state and the one way its errors are raised.
#include "Comm.h"

namespace flashmon {

void RaiseCommError(const std::string& Text, std::int32_t Code) {
    // The code takes the place of the one "%d"; nothing else in Text is interpreted.
    std::string message = Text;
    std::size_t at = message.find("%d");
    if (at != std::string::npos) message.replace(at, 2, std::to_string(Code));
    throw ECommError(message, Code);
}

void TThreadComm::Lock() { FCriticalSection->Enter(); }

void TThreadComm::Unlock() { FCriticalSection->Leave(); }

bool TThreadComm::Enabled() const { return FEnabled; }

void TThreadComm::CheckOpen() {
    if (Enabled()) RaiseCommError("Port already assigned (open) (Error: %d)", -1);
}

}  // namespace flashmon
