// The Line menu.
#include "Monu.h"

namespace flashmon {

void TForm1::BuildLineMenu() {}

}  // namespace flashmon
