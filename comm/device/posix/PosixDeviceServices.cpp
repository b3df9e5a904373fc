// (being written: placeholder so the tree links)
#include <cstdlib>
#include "device/DeviceServices.h"
namespace flashmon::device {
DeviceServices& PlatformDeviceServices() { std::abort(); }
}
