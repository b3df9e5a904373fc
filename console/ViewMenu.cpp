// The View menu.
#include "Monu.h"

namespace flashmon {

void TForm1::BuildViewMenu() {}

void TForm1::SaveViewChoices(QSettings&) const {}

void TForm1::LoadViewChoices(QSettings&) {}

}  // namespace flashmon
