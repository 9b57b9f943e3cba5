// The pawprint pattern behind the support chat's messages.
#pragma once

#include <vector>

#include <QImage>
#include <QQuickPaintedItem>
#include <QRectF>
#include <QSizeF>
#include <QtQml/qqmlregistration.h>

namespace qm {

// Sage at opacity 0.58 over the whole item, and pine paws at opacity 0.055,
// 24 points square, every 150 points across and 140 down, every other row
// shifted by 70; the pattern overhangs the right and bottom edges. Hidden
// from accessibility.
class SupportChatBackdrop : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT

public:
    static constexpr double columnStep = 150;
    static constexpr double rowStep = 140;
    static constexpr double pawSide = 24;
    // The conversation card's corners, which the pattern follows at the top.
    static constexpr double cornerRadius = 22;

    explicit SupportChatBackdrop(QQuickItem* parent = nullptr);

    // Where the paws go for an area of `size`: rows 0 ... floor(H / 140) at
    // y = row × 140 + 35, columns 0 ... floor(W / 150) at x = column × 150 +
    // 25 (even rows) or + 95 (odd rows).
    static std::vector<QRectF> pawRects(const QSizeF& size);

    void paint(QPainter* painter) override;

private:
    QImage paw_;
};

}  // namespace qm
