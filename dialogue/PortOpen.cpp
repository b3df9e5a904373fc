#include "PortOpen.h"

namespace flashmon {

std::string OpenSerialPort(TComm& Port) {
    try {
        Port.Open();
    } catch (const ECommError& e) {
        if (e.Code() != static_cast<std::int32_t>(ERROR_INVALID_FUNCTION) || !Port.Enabled()) throw;
        // Half open, with no worker: of no use, and it would hold the device.
        Port.Close();
        return Port.DeviceName() +
               " is not a serial device: it opens, but takes no serial settings. Name a serial port with --port "
               "DEVICE (flashmon --list-ports shows the serial ports).";
    }
    return {};
}

}  // namespace flashmon
