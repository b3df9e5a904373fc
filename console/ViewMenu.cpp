// The View menu.
#include "Monu.h"

namespace flashmon {

void TForm1::BuildViewMenu() {}

}  // namespace flashmon
