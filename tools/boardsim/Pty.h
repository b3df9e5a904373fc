// The board's end of the line: a pseudo-terminal whose slave side the console opens, raw from
// the start so no byte is echoed or translated before the console sets its own mode.
#pragma once

#include <string>

namespace boardsim {

class Pty {
public:
    // Throws std::runtime_error when no pseudo-terminal can be had.
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int master() const { return master_; }
    const std::string& slavePath() const { return slavePath_; }
    // Closes both ends: the console sees the device vanish.
    void close();
    // Holds the console's output in the console (its writes wait, as behind a receiver that
    // flow control holds off), or lets it go again. A pty's slave otherwise takes some 20 KiB
    // that nobody reads and hides them from the writer.
    void holdLine(bool hold);

    // Whether anyone but us has the line open. Off a real line what the board says while no
    // one listens is lost; a pty would keep it for the next opener. Opens and closes of the
    // slave are watched (inotify): watchFd() becomes readable when one comes, and
    // takeOpenings() counts afresh who has it open. Without the watch, someone always listens.
    int watchFd() const { return watch_; }
    void takeOpenings();
    bool listening() const { return watch_ < 0 || openers_ > 0; }
    // Drops what was sent to the line and not read: the last listener has gone.
    void dropUnread();

private:
    int master_ = -1;
    int slave_ = -1;  // held open so the line stays up while the console closes and reopens it
    int watch_ = -1;
    int openers_ = 0;  // other processes that have the line open
    int countOpeners() const;
    std::string slavePath_;
};

// Points the device-map entry `dir`/com<n> at `target`, replacing an earlier link (never a file
// or folder). Throws std::runtime_error on failure. Returns the link's path.
std::string mapComPort(const std::string& dir, unsigned n, const std::string& target);
// Removes the link when it still points at `target`.
void unmapComPort(const std::string& link, const std::string& target);

}  // namespace boardsim
