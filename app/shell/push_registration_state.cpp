/*
 * Each setter stores the value before emitting, so a slot that reads it back already sees the new
 * one.
 */
#include "app/shell/push_registration_state.hpp"

namespace qm {

void PushRegistrationState::setRegistered(bool value) {
    if (registered_ == value) return;
    registered_ = value;
    emit registeredChanged();
}

void PushRegistrationState::setMessage(std::optional<QString> text) {
    if (message_ == text) return;
    message_ = std::move(text);
    emit messageChanged();
}

}  // namespace qm
