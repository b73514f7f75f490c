/*
 * Turns a symbol's name into a QIcon, and paints the launcher's own icon. One table gives each
 * symbol its theme icon name and its colour; symbol_icon reads the first and passes our drawing to
 * QIcon as the fallback. That drawing is painted by draw, which picks its branch by the same
 * names, so a new symbol needs an entry in the table and a branch there. The launcher's icon
 * shares none of this and has its own 64-unit grid. QPixmap needs a running QGuiApplication, so no
 * icon can be made before there is one.
 */
#include "QuenforZQ/window/icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <cmath>
#include <map>

namespace {

struct Symbol {
    const char* theme;
    QColor color;
};

// Built at the first call and never changed after, so the iterators that callers take from it stay
// valid.
const std::map<QString, Symbol>& symbols() {
    static const std::map<QString, Symbol> table{
        {"checkmark.circle.fill", {"emblem-ok", QColor(0x34, 0xA8, 0x53)}},
        {"play.circle.fill", {"media-playback-start", QColor(0x34, 0xA8, 0x53)}},
        {"hammer.circle", {"applications-engineering", QColor(0xF0, 0x8C, 0x1A)}},
        {"exclamationmark.circle", {"dialog-warning", QColor(0xF0, 0x8C, 0x1A)}},
        {"xmark.octagon.fill", {"dialog-error", QColor(0xD9, 0x30, 0x25)}},
        {"info.circle.fill", {"dialog-information", QColor(0x1E, 0x6F, 0xD9)}},
        {"xmark.circle", {"window-close", QColor(0x80, 0x80, 0x80)}},
        {"opticaldisc", {"media-optical", QColor(0x80, 0x80, 0x80)}},
        {"arrow.down.circle.fill", {"folder-download", QColor(0xF5, 0xBA, 0x57)}},
    };
    return table;
}

void cross(QPainter& p, QPointF c, qreal r) {
    p.drawLine(c + QPointF(-r, -r), c + QPointF(r, r));
    p.drawLine(c + QPointF(-r, r), c + QPointF(r, -r));
}

// Every symbol on a 24-unit grid, scaled to the pixmap.
void draw(QPainter& p, const QString& name, QColor color) {
    // A name that matches no branch paints nothing and leaves the pixmap transparent.
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c(12, 12);
    // Pen widths are in grid units and scale with the painter: 2.0 is about 1.3 pixels at size 16
    // and 5.3 at 64.
    QPen stroke(color, 2.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    QPen white(Qt::white, 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    if (name == "checkmark.circle.fill") {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(c, 10.5, 10.5);
        p.setPen(white);
        p.drawPolyline(QPolygonF({QPointF(7, 12.5), QPointF(10.5, 16), QPointF(17, 8.5)}));
    } else if (name == "play.circle.fill") {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(c, 10.5, 10.5);
        p.setBrush(Qt::white);
        p.drawPolygon(QPolygonF({QPointF(9.5, 7), QPointF(17, 12), QPointF(9.5, 17)}));
    } else if (name == "hammer.circle") {
        p.setPen(stroke);
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(c, 10, 10);
        p.setPen(QPen(color, 2.2, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(9.5, 11.5), QPointF(16, 18));
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.save();
        p.translate(10, 9);
        p.rotate(45);
        p.drawRoundedRect(QRectF(-5, -2.2, 10, 4.4), 1, 1);
        p.restore();
    } else if (name == "exclamationmark.circle") {
        p.setPen(stroke);
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(c, 10, 10);
        p.setPen(QPen(color, 2.4, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(12, 6.5), QPointF(12, 13.5));
        // A point takes its shape from the pen's cap: the round one makes a dot 2.4 units across,
        // where QPen's default would make a square.
        p.drawPoint(QPointF(12, 17.5));
    } else if (name == "xmark.octagon.fill") {
        QPolygonF octagon;
        for (int i = 0; i < 8; ++i) {
            // Starting at 22.5 degrees puts flat sides at the top, bottom, left and right: the
            // corners for i = 0 and i = 7 share x = 22.2.
            qreal a = (22.5 + 45.0 * i) * M_PI / 180.0;
            octagon << c + QPointF(11 * std::cos(a), 11 * std::sin(a));
        }
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawPolygon(octagon);
        p.setPen(white);
        cross(p, c, 4.2);
    } else if (name == "info.circle.fill") {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(c, 10.5, 10.5);
        p.setPen(QPen(Qt::white, 2.4, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(12, 11), QPointF(12, 17));
        p.drawPoint(QPointF(12, 7));
    } else if (name == "xmark.circle") {
        p.setPen(QPen(color, 1.6));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(c, 9.5, 9.5);
        p.setPen(QPen(color, 1.8, Qt::SolidLine, Qt::RoundCap));
        cross(p, c, 3.6);
    } else if (name == "opticaldisc") {
        p.setPen(QPen(color, 1.6));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(c, 10.5, 10.5);
        p.drawEllipse(c, 2.6, 2.6);
        p.setPen(QPen(color, 1.2, Qt::SolidLine, Qt::RoundCap));
        // Qt counts arcs in sixteenths of a degree, counterclockwise from three o'clock: this
        // glint spans 100 to 160 degrees, at the upper left, and the next lies opposite.
        p.drawArc(QRectF(4.5, 4.5, 15, 15), 100 * 16, 60 * 16);
        p.drawArc(QRectF(4.5, 4.5, 15, 15), 280 * 16, 60 * 16);
    } else if (name == "arrow.down.circle.fill") {
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(c, 10.5, 10.5);
        p.setPen(white);
        p.drawLine(QPointF(12, 6.5), QPointF(12, 17));
        p.drawPolyline(QPolygonF({QPointF(7.5, 12.5), QPointF(12, 17), QPointF(16.5, 12.5)}));
    }
}

}  // namespace

QString theme_name(const QString& symbol) {
    auto it = symbols().find(symbol);
    return it == symbols().end() ? QString() : QString(it->second.theme);
}

QIcon drawn_symbol(const QString& name, QColor color) {
    auto it = symbols().find(name);
    // A valid colour from the caller wins over the table's; gray only stands in for a name the
    // table lacks.
    if (!color.isValid()) color = it == symbols().end() ? QColor(Qt::gray) : it->second.color;
    QIcon icon;
    for (int size : {16, 24, 32, 48, 64}) {
        QPixmap pixmap(size, size);
        // A new pixmap's contents are undefined, so it is cleared before painting.
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.scale(size / 24.0, size / 24.0);
        draw(p, name, color);
        // Ended here so that the pixmap is no longer being painted on when the icon takes it.
        p.end();
        icon.addPixmap(pixmap);
    }
    return icon;
}

QIcon symbol_icon(const QString& name) {
    QString theme = theme_name(name);
    // Drawn before the theme is asked, since fromTheme takes the fallback as an argument: every
    // call paints all five sizes.
    QIcon ours = drawn_symbol(name);
    return theme.isEmpty() ? ours : QIcon::fromTheme(theme, ours);
}

QImage draw_app_icon(int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 64.0, size / 64.0);
    // A rounded tile of deep teal, a golden disc, and a play mark on it.
    QLinearGradient tile(0, 0, 0, 64);
    tile.setColorAt(0, QColor(0x1F, 0x5F, 0x6B));
    tile.setColorAt(1, QColor(0x0E, 0x2E, 0x3A));
    p.setPen(Qt::NoPen);
    p.setBrush(tile);
    p.drawRoundedRect(QRectF(2, 2, 60, 60), 13, 13);
    // Centred up and left of the disc, so the light seems to fall from there. The far rim, 28.2
    // units away, lies beyond the radius of 26 and keeps the last colour.
    QRadialGradient disc(QPointF(28, 26), 26);
    disc.setColorAt(0, QColor(0xFF, 0xE0, 0x9A));
    disc.setColorAt(1, QColor(0xE0, 0x9A, 0x2E));
    p.setBrush(disc);
    p.drawEllipse(QPointF(32, 32), 21, 21);
    p.setBrush(QColor(0x0E, 0x2E, 0x3A));
    p.drawEllipse(QPointF(32, 32), 5, 5);
    p.setPen(QPen(QColor(255, 255, 255, 110), 1.5));
    p.setBrush(Qt::NoBrush);
    p.drawArc(QRectF(17, 17, 30, 30), 95 * 16, 70 * 16);
    QPainterPath play;
    play.moveTo(41, 39);
    play.lineTo(41, 55);
    play.lineTo(55, 47);
    play.closeSubpath();
    // The dark outline sets the white mark off from the golden disc it overlaps.
    p.setPen(QPen(QColor(0x0E, 0x2E, 0x3A), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::white);
    p.drawPath(play);
    p.end();
    return image;
}

QIcon app_icon() {
    QIcon icon;
    for (int size : {16, 32, 48, 64, 128, 256})
        icon.addPixmap(QPixmap::fromImage(draw_app_icon(size)));
    // An installed theme icon of this name comes first; the six painted sizes are the fallback.
    return QIcon::fromTheme("quenfor-zq", icon);
}
