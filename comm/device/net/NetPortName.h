// Which device names are network ports: a URL given as it stands, or a COM name whose
// device-map entry is a regular file holding one (so that Com1 itself can be a farm's port).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace flashmon::device::net {

// The URL name stands for, or nothing when name is no network port. A name that starts like a
// URL is one, well formed or not (the open then says what is wrong with it).
std::optional<std::string> NetPortUrl(std::string_view name);

}  // namespace flashmon::device::net
