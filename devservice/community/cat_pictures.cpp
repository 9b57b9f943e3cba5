/*
 * Draws cartoon cats with QPainter and returns them as JPEG bytes. A Painter owns the image and
 * one random generator started from the seed, and the two public functions take the backdrop,
 * coat, placement and pose details from it in turn. The order of those draws is therefore part of
 * the result: an added, removed or moved draw changes what follows it for a given seed. Painting
 * goes from back to front, with the backdrop first, then the body, the head and, for a playful
 * cat, the yarn.
 */
#include "devservice/community/cat_pictures.hpp"

#include <cmath>
#include <random>

#include <QBuffer>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

namespace qm::devservice {
namespace {

// The colours of one cat. The fur and shade are used on every coat, while stripes and patches are
// skipped when their alpha is 0.
struct Coat {
    QColor fur;
    QColor shade;
    QColor stripes;  // alpha 0: no stripes
    QColor patch;    // alpha 0: no patches
};

// A random index picks the row, so adding or reordering rows gives existing seeds other coats.
const Coat coats[] = {
    {QColor(0xE0, 0x8A, 0x3C), QColor(0xC0, 0x6A, 0x26), QColor(0xB0, 0x5A, 0x1E), QColor(0, 0, 0, 0)},        // ginger tabby
    {QColor(0x8A, 0x8D, 0x91), QColor(0x6E, 0x71, 0x75), QColor(0x55, 0x58, 0x5C), QColor(0, 0, 0, 0)},        // grey tabby
    {QColor(0x2B, 0x2B, 0x2E), QColor(0x1C, 0x1C, 0x1E), QColor(0, 0, 0, 0), QColor(0, 0, 0, 0)},              // black
    {QColor(0xF4, 0xF1, 0xEA), QColor(0xD9, 0xD4, 0xC8), QColor(0, 0, 0, 0), QColor(0xE0, 0x8A, 0x3C)},        // calico
    {QColor(0xE9, 0xD3, 0xB0), QColor(0xCF, 0xB5, 0x8E), QColor(0, 0, 0, 0), QColor(0x7A, 0x5A, 0x44)},        // cream with points
    {QColor(0x8B, 0x5E, 0x3C), QColor(0x6E, 0x47, 0x2C), QColor(0x4A, 0x2E, 0x1C), QColor(0, 0, 0, 0)},        // brown tabby
    {QColor(0xF7, 0xF7, 0xF5), QColor(0xDD, 0xDD, 0xDA), QColor(0, 0, 0, 0), QColor(0x2B, 0x2B, 0x2E)},        // tuxedo-ish
};

// Top and bottom colour of the backdrop; the bottom one, darkened, also colours the rug.
const QColor backgrounds[][2] = {
    {QColor(0xF6, 0xE7, 0xD2), QColor(0xE8, 0xC9, 0xA6)}, {QColor(0xDD, 0xEB, 0xE0), QColor(0xB8, 0xD3, 0xC0)},
    {QColor(0xE4, 0xE2, 0xF3), QColor(0xC3, 0xC0, 0xE2)}, {QColor(0xF8, 0xDC, 0xD8), QColor(0xE8, 0xB5, 0xAE)},
    {QColor(0xDD, 0xE8, 0xF2), QColor(0xB3, 0xC9, 0xDD)}, {QColor(0xF3, 0xEE, 0xD6), QColor(0xDB, 0xD0, 0xA2)},
};

class Painter {
public:
    // QImage leaves its pixels uninitialised here, so background() has to run before anything else
    // is drawn.
    Painter(unsigned seed, int width, int height) : random_(seed), image_(width, height, QImage::Format_RGB32) {}

    double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(random_); }
    // The distribution includes both ends, hence count - 1: pick(7) gives 0 to 6. The count must
    // be at least 1.
    int pick(int count) { return std::uniform_int_distribution<int>(0, count - 1)(random_); }

    QImage& image() { return image_; }

