/*
 * Fonts start from the application's font, and colours are computed from a palette. A text colour
 * that must survive a switch between light and dark goes through follow(), which sets it and
 * leaves an event filter on the widget to compute it again. Paths get an invisible mark against
 * bad line breaks, and a clipboard handler takes it out of copied text.
 */
#include "QuenforZQ/window/style.h"

#include <QApplication>
#include <QClipboard>
#include <QEvent>
#include <QLabel>
#include <QPalette>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <functional>

// Only size and weight are set: a style that names no weight keeps that of the application's font.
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

// The alpha is replaced, not multiplied: a colour dimmed twice is still at 0.6.
QColor dimmed(QColor c) {
    c.setAlphaF(0.6f);
    return c;
}

// Keeps a text's colour made from the current palette when the desktop
// switches between light and dark.
class FollowedText : public QObject {
public:
    FollowedText(QWidget* parent, std::function<QColor(const QPalette&)> colour)
        : QObject(parent), colour_(std::move(colour)) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
        QEvent::Type type = event->type();
        if (type == QEvent::ApplicationPaletteChange || type == QEvent::PaletteChange) {
            auto* w = static_cast<QWidget*>(watched);
            // Taken from the application's palette: the widget's own already holds the colour set
            // here and would not show the new one.
            QColor want = colour_(QApplication::palette(w));
            // Our own change comes back as a palette change: stop there.
            if (w->palette().color(QPalette::WindowText) != want) set_foreground(w, want);
        }
        return false;
    }

private:
    std::function<QColor(const QPalette&)> colour_;
};

// Once for each widget: two filters with different colours would keep undoing each other. The
// filter is the widget's child and goes with it.
void follow(QWidget* widget, std::function<QColor(const QPalette&)> colour) {
    set_foreground(widget, colour(QApplication::palette(widget)));
    widget->installEventFilter(new FollowedText(widget, std::move(colour)));
}

// A label's rich text takes the link colour when its text is set: set it
// again when the palette changes.
class LinkText : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::PaletteChange) {
            auto* label = static_cast<QLabel*>(watched);
            QString text = label->text();
            // QLabel ignores a text equal to the one it has, so it is emptied first.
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

// Sets both roles in every colour group, so a disabled widget shows the same colour.
void set_foreground(QWidget* widget, QColor color) {
    QPalette p = widget->palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    widget->setPalette(p);
}

void make_secondary(QWidget* widget) {
    follow(widget, [](const QPalette& p) { return dimmed(p.color(QPalette::WindowText)); });
}

QColor tone(Tone tone, const QPalette& palette) {
    bool dark = palette.color(QPalette::Window).lightness() < 128;
    switch (tone) {
        case Tone::green:
            return dark ? QColor(0x5C, 0xD6, 0x80) : QColor(0x1B, 0x6E, 0x33);
        case Tone::orange:
            return dark ? QColor(0xFF, 0xA8, 0x4D) : QColor(0x9A, 0x4A, 0x00);
        case Tone::amber:
            return dark ? QColor(0xF5, 0xBA, 0x57) : QColor(0x80, 0x55, 0x00);
    }
    return palette.color(QPalette::WindowText);
}

namespace {

double luminance(QColor c) {
    auto channel = [](double v) {
        return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

}  // namespace

// White on black gives 1.05 / 0.05 = 21, equal colours 1; their order does not matter.
double contrast_ratio(QColor a, QColor b) {
    double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Under white text the fill's luminance must come down to about 0.183, as 1.05 / 0.233 is 4.5. The
// 20 steps bound the loop where that cannot be reached: a black fill, for one, gets no lighter.
QColor readable_fill(QColor fill, QColor text) {
    bool light_text = luminance(text) > 0.5;
    for (int step = 0; step < 20 && contrast_ratio(fill, text) < 4.5; ++step)
        fill = light_text ? fill.darker(110) : fill.lighter(110);
    return fill;
}

void make_toned(QWidget* widget, Tone t) {
    follow(widget, [t](const QPalette& p) { return tone(t, p); });
}

namespace {
constexpr QChar kKeepTogether(0x2060);  // word joiner
}

// In "see /usr/bin" only the first slash is marked; "and / or" and "//" are left alone. Use it
// once on a text: a second pass would add a second mark.
QString paths_breakable(const QString& text) {
    static const QRegularExpression path_root(QStringLiteral("(?<=[ \\t(\"'])/(?=[^/\\s])"));
    QString out = text;
    out.replace(path_root, "/" + QString(kKeepTogether));
    return out;
}

void keep_copies_plain() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    // Once for each application, however many views ask.
    if (clipboard->property("qz_plain").toBool()) return;
    clipboard->setProperty("qz_plain", true);
    auto clean = [clipboard](QClipboard::Mode mode) {
        const QString text = clipboard->text(mode);
        // Setting the text below signals a change again; that call finds no mark and ends here.
        if (!text.contains(kKeepTogether)) return;
        QString plain = text;
        plain.remove(kKeepTogether);
        clipboard->setText(plain, mode);
    };
    QObject::connect(clipboard, &QClipboard::changed, clipboard, clean);
}
