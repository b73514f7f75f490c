// The window's text styles and colours, in one place.
#pragma once

#include <QColor>
#include <QFont>
#include <QWidget>

enum class TextStyle {
    large_title,
    title,
    headline,
    body,
    callout,
    callout_semibold,
    caption,
    about
};

QFont text_style(TextStyle style);
// The dimmed foreground of secondary text.
QColor secondary_color(const QWidget* widget);
void make_secondary(QWidget* widget);
void set_foreground(QWidget* widget, QColor color);
// Links in the label take the palette's link colour after a change too.
void follow_link_colour(class QLabel* label);

// The colours that texts are written in: a darker shade on a light window, a
// lighter one on a dark window, so that each reads at 4.5:1 or better.
enum class Tone { green, orange, amber };
QColor tone(Tone tone, const QPalette& palette);
// The contrast of two colours, 1 to 21, as accessibility guidelines reckon it.
double contrast_ratio(QColor a, QColor b);
// fill, deepened (or lightened under a dark text) until text reads on it at
// 4.5:1.
QColor readable_fill(QColor fill, QColor text);
// The widget's text in the tone, following the palette when it changes.
void make_toned(QWidget* widget, Tone tone);

// The symbols' own colours and the banner's tints.
inline const QColor kGreen = QColor(0x2E, 0x9E, 0x4C);
inline const QColor kOrange = QColor(0xE0, 0x80, 0x10);
inline const QColor kRed = QColor(0xD9, 0x30, 0x25);
inline const QColor kBlue = QColor(0x1E, 0x6F, 0xD9);

// The text with each path after a blank, a bracket or a quote kept whole up
// to its second "/": a wrapped text would otherwise break it right after
// its first, the only place it may break there (no line may begin with a
// slash). The mark is invisible; text copied from the window is given back
// without it (keep_copies_plain).
QString paths_breakable(const QString& text);
// What the application puts on the clipboard loses those marks.
void keep_copies_plain();
