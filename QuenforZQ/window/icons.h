// The window's symbols by name: the desktop theme's icon where it has one,
// else our own drawing. The launcher's own icon is ours alone.
#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QString>

// One of "checkmark.circle.fill", "hammer.circle", "exclamationmark.circle",
// "xmark.octagon.fill", "info.circle.fill", "xmark.circle", "opticaldisc",
// "arrow.down.circle.fill".
QIcon symbol_icon(const QString& name);
// Our drawing alone, in the given colour (an invalid colour: the symbol's own).
QIcon drawn_symbol(const QString& name, QColor color = {});
// The theme's name for a symbol, or empty when it has none.
QString theme_name(const QString& symbol);

QImage draw_app_icon(int size);
QIcon app_icon();
