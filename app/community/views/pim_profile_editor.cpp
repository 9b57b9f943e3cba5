#include "app/community/views/pim_profile_editor.hpp"

#include "app/community/views/pim_community_model.hpp"

namespace qm {

PimProfileEditor::PimProfileEditor(QObject* parent) : QObject(parent) {}

QVariantMap PimProfileEditor::draftValue() const {
    QVariantMap map{{QStringLiteral("username"), QString::fromStdString(draft_.username)},
                    {QStringLiteral("displayName"), QString::fromStdString(draft_.displayName)},
                    {QStringLiteral("bio"), QString::fromStdString(draft_.bio)}};
    if (draft_.avatar) map.insert(QStringLiteral("avatar"), QString::fromStdString(*draft_.avatar));
    return map;
}

void PimProfileEditor::setAvatarFile(bool value) {
    if (avatarFile_ == value) return;
    avatarFile_ = value;
    emit avatarFileChanged();
}

void PimProfileEditor::fillDraft() {
    if (model_) setDraft(model_->profile());
}

void PimProfileEditor::takeOpeningLoad() {
    if (!model_) return;
    setDraft(model_->profile());
    setError(model_->error());
    setReady(!error_);
}

void PimProfileEditor::deleteAvatar() {
    if (model_) model_->startSetAvatar({});
}

void PimProfileEditor::setDraft(PimProfile draft) {
    if (draft_ == draft) return;
    draft_ = std::move(draft);
    emit draftChanged();
}

void PimProfileEditor::setReady(bool ready) {
    if (ready_ == ready) return;
    ready_ = ready;
    emit readyChanged();
}

void PimProfileEditor::setError(std::optional<QString> error) {
    if (error_ == error) return;
    error_ = std::move(error);
    emit errorChanged();
}

}  // namespace qm
