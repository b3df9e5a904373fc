#include "Classes.h"

#include <algorithm>

namespace flashmon {

void TPersistent::Assign(const TPersistent* Source) {
    // Reached only when no class on the way knew how to copy from Source.
    throw Exception(Source ? "Cannot assign this object to another kind"
                           : "Cannot assign nothing to an object");
}

TComponent::TComponent(TComponent* AOwner) : FOwner(AOwner) {
    if (FOwner) FOwner->InsertComponent(this);
}

TComponent::~TComponent() {
    // Owned components go first, newest first; each one unlinks itself from us as it goes,
    // so take it out of the list before destroying it.
    while (!FComponents.empty()) {
        TComponent* child = FComponents.back();
        FComponents.pop_back();
        child->FOwner = nullptr;
        delete child;
    }
    if (FOwner) FOwner->RemoveComponent(this);
}

void TComponent::InsertComponent(TComponent* Child) { FComponents.push_back(Child); }

void TComponent::RemoveComponent(TComponent* Child) {
    auto it = std::find(FComponents.begin(), FComponents.end(), Child);
    if (it != FComponents.end()) FComponents.erase(it);
}

}  // namespace flashmon
