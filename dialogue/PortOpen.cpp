/*
 * Sorts a port's refusals by the component's error code and words them for the user.
 * OpenSerialPort tries the open, closes a port left half open and returns the reason; a failure it
 * does not recognise travels on as the original exception. It borrows CannotCarryFlow for the flow
 * control case, while CannotDriveLines explains a failed line control. Both return an empty string
 * for a code they do not explain.
 */
#include "PortOpen.h"

#include "device/PortName.h"

namespace flashmon {

namespace {

enum class TPortKind : std::uint8_t { RawTcp, Rfc2217, Device };

// Works from the device name alone, so the answer is the same once the port is closed. A network
// target without a parsed URL counts as raw TCP.
TPortKind KindOf(const TComm& Port) {
    const device::PortTarget target = device::ResolvePortName(Port.DeviceName());
    if (target.kind != device::PortTarget::Kind::Network) return TPortKind::Device;
    return target.url && target.url->rfc2217 ? TPortKind::Rfc2217 : TPortKind::RawTcp;
}

// The raw TCP port's lack, said once for lines and flow control alike.
constexpr const char* kRawTcp =
    "a raw TCP port (socket://) carries the bytes alone, no modem lines (DTR, RTS, CTS) and no break; "
    "reach the line through RFC 2217 instead (rfc2217://HOST:PORT, ser2net's telnet(rfc2217) accepter)";

// An exception of another type gives 0, which matches neither code tested below, so it gets no
// explanation.
std::int32_t CodeOf(const std::exception& Error) {
    const auto* comm = dynamic_cast<const ECommError*>(&Error);
    return comm ? comm->Code() : 0;
}

}  // namespace

std::string OpenSerialPort(TComm& Port, TOpenRefusal* Refusal) {
    if (Refusal) *Refusal = TOpenRefusal::None;
    try {
        Port.Open();
    } catch (const ECommError& e) {
        const bool notSerial = e.Code() == static_cast<std::int32_t>(ERROR_INVALID_FUNCTION);
        // The code alone is not enough: without CTS or DTR flow control chosen, advice to change
        // it would not help, so the error is rethrown.
        const bool noModemLines = e.Code() == static_cast<std::int32_t>(ERROR_NOT_SUPPORTED) &&
                                  (Port.FlowControl() == TFlowControl::fcCTS || Port.FlowControl() == TFlowControl::fcDTR);
        if (!(notSerial || noModemLines) || !Port.Enabled()) throw;
        // Half open, with no worker: of no use, and it would hold the device.
        Port.Close();
        if (noModemLines) {
            if (Refusal) *Refusal = TOpenRefusal::FlowControl;
            // Never empty here: noModemLines has already established the one code CannotCarryFlow
            // answers to.
            return CannotCarryFlow(Port, e) +
                   ". Choose --flow none or xonxoff (in the window: Port > Flow control), then open it again.";
        }
        if (Refusal) *Refusal = TOpenRefusal::NotSerial;
        return Port.DeviceName() +
               " is not a serial device: it opens, but takes no serial settings. Name a serial port with --port "
               "DEVICE (flashmon --list-ports shows the serial ports).";
    }
    return {};
}

std::string CannotCarryFlow(const TComm& Port, const std::exception& Error) {
    if (CodeOf(Error) != static_cast<std::int32_t>(ERROR_NOT_SUPPORTED)) return {};
    return Port.DeviceName() + " cannot do hardware flow control: the output would wait for a CTS nobody reports (" +
           (KindOf(Port) == TPortKind::RawTcp
                ? std::string(kRawTcp)
                : std::string("its RFC 2217 server did not report the modem lines within a second of connecting")) +
           ")";
}

std::string CannotDriveLines(const TComm& Port, const std::exception& Error) {
    const std::int32_t code = CodeOf(Error);
    const TPortKind kind = KindOf(Port);
    if (code == static_cast<std::int32_t>(ERROR_NOT_SUPPORTED)) {
        return Port.DeviceName() + " cannot drive its lines: " +
               (kind == TPortKind::RawTcp
                    ? std::string(kRawTcp)
                    : std::string("its RFC 2217 server did not take the COM port option within a second of connecting, "
                                  "so it drives no line; check that the server's accepter is telnet(rfc2217)"));
    }
    // Limited to local devices: the same code from a network port returns empty.
    if (code == static_cast<std::int32_t>(ERROR_INVALID_FUNCTION) && kind == TPortKind::Device) {
        return Port.DeviceName() + " cannot drive its lines: the device has none (a pseudo-terminal, for one)";
    }
    return {};
}

}  // namespace flashmon
