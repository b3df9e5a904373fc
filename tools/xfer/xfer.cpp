// flashmon-xfer: sends or receives one file with one protocol over a port, then prints how it
// ended and, for a send, the CRC-32 of the bytes sent (as a boot loader's crc32 prints it).
//   flashmon-xfer --port PATH [--baud N] send xmodem|xmodem-crc|xmodem-1k|ymodem|kermit|srec FILE
//                 [--address HEX] [--gap MS]
//   flashmon-xfer --port PATH [--baud N] receive xmodem|xmodem-crc|xmodem-1k|ymodem DEST
// With --uboot ADDR, a send is the whole U-Boot dialogue: the prompt, loadx/loady/loadb/loads
// at ADDR, the transfer, then crc32 compared with ours (--then CMD: typed after a match).
// Exit status: 0 completed, 1 failed, 2 stopped (SIGINT/SIGTERM), 3 cancelled by the other
// side, 4 timed out, 5 the board's crc32 differs, 64 usage or a file refused before anything
// was sent.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Checks.h"
#include "Comm.h"
#include "Driver.h"
#include "Image.h"
#include "Kermit.h"
#include "SrecordText.h"
#include "UbootLoad.h"
#include "Xmodem.h"

using namespace flashmon;
using namespace flashmon::protocols;

namespace {
// The only state shared with the signal handler. The handler does nothing but set it, and the
// transfer calls in main are handed it, so a stop goes through them and the port is still closed
// and the outcome printed.
std::atomic<bool> gStop{false};
void OnSignal(int) { gStop = true; }

// Prints the reason and the syntax, then returns 64 so that a caller can refuse and exit in one
// statement. Why is used only during the call, which is why callers may pass the c_str() of a
// temporary string.
int Usage(const char* Why) {
    std::fprintf(stderr,
                 "flashmon-xfer: %s\n"
                 "usage: flashmon-xfer --port PATH [--baud N] send xmodem|xmodem-crc|xmodem-1k|ymodem|kermit|srec FILE "
                 "[--address HEX] [--gap MS]\n"
                 "       flashmon-xfer --port PATH [--baud N] receive xmodem|xmodem-crc|xmodem-1k|ymodem DEST\n",
                 Why);
    return 64;
}

// Maps the engine's outcome to the exit status scripts see. An outcome without its own case falls
// to 1, so a new one reads as a failure until it is given a number here.
int ExitStatus(TOutcome Outcome) {
    switch (Outcome) {
        case TOutcome::Completed: return 0;
        case TOutcome::Stopped: return 2;
        case TOutcome::PeerCancelled: return 3;
        case TOutcome::TimedOut: return 4;
        case TOutcome::Mismatch: return 5;
        default: return 1;
    }
}

// Pairs the number typed after --baud with the port library's enumerator for it.
struct TRate {
    int Bits;
    TBaudRate Rate;
};
const TRate kRates[] = {{9600, TBaudRate::br9600},     {19200, TBaudRate::br19200},   {38400, TBaudRate::br38400},
                        {57600, TBaudRate::br57600},   {115200, TBaudRate::br115200}, {230400, TBaudRate::br230400},
                        {460800, TBaudRate::br460800}, {921600, TBaudRate::br921600}};
}  // namespace

