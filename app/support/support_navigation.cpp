#include "app/support/support_navigation.hpp"

namespace qm {

void SupportNavigation::setPresented(bool value) {
    if (presented_ == value) return;
    presented_ = value;
    emit presentedChanged();
}

}  // namespace qm
