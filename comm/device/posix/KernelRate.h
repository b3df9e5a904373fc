// Line rates beyond the Bnnn constants of <termios.h>, and a whole-state save/restore that
// keeps such a rate. Kept apart because the kernel's termios2 header cannot live beside
// <termios.h> in one file.
#pragma once

#include <cstddef>

namespace flashmon::device::posix {

// The kernel's view of the line settings, rate included, as an opaque blob.
struct KernelLineState {
    alignas(8) unsigned char bytes[96];
};

bool SaveKernelLineState(int fd, KernelLineState& state);
bool RestoreKernelLineState(int fd, const KernelLineState& state);

// Sets any rate in bits per second for both directions (Linux: BOTHER). False where the
// system has no such means or the driver refused outright.
bool SetKernelRate(int fd, unsigned rate);
// The output rate in bits per second, as the driver now runs it.
bool ReadKernelRate(int fd, unsigned& rate);

}  // namespace flashmon::device::posix