// Works in stages: parse, check, build an engine for a send, then open the port. Every usage or
// file error returns before Open, so a refused command sends nothing.
int main(int argc, char** argv) {
    std::string port, direction, protocol, file;
    int baud = 115200;
    std::uint32_t address = 0;
    // Kept apart from address because 0 is a valid address: "--address 0" must differ from no
    // option at all.
    bool addressGiven = false;
    TMs gap = 10;
    bool uboot = false;
    std::string then;
    std::vector<std::string> plain;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // False for the last argument. An option that needs a value but comes last thus matches
        // none of the branches below and is refused by the "--" test.
        const bool hasValue = i + 1 < argc;
        if (arg == "--port" && hasValue) {
            port = argv[++i];
        } else if (arg == "--baud" && hasValue) {
            baud = std::atoi(argv[++i]);
        } else if (arg == "--address" && hasValue) {
            // Base 16 takes the digits with or without 0x, so 80000 and 0x80000 give the same
            // address. --uboot writes the same variable, so the later of the two wins.
            address = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 16));
            addressGiven = true;
        } else if (arg == "--uboot" && hasValue) {
            address = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 16));
            addressGiven = true;
            uboot = true;
        } else if (arg == "--then" && hasValue) {
            then = argv[++i];
        } else if (arg == "--gap" && hasValue) {
            gap = std::atoi(argv[++i]);
        } else if (arg.starts_with("--")) {
            return Usage(("unknown option " + arg).c_str());
        } else {
            plain.push_back(arg);
        }
    }
    if (port.empty() || plain.size() != 3) return Usage("give --port, a direction, a protocol and a file");
    direction = plain[0];
    protocol = plain[1];
    file = plain[2];
    TBaudRate rate{};
    bool rateKnown = false;
    // Text that is no number gives 0 from atoi, which matches no row. Past this check baud is one
    // of the table's rates, so the division by it further down can't be by zero.
    for (const TRate& r : kRates)
        if (r.Bits == baud) rate = r.Rate, rateKnown = true;
    if (!rateKnown) return Usage("the rate is none of 9600 ... 921600");

    const bool isXmodemFamily = protocol == "xmodem" || protocol == "xmodem-crc" || protocol == "xmodem-1k" ||
                                protocol == "ymodem";
    // The last arm also catches kermit, srec and unknown names, so kind means something only when
    // isXmodemFamily is true.
    const TXmodemKind kind = protocol == "xmodem"       ? TXmodemKind::Checksum
                             : protocol == "xmodem-crc" ? TXmodemKind::Crc
                             : protocol == "xmodem-1k"  ? TXmodemKind::OneK
                                                        : TXmodemKind::Ymodem;

    // Declared before engine and so destroyed after it. For a receive it stays empty and engine
    // stays null, which later code uses to tell the directions apart.
    TImage image;
    std::unique_ptr<TEngine> engine;
    if (direction == "send") {
        image = LoadImage(file);
        if (!image.Error.empty()) {
            std::fprintf(stderr, "flashmon-xfer: %s\n", image.Error.c_str());
            return 64;
        }
        if (image.Gaps > 0)
            std::fprintf(stderr, "flashmon-xfer: %u bytes between the image's records are sent as 0xFF\n", image.Gaps);
        if (isXmodemFamily) {
            engine = std::make_unique<TXmodemSender>(kind, image.Bytes, file);
        } else if (protocol == "kermit") {
            engine = std::make_unique<TKermitSender>(image.Bytes, file);
        } else if (protocol == "srec") {
            // An image's own addresses unless told where; a binary at the address given.
            const std::uint32_t at = addressGiven ? address : image.Address;
            // The last argument shrinks as the rate grows: integer division gives 1041 at 9600 and
            // 86 at 115200.
            engine = std::make_unique<TSrecordSender>(at, image.Bytes, gap, 10'000'000 / baud);
        } else {
            return Usage(("no protocol " + protocol).c_str());
        }
        if (uboot) {
            TUbootOptions options;
            options.Load = isXmodemFamily ? (kind == TXmodemKind::Ymodem ? "loady" : "loadx")
                           : protocol == "kermit" ? "loadb"
                                                  : "loads";
            options.Address = address;
            options.Then = then;
            // The dialogue takes ownership of the protocol engine and replaces it in the same
            // pointer, so the code below drives either one the same way.
            engine = std::make_unique<TUbootLoad>(options, std::move(engine), image.Bytes);
        }
    } else if (direction == "receive") {
        if (!isXmodemFamily) return Usage("receive takes xmodem, xmodem-crc, xmodem-1k or ymodem");
    } else {
        return Usage("the direction is send or receive");
    }

    // Installed before the port is opened; until here a signal has its default effect.
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
    TComm comm(nullptr);
    comm.SetDeviceName(port);
    comm.SetBaudRate(rate);
    try {
        comm.Open();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "flashmon-xfer: %s: %s\n", port.c_str(), error.what());
        return 1;
    }
    TCommLink link(comm);
    const auto progress = [&engine](const TEngine& Engine) {
        // The cast yields null for a plain send and also for a receive, where engine itself is
        // null, so only a U-Boot dialogue prints console text.
        if (auto* dialogue = dynamic_cast<TUbootLoad*>(engine.get())) {
            const std::string said = dialogue->TakeConsole();
            std::fwrite(said.data(), 1, said.size(), stderr);
        }
        // The carriage return redraws one line in place. Progress goes to stderr, leaving stdout
        // to the result lines.
        std::fprintf(stderr, "\rprogress %lld/%lld", static_cast<long long>(Engine.Done()),
                     static_cast<long long>(Engine.Total()));
    };
    TDriveResult result;
    std::string saved;
    if (engine) {
        result = Drive(*engine, link, gStop, progress);
    } else {
        result = ReceiveFile(kind, file, link, gStop, saved, progress);
    }
    comm.Close();
    // Picks up console text that arrived after the last progress call, which would otherwise be
    // lost.
    if (auto* dialogue = dynamic_cast<TUbootLoad*>(engine.get())) {
        const std::string said = dialogue->TakeConsole();
        std::fwrite(said.data(), 1, said.size(), stderr);
    }
    std::fprintf(stderr, "\n");
    std::printf("outcome: %s\n", OutcomeName(result.Outcome));
    if (!result.Message.empty()) std::printf("message: %s\n", result.Message.c_str());
    if (engine) {
        // The CRC is computed here from the loaded image, whatever the outcome, so its presence
        // doesn't mean the transfer completed.
        std::printf("bytes: %zu\naddress: %08x\ncrc32: %08x\nresends: %d\n", image.Bytes.size(), image.Address,
                    Crc32(image.Bytes), engine->Resends());
    } else if (!saved.empty()) {
        std::printf("saved: %s\n", saved.c_str());
    }
    return ExitStatus(result.Outcome);
}