    // Fills the whole image, so it would wipe out a cat drawn earlier.
    void background() {
        QPainter p(&image_);
        const auto& colors = backgrounds[pick(std::size(backgrounds))];
        QLinearGradient gradient(0, 0, 0, image_.height());
        gradient.setColorAt(0, colors[0]);
        gradient.setColorAt(1, colors[1]);
        p.fillRect(image_.rect(), gradient);
        // Soft light spots, as of a window behind the cat.
        p.setRenderHint(QPainter::Antialiasing);
        for (int i = 0; i < 5; ++i) {
            // Centres stay in the upper 60 percent of the picture, above the rug.
            const QPointF centre(uniform(0, image_.width()), uniform(0, image_.height() * 0.6));
            const double radius = uniform(0.1, 0.3) * image_.width();
            QRadialGradient light(centre, radius);
            light.setColorAt(0, QColor(255, 255, 255, 70));
            // The light fades to nothing exactly at the ellipse's radius, so the spot shows no
            // rim.
            light.setColorAt(1, QColor(255, 255, 255, 0));
            p.setPen(Qt::NoPen);
            p.setBrush(light);
            p.drawEllipse(centre, radius, radius);
        }
        // A rug under the cat.
        p.setBrush(colors[1].darker(112));
        // Half the width is 0.55 of the image, so the rug runs off both sides. It relies on the
        // pen still being off from the loop above.
        p.drawEllipse(QPointF(image_.width() * 0.5, image_.height() * 0.9), image_.width() * 0.55, image_.height() * 0.16);
    }

    // The cat centred at (x, y), `size` being the head's radius.
    void cat(const Coat& coat, CatPose pose, QPointF at, double size, bool withBody) {
        QPainter p(&image_);
        p.setRenderHint(QPainter::Antialiasing);
        // From here the head's centre is the origin and lengths are multiples of size, with
        // negative y pointing up. Turning after moving makes the cat tilt about its head, body
        // included. The transform ends with this painter, so the yarn is not tilted.
        p.translate(at);
        p.rotate(pose == CatPose::curious ? uniform(-14, 14) : uniform(-5, 5));
        // The body goes first so that the head covers the top of the trunk.
        if (withBody) body(p, coat, pose, size);
        head(p, coat, pose, size);
    }

    void yarn(QPointF at, double radius) {
        QPainter p(&image_);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor colour = QColor::fromHsv(pick(360), 150, 220);
        p.setPen(QPen(colour.darker(130), radius * 0.06));
        p.setBrush(colour);
        p.drawEllipse(at, radius, radius);
        p.setBrush(Qt::NoBrush);
        for (int i = 0; i < 4; ++i) {
            // The four arcs start 0.8 and 0.5 and 0.2 radii above the centre and 0.1 below it. Qt
            // counts angles in sixteenths of a degree, so each sweeps 140 degrees from 20.
            p.drawArc(QRectF(at.x() - radius * 0.8, at.y() - radius * (0.8 - i * 0.3), radius * 1.6, radius * 0.9),
                      20 * 16, 140 * 16);
        }
        // The loose end leaves the ball's right edge and trails down to the right. The brush is
        // off by now, otherwise the open curve would be filled.
        QPainterPath thread(at + QPointF(radius, 0));
        thread.cubicTo(at + QPointF(radius * 2, radius * 0.2), at + QPointF(radius * 1.5, radius * 1.2),
                       at + QPointF(radius * 3, radius * 1.1));
        p.drawPath(thread);
    }

private:
    void body(QPainter& p, const Coat& coat, CatPose pose, double size) {
        p.setPen(Qt::NoPen);
        const bool curled = pose == CatPose::sleepy;
        // A curled cat is wide and low, an upright one tall. With a size of 100 the upright trunk
        // runs from y 50 to 310, and the head, which ends at 95, overlaps it.
        const QRectF trunk = curled ? QRectF(-size * 1.9, size * 0.2, size * 3.8, size * 1.9)
                                    : QRectF(-size * 1.1, size * 0.5, size * 2.2, size * 2.6);
        // The tail first, so the body covers its root.
        QPainterPath tail;
        if (curled) {
            tail.moveTo(size * 1.6, size * 1.4);
            tail.cubicTo(size * 2.2, size * 2.6, -size * 0.4, size * 2.6, -size * 1.2, size * 2.0);
        } else {
            tail.moveTo(size * 0.8, size * 2.8);
            // Only the upright tail takes a random number, so a sleepy cat's later draws come one
            // step earlier in the sequence.
            tail.cubicTo(size * 2.4, size * 2.9, size * 2.2, size * 1.0, size * uniform(1.6, 2.6), size * 0.4);
        }
        p.setPen(QPen(coat.shade, size * 0.32, Qt::SolidLine, Qt::RoundCap));
        // The painter is new and has no brush yet, so the tail is a thick stroke and not a filled
        // shape.
        p.drawPath(tail);
        p.setPen(Qt::NoPen);
        p.setBrush(coat.fur);
        p.drawEllipse(trunk);
        if (coat.patch.alpha() > 0) {
            p.setBrush(coat.patch);
            p.drawEllipse(QPointF(trunk.center().x() + size * 0.5, trunk.center().y()), size * 0.6, size * 0.5);
        }
        if (coat.stripes.alpha() > 0) {
            p.setPen(QPen(coat.stripes, size * 0.1, Qt::SolidLine, Qt::RoundCap));
            // Five stripes, from 0.7 head radii left of the trunk's centre to 0.7 right of it.
            for (int i = -2; i <= 2; ++i) {
                const double x = trunk.center().x() + i * size * 0.35;
                p.drawLine(QPointF(x, trunk.top() + size * 0.3), QPointF(x + size * 0.1, trunk.top() + size * 0.9));
            }
            p.setPen(Qt::NoPen);
        }
        if (!curled) {
            // Front paws.
            p.setBrush(coat.fur.lighter(108));
            // The paws sit at 3.0 head radii, just inside the trunk's lower end at 3.1. A curled
            // cat shows none.
            p.drawEllipse(QPointF(-size * 0.45, size * 3.0), size * 0.32, size * 0.22);
            p.drawEllipse(QPointF(size * 0.45, size * 3.0), size * 0.32, size * 0.22);
        }
    }

