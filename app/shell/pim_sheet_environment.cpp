/*
 * Looks up the enclosing presentation through the item's parents on each use and talks to it by
 * property and method name. A refusal set before the item is placed is kept, and pushed again when
 * the item's parent or window changes.
 */
#include "app/shell/pim_sheet_environment.hpp"

#include <QQuickItem>
#include <QQuickWindow>
#include <QVariant>

namespace qm {

PimSheetEnvironment::PimSheetEnvironment(QObject* attachee)
    : QObject(attachee), item_(qobject_cast<QQuickItem*>(attachee)) {
    if (item_) {
        // An item is placed in its sheet after its bindings may have run.
        connect(item_, &QQuickItem::parentChanged, this, [this] {
            pushRefusal();
            emit inSheetChanged();
        });
        connect(item_, &QQuickItem::windowChanged, this, [this] {
            pushRefusal();
            emit inSheetChanged();
        });
    }
}

QObject* PimSheetEnvironment::presentationOf(const QQuickItem* item) {
    // The item itself counts, and the nearest marked one wins, so of nested marks the inner is
    // found.
    for (const QQuickItem* at = item; at; at = at->parentItem()) {
        const QVariant marker = at->property(presentationMarker);
        if (marker.isValid()) {
            if (QObject* presentation = marker.value<QObject*>()) return presentation;
        }
    }
    return nullptr;
}

QObject* PimSheetEnvironment::presentation() const { return presentationOf(item_); }

void PimSheetEnvironment::setInteractiveDismissDisabled(bool disabled) {
    // The first assignment counts as a change even when it is false, the initial value.
    const bool changed = !set_ || disabled_ != disabled;
    disabled_ = disabled;
    set_ = true;
    pushRefusal();
    if (changed) emit interactiveDismissDisabledChanged();
}

void PimSheetEnvironment::pushRefusal() {
    // An item that uses only dismiss() must not overwrite the refusal another item of the same
    // sheet has set.
    if (!set_) return;
    if (QObject* presentation = this->presentation()) presentation->setProperty("contentDismissDisabled", disabled_);
}

void PimSheetEnvironment::dismiss() {
    if (QObject* presentation = this->presentation()) QMetaObject::invokeMethod(presentation, "dismiss");
}

}  // namespace qm
