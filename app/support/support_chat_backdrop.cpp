#include "app/support/support_chat_backdrop.hpp"

#include <cmath>

#include <QPainter>
#include <QPainterPath>
#include <QQuickWindow>

#include "app/home/pim_palette.hpp"
#include "app/shell/symbol_image_provider.hpp"

namespace qm {

SupportChatBackdrop::SupportChatBackdrop(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setOpaquePainting(false);
    setAntialiasing(true);
}

std::vector<QRectF> SupportChatBackdrop::pawRects(const QSizeF& size) {
    std::vector<QRectF> rects;
    const int rows = int(std::floor(size.height() / rowStep));
    const int columns = int(std::floor(size.width() / columnStep));
    for (int row = 0; row <= rows; ++row) {
        const double y = row * rowStep + 35;
        const double offset = row % 2 == 0 ? 25 : 95;
        for (int column = 0; column <= columns; ++column) {
            rects.emplace_back(column * columnStep + offset, y, pawSide, pawSide);
        }
    }
    return rects;
}

void SupportChatBackdrop::paint(QPainter* painter) {
    const QSizeF area(width(), height());
    // The card's rounded top corners; the bottom runs on under the composer.
    QPainterPath card;
    card.addRoundedRect(QRectF(0, 0, area.width(), area.height() + cornerRadius * 2), cornerRadius, cornerRadius);
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setClipPath(card);
    QColor sage = PimPalette::sage();
    sage.setAlphaF(0.58f);
    painter->fillRect(QRectF(QPointF(0, 0), area), sage);

    // The paw drawn once, at the device's density, in pine.
    const qreal scale = window() ? window()->effectiveDevicePixelRatio() : 1.0;
    const int side = int(std::ceil(pawSide * scale));
    if (paw_.width() != side) {
        const QString pine = PimPalette::pine().name(QColor::HexRgb).mid(1);
        paw_ = SymbolImageProvider().requestImage(QStringLiteral("pawprint.fill/") + pine, nullptr, QSize(side, side));
    }
    painter->setOpacity(0.055);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    for (const QRectF& rect : pawRects(area)) painter->drawImage(rect, paw_);
    painter->setOpacity(1.0);
}

}  // namespace qm
