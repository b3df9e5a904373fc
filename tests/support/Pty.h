// A pseudo-terminal pair: the test plays the board on the master side, and the code under test
// opens the slave by its path. Both descriptors are close-on-exec, so a started program holds
// neither. POSIX only.
#pragma once

#include <string>

namespace flashmon::test {

class Pty {
public:
    enum class SlaveSide {
        Closed,   // opened again by path, by the code under test
        Open,     // kept open as it came, so the master never sees a hang-up
        OpenRaw,  // kept open in raw mode: nothing is echoed or translated before the code under
                  // test sets the line up, and the master never sees a hang-up
    };
    // Throws std::system_error when no pair can be had.
    explicit Pty(SlaveSide Mode);
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int Master() const { return FMaster; }
    int Slave() const { return FSlave; }
    const std::string& SlavePath() const { return FSlavePath; }

    // Reads and writes on the master return at once instead of blocking.
    void SetMasterNonBlocking();
    // The board goes away: the slave's side sees a hang-up.
    void CloseMaster();
    // Both sides closed, as an unplugged adapter leaves them.
    void Close();

private:
    int FMaster = -1;
    int FSlave = -1;
    std::string FSlavePath;
};

}  // namespace flashmon::test
