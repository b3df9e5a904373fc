// Binary bytes as S-record text for a boot loader that reads records line by line and answers
// nothing: data records of 32 bytes (S1, S2 or S3, the shortest that holds the highest address),
// each line followed by a pause so the reader keeps up, then the end record (S9, S8 or S7) that
// gives the start address. The receiver's output is let pass (its own verify tells the truth).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Engine.h"

namespace flashmon::protocols {

// The records for Data at Address, each ended with CR LF; the end record last.
std::vector<std::string> SrecordLines(std::uint32_t Address, std::string_view Data, int PerRecord = 32);

class TSrecordSender : public TEngine {
public:
    // LineGap: the pause after each line, on top of its time on the wire (CharMicros a
    // character), as the writes only queue it.
    TSrecordSender(std::uint32_t Address, std::string_view Data, TMs LineGap, std::int64_t CharMicros = 0);
    void Start(TMs Now) override;
    void Input(std::string_view, TMs) override {}
    void Tick(TMs Now) override;
    void Stop(TMs Now) override;

private:
    std::vector<std::string> FLines;
    std::vector<std::int64_t> FBytesAfter;  // payload bytes sent once a line is out
    std::size_t FNext = 0;
    TMs FLineGap;
    std::int64_t FCharMicros;
    TMs FDue = 0;
};

}  // namespace flashmon::protocols
