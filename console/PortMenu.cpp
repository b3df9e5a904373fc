// The Port menu.
#include "Monu.h"

namespace flashmon {

void TForm1::BuildPortMenu() {}

}  // namespace flashmon
