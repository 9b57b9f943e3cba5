// What a sheet's content knows of the presentation that shows it: how to
// close it, and how to refuse the user's Escape while it works.
//
// How a screen presents a sheet (QML, bound to a flag of its controller):
//
//     PimSheetPresentation {
//         presented: controller.reporting
//         onDismissed: controller.reporting = false   // every ending
//         sheet: Component { PimReportSheet { app: screen.app; postID: ... } }
//     }
//
// Each presentation makes its sheet afresh from `sheet`, so every opening
// starts from its initial state. Sheets stack: one presented from inside a
// sheet opens over it; the window below takes no input meanwhile. Escape
// closes the top sheet unless it refuses interactive dismissal (the
// presentation's `interactiveDismissDisabled`, or the content's own below);
// a click outside never closes it. The presenter may close it by lowering
// `presented`; `dismissed` follows every ending.
//
// Inside the sheet's content, any item reaches its presentation:
//
//     onClicked: PimSheetEnvironment.dismiss()            // "Готово"
//     PimSheetEnvironment.interactiveDismissDisabled: controller.busy
//
// PimSheet.qml (the sheet chrome: title row, close button, scrolling body)
// calls dismiss() from its close button, which works whatever the content
// is doing.
#pragma once

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

class QQuickItem;

namespace qm {

// The attached object of any item in a sheet's content. It finds the
// presentation through the item's parents when it is used, so it works from
// any depth of the content. Outside a sheet it does nothing.
class PimSheetEnvironment : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("PimSheetEnvironment is used as an attached property.")
    QML_ATTACHED(PimSheetEnvironment)
    Q_PROPERTY(bool interactiveDismissDisabled READ interactiveDismissDisabled WRITE setInteractiveDismissDisabled
                   NOTIFY interactiveDismissDisabledChanged)
    // Whether the item lies in a presented sheet.
    Q_PROPERTY(bool inSheet READ inSheet NOTIFY inSheetChanged)

public:
    // The property by which PimSheetPresentation.qml marks the item that
    // holds a sheet's content, naming the presentation.
    static constexpr const char* presentationMarker = "pimSheetPresentation";

    explicit PimSheetEnvironment(QObject* attachee);
    static PimSheetEnvironment* qmlAttachedProperties(QObject* object) { return new PimSheetEnvironment(object); }

    // The presentation whose sheet holds `item`, or null.
    static QObject* presentationOf(const QQuickItem* item);

    bool interactiveDismissDisabled() const noexcept { return disabled_; }
    void setInteractiveDismissDisabled(bool disabled);
    bool inSheet() const { return presentation() != nullptr; }

    // Closes the sheet that holds the item (its presentation then reports
    // `dismissed`).
    Q_INVOKABLE void dismiss();

signals:
    void interactiveDismissDisabledChanged();
    void inSheetChanged();

private:
    QObject* presentation() const;
    // Hands the refusal to the presentation (again once the item is placed).
    void pushRefusal();

    QPointer<QQuickItem> item_;
    bool disabled_ = false;
    bool set_ = false;
};

}  // namespace qm
