// Where one board's run stands, drawn from the JSON records its headless run prints on
// standard error (--progress=json), one object a line.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace flashmon::station {

struct TRunProgress {
    std::string Stage;        // the run's stage ("waiting", "transfer", ...)
    int Percent = 0;
    double BytesPerSecond = 0;
    std::string Status;       // the last status or message the run showed
    std::string Reason;       // the run's last own note: why it ended, when it failed
    std::optional<int> Exit;  // the exit status the run announced in its last record
};

// Takes one line into Progress. False for a line that is no record (a crash's last words, say):
// Progress is left as it was.
bool TakeProgressLine(std::string_view Line, TRunProgress& Progress);

}  // namespace flashmon::station
