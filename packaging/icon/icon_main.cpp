// quillmere-icon <folder> <size>...: writes the app's icon, the paw print of
// the app's own mark (PawGeometry) in cream on a pine rounded square, as
// <folder>/scalable/quillmere.svg and, drawn from that SVG, as
// <folder>/<n>x<n>/quillmere.png for each size n given.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QTextStream>

#include "app/home/paw_geometry.hpp"
#include "app/home/pim_palette.hpp"

namespace {

// Side of the square drawing in SVG units. The background's numbers in svgText are written for 256
// and don't follow a change here.
constexpr double canvas = 256;

// Fixed notation with a decimal point whatever the locale, since SVG would misread a decimal
// comma; 48.64 becomes 48.640.
QString number(double value) { return QString::number(value, 'f', 3); }

QString svgText() {
    using qm::PawGeometry;
    const QString pine = qm::PimPalette::pine().name();
    const QString cream = qm::PimPalette::cream().name();
    // The mark takes the middle of the square, with a margin for its lean.
    const double margin = canvas * 0.19;
    // The margin is 256 * 0.19 = 48.64, which leaves a square of 158.72 a side for the mark.
    const QRectF box = PawGeometry::markBox(QRectF(margin, margin, canvas - 2 * margin, canvas - 2 * margin));
    QString svg;
    QTextStream out(&svg);
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << canvas << "\" height=\"" << canvas
        << "\" viewBox=\"0 0 " << canvas << ' ' << canvas << "\">\n";
    // Covers 8 to 248 on both axes, so a transparent border of 8 units stays around the pine
    // square.
    out << "  <rect x=\"8\" y=\"8\" width=\"240\" height=\"240\" rx=\"54\" fill=\"" << pine << "\"/>\n";
    out << "  <g fill=\"" << cream << "\">\n";
    // A toe's frame is the upright box before its lean: half its width and height are the radii,
    // and the rotation is about the ellipse's own centre, so it turns the toe without moving it.
    for (const auto& toe : PawGeometry::toes(box)) {
        const QPointF centre = toe.frame.center();
        out << "    <ellipse cx=\"" << number(centre.x()) << "\" cy=\"" << number(centre.y()) << "\" rx=\""
            << number(toe.frame.width() / 2) << "\" ry=\"" << number(toe.frame.height() / 2) << "\" transform=\"rotate("
            << number(toe.rotationDegrees) << ' ' << number(centre.x()) << ' ' << number(centre.y()) << ")\"/>\n";
    }
    // One closed path of cubic curves. Each curve begins where the last one ended, so only two
    // control points and the end are written.
    const auto pad = PawGeometry::padOutline(PawGeometry::padFrame(box));
    out << "    <path d=\"M " << number(pad.start.x()) << ' ' << number(pad.start.y());
    for (const auto& curve : pad.curves) {
        out << " C " << number(curve.control1.x()) << ' ' << number(curve.control1.y()) << ' '
            << number(curve.control2.x()) << ' ' << number(curve.control2.y()) << ' ' << number(curve.end.x()) << ' '
            << number(curve.end.y());
    }
    out << " Z\"/>\n  </g>\n</svg>\n";
    return svg;
}

// Creates missing parent folders and replaces an existing file. A folder that can't be made shows
// up as a failed open, hence as false.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

}  // namespace

// Returns 2 for bad arguments and 1 when writing or rendering fails. With a folder and no sizes
// only the SVG is written. Sizes are checked as their turn comes, so a bad one leaves the earlier
// PNGs in place.
int main(int argc, char* argv[]) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: quillmere-icon <folder> <size>...\n");
        return 2;
    }
    // Raster painting only: no application object, no display.
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const QByteArray svg = svgText().toUtf8();
    if (!writeFile(folder + "/scalable/quillmere.svg", svg)) {
        std::fprintf(stderr, "quillmere-icon: cannot write the SVG\n");
        return 1;
    }
    // Reads the same bytes that were just written, so the PNGs can't differ in design from the
    // SVG.
    QSvgRenderer renderer(svg);
    if (!renderer.isValid()) {
        std::fprintf(stderr, "quillmere-icon: the SVG does not render\n");
        return 1;
    }
    for (int i = 2; i < argc; ++i) {
        // Text that doesn't start with a number gives 0 and is refused below; "48px" counts as 48.
        const int size = std::atoi(argv[i]);
        if (size <= 0 || size > 1024) {
            std::fprintf(stderr, "quillmere-icon: bad size %s\n", argv[i]);
            return 2;
        }
        QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds undefined pixels, and the drawing leaves the border and corners
        // uncovered.
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        // Without a target rectangle the drawing is scaled to the whole image: at size 64, one
        // pixel covers 4 units.
        renderer.render(&painter);
        painter.end();
        // Both marks take the same number, so 48 gives /48x48/quillmere.png.
        const QString path = folder + QStringLiteral("/%1x%1/quillmere.png").arg(size);
        QDir().mkpath(QFileInfo(path).absolutePath());
        if (!image.save(path, "PNG")) {
            std::fprintf(stderr, "quillmere-icon: cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
