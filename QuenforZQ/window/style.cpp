#include "QuenforZQ/window/style.h"

#include <QApplication>
#include <QPalette>

QFont text_style(TextStyle style) {
    QFont f = QApplication::font();
    switch (style) {
        case TextStyle::large_title:
            f.setPixelSize(26);
            f.setWeight(QFont::Bold);
            break;
        case TextStyle::title:
            f.setPixelSize(22);
            break;
        case TextStyle::headline:
            f.setPixelSize(13);
            f.setWeight(QFont::DemiBold);
            break;
        case TextStyle::body:
            f.setPixelSize(13);
            break;
        case TextStyle::callout:
            f.setPixelSize(12);
            break;
        case TextStyle::callout_semibold:
            f.setPixelSize(12);
            f.setWeight(QFont::DemiBold);
            break;
        case TextStyle::caption:
            f.setPixelSize(10);
            break;
        case TextStyle::about:
            f.setPixelSize(11);
            break;
    }
    return f;
}

QColor secondary_color(const QWidget* widget) {
    QColor c = widget->palette().color(QPalette::WindowText);
    c.setAlphaF(0.6f);
    return c;
}

void set_foreground(QWidget* widget, QColor color) {
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    widget->setPalette(p);
}

void make_secondary(QWidget* widget) { set_foreground(widget, secondary_color(widget)); }