    // Works from back to front: the skull covers the roots of the ears, and the markings, muzzle
    // and face go on top.
    void head(QPainter& p, const Coat& coat, CatPose pose, double size) {
        p.setPen(Qt::NoPen);
        // Ears.
        for (int side : {-1, 1}) {
            QPolygonF ear;
            // side is -1 or 1 and mirrors the x coordinates, so both ears share one set of
            // numbers.
            ear << QPointF(side * size * 0.95, -size * 0.15) << QPointF(side * size * 0.75, -size * 1.25)
                << QPointF(side * size * 0.15, -size * 0.75);
            p.setBrush(coat.fur);
            p.drawPolygon(ear);
            QPolygonF inner;
            inner << QPointF(side * size * 0.8, -size * 0.3) << QPointF(side * size * 0.72, -size * 1.0)
                  << QPointF(side * size * 0.3, -size * 0.7);
            p.setBrush(QColor(0xF2, 0xB5, 0xB0));
            p.drawPolygon(inner);
        }
        // The centre lies up and to the left, as if lit from there. At 1.4 radii the full shade
        // falls about on the lower right edge of the head.
        QRadialGradient fur(QPointF(-size * 0.3, -size * 0.3), size * 1.4);
        fur.setColorAt(0, coat.fur.lighter(110));
        fur.setColorAt(1, coat.shade);
        p.setBrush(fur);
        p.drawEllipse(QPointF(0, 0), size * 1.05, size * 0.95);
        if (coat.patch.alpha() > 0) {
            p.setBrush(coat.patch);
            p.drawEllipse(QPointF(-size * 0.45, -size * 0.45), size * 0.42, size * 0.36);
        }
        if (coat.stripes.alpha() > 0) {
            p.setPen(QPen(coat.stripes, size * 0.08, Qt::SolidLine, Qt::RoundCap));
            for (int i = -1; i <= 1; ++i) {
                // The forehead stripes draw slightly together on the way down, from 0.22 apart to
                // 0.18.
                p.drawLine(QPointF(i * size * 0.22, -size * 0.92), QPointF(i * size * 0.18, -size * 0.55));
            }
            p.setPen(Qt::NoPen);
        }
        // Muzzle.
        p.setBrush(coat.fur.lighter(125));
        p.drawEllipse(QPointF(-size * 0.2, size * 0.38), size * 0.28, size * 0.22);
        p.drawEllipse(QPointF(size * 0.2, size * 0.38), size * 0.28, size * 0.22);
        eyes(p, coat, pose, size);
        // Nose and mouth.
        QPolygonF nose;
        nose << QPointF(-size * 0.1, size * 0.18) << QPointF(size * 0.1, size * 0.18) << QPointF(0, size * 0.3);
        p.setBrush(QColor(0xE8, 0x8A, 0x96));
        p.drawPolygon(nose);
        // Dark fur needs light lines to show a mouth. The black coat has a lightness of about 44
        // and gets the light grey, the brown one about 99 and gets the dark line.
        const QColor line = coat.fur.lightness() < 80 ? QColor(0xCC, 0xCC, 0xCC) : QColor(0x3A, 0x2A, 0x22);
        p.setPen(QPen(line, size * 0.035, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        // Half circles through the bottom, which meet under the nose at x = 0 and form the mouth.
        p.drawArc(QRectF(-size * 0.2, size * 0.22, size * 0.2, size * 0.2), 180 * 16, 180 * 16);
        p.drawArc(QRectF(0, size * 0.22, size * 0.2, size * 0.2), 180 * 16, 180 * 16);
        // Whiskers.
        p.setPen(QPen(coat.fur.lightness() < 80 ? QColor(0xEE, 0xEE, 0xEE) : QColor(0x55, 0x45, 0x3A), size * 0.02));
        for (int side : {-1, 1}) {
            for (int i = -1; i <= 1; ++i) {
                // The spacing grows from 0.06 at the root to 0.16 at the tip, so the whiskers fan
                // out past the head's edge at 1.05.
                p.drawLine(QPointF(side * size * 0.35, size * (0.35 + i * 0.06)),
                           QPointF(side * size * 1.35, size * (0.25 + i * 0.16)));
            }
        }
    }

    void eyes(QPainter& p, const Coat& coat, CatPose pose, double size) {
        // Picked once, so both eyes match. A sleepy cat takes the draw too, although its irises
        // don't show.
        const QColor iris = QColor::fromHsv(pick(2) == 0 ? 95 : 45, 170, 200);
        for (int side : {-1, 1}) {
            const QPointF centre(side * size * 0.42, -size * 0.12);
            if (pose == CatPose::sleepy) {
                p.setPen(QPen(coat.fur.lightness() < 80 ? QColor(0xDD, 0xDD, 0xDD) : QColor(0x3A, 0x2A, 0x22),
                              size * 0.05, Qt::SolidLine, Qt::RoundCap));
                p.setBrush(Qt::NoBrush);
                // From 200 to 340 degrees is the lower part of the ellipse, which reads as a
                // closed lid.
                p.drawArc(QRectF(centre.x() - size * 0.18, centre.y() - size * 0.12, size * 0.36, size * 0.24),
                          200 * 16, 140 * 16);
                continue;
            }
            p.setPen(Qt::NoPen);
            p.setBrush(iris);
            const double width = size * 0.2;
            // A proud cat narrows its eyes to little more than half the usual height.
            const double height = pose == CatPose::proud ? size * 0.13 : size * 0.22;
            p.drawEllipse(centre, width, height);
            p.setBrush(QColor(0x15, 0x15, 0x18));
            // Curious and playful cats get wide pupils, the others slits: with a size of 100 the
            // half-widths are 14 and 5.
            const double pupil = pose == CatPose::curious || pose == CatPose::playful ? width * 0.7 : width * 0.25;
            p.drawEllipse(centre, pupil, height * 0.9);
            p.setBrush(QColor(255, 255, 255, 220));
            // The glint is up and to the left in both eyes, not mirrored, to match the light on
            // the fur.
            p.drawEllipse(centre + QPointF(-width * 0.3, -height * 0.35), width * 0.18, width * 0.18);
        }
    }

    std::mt19937 random_;
    QImage image_;
};

std::string jpeg(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG", 85);
    // The length is passed along because JPEG data contains zero bytes, at which a plain C string
    // would end.
    return std::string(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

}  // namespace

std::string drawCatPhoto(unsigned seed, CatPose pose, int width, int height) {
    Painter painter(seed, width, height);
    painter.background();
    const Coat& coat = coats[painter.pick(std::size(coats))];
    // The shorter side sets the scale, so the cat fits either orientation: at 800 by 600 the
    // head's radius is 78 to 102.
    const double size = std::min(width, height) * painter.uniform(0.13, 0.17);
    // An upright cat's head sits high to leave room for the trunk, which ends 3.1 radii below it.
    // At a height of 600 that is at most 216 + 316 = 532. The curled one needs less room and sits
    // lower.
    const QPointF head(width * painter.uniform(0.38, 0.62),
                       pose == CatPose::sleepy ? height * 0.55 : height * painter.uniform(0.28, 0.36));
    painter.cat(coat, pose, head, size, true);
    if (pose == CatPose::playful) {
        // The ball goes on the side away from the head, at 0.78 of the width or at 0.2.
        painter.yarn(QPointF(width * (head.x() < width / 2.0 ? 0.78 : 0.2), height * 0.82), size * 0.45);
    }
    return jpeg(painter.image());
}

std::string drawCatAvatar(unsigned seed, int size) {
    Painter painter(seed, size, size);
    painter.background();
    const Coat& coat = coats[painter.pick(std::size(coats))];
    // The head is fixed in place and set below the middle for the ears, whose tips reach 1.25
    // radii up: at a size of 100 they end near y 20, before the tilt.
    painter.cat(coat, CatPose::plain, QPointF(size * 0.5, size * 0.58), size * 0.3, false);
    return jpeg(painter.image());
}

}  // namespace qm::devservice
