// Connecting a network port (rfc2217:// or socket://): a non-blocking TCP socket with the
// options of a serial line, or the reason it could not be had, in words that say what to check.
#pragma once

#include <string>

#include "NetUrl.h"
#include "Socket.h"

namespace flashmon::device::net {

// Connects to where, the place url names; sock::kNone with failure set when it cannot. Once a
// connect to url has failed or its connection was lost (ConnectionLost), the next ones do not
// wait for a host that does not answer: the connect goes on in the background, this call
// looks for its result a moment (kRetryLook) and a later one takes it.
sock::Handle ConnectPort(const std::string& url, const NetUrl& where, std::string& failure);

// The connection to url has ended: whoever connects to it again retries.
void ConnectionLost(const std::string& url);

}  // namespace flashmon::device::net
