// What the command line asks of the window at start-up. Empty fields leave the window as it is
// designed.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "LineFormat.h"
#include "SessionLog.h"
#include "Settings.h"

namespace flashmon {

struct TStartOptions {
    // The device Comm1 opens instead of its stored DeviceName.
    std::string Port;
    // The line's speed, framing and flow control instead of the design's 57600 8N1.
    TLineChoices Line;
    // Where Port > Remember writes (the user's own file when none), and whose remembered port,
    // line and View choices are taken at start-up under what is given above.
    std::shared_ptr<TSettings> Settings;
    // The image file, taken as if chosen with File Open.
    std::string Image;
    // Where File Open starts instead of its designed folder.
    std::string InitialDir;
    // Where received lines are kept.
    std::unique_ptr<TSessionLog> Log;
    // Told of each image file chosen (File Open or Image), with its full path.
    std::function<void(const std::string&)> OnImageChosen;
};

}  // namespace flashmon
