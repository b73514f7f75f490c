#include "QuenforZQ/window/style.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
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

namespace {

QColor dimmed(QColor c) {
    c.setAlphaF(0.6f);
    return c;
}

// Keeps a secondary text dimmed from the current palette when the desktop
// switches between light and dark.
class SecondaryText : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        QEvent::Type type = event->type();
        if (type == QEvent::ApplicationPaletteChange || type == QEvent::PaletteChange) {
            auto* w = static_cast<QWidget*>(watched);
            QColor want = dimmed(QApplication::palette(w).color(QPalette::WindowText));
            // Our own change comes back as a palette change: stop there.
            if (w->palette().color(QPalette::WindowText) != want) set_foreground(w, want);
        }
        return false;
    }
};

// A label's rich text takes the link colour when its text is set: set it
// again when the palette changes.
class LinkText : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::PaletteChange) {
            auto* label = static_cast<QLabel*>(watched);
            QString text = label->text();
            label->clear();
            label->setText(text);
        }
        return false;
    }
};

}  // namespace

void follow_link_colour(QLabel* label) { label->installEventFilter(new LinkText(label)); }

QColor secondary_color(const QWidget* widget) {
    return dimmed(widget->palette().color(QPalette::WindowText));
}

void set_foreground(QWidget* widget, QColor color) {
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    widget->setPalette(p);
}

void make_secondary(QWidget* widget) {
    set_foreground(widget, dimmed(QApplication::palette(widget).color(QPalette::WindowText)));
    widget->installEventFilter(new SecondaryText(widget));
}
