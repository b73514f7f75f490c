#include "QuenforZQ/model/tool_lines.h"

#include <QStringList>
#include <charconv>
#include <cmath>

ToolLines parse_tool_output(const QString& text) {
    ToolLines lines;
    for (const QString& line : text.split(u'\n', Qt::SkipEmptyParts)) {
        qsizetype tab = line.indexOf(u'\t');
        if (tab < 0)
            lines.emplace_back(line, QString());
        else
            lines.emplace_back(line.left(tab), line.mid(tab + 1));
    }
    return lines;
}

namespace {

// The whole text as a floating-point number, read the same in every locale
// (strtod would follow LC_NUMERIC, and "0.25" would fail under a comma locale).
std::optional<double> read_number(const QString& text) {
    QByteArray bytes = text.toUtf8();
    const char* first = bytes.constData();
    const char* last = first + bytes.size();
    if (first != last && *first == '+') ++first;
    double value = 0;
    auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last || first == last) return std::nullopt;
    return value;
}

}  // namespace

ProgressValue read_progress_value(const QString& value) {
    ProgressValue out;
    qsizetype start = 0;
    while (start < value.size() && value[start] == u' ') ++start;
    if (start == value.size()) return out;
    qsizetype space = value.indexOf(u' ', start);
    QString number = space < 0 ? value.mid(start) : value.mid(start, space - start);
    if (std::optional<double> read = read_number(number)) {
        out.number_read = true;
        if (*read > 0) out.progress = *read;  // NaN compares false, so it gives none
    }
    if (space >= 0 && space + 1 < value.size()) out.name = value.mid(space + 1);
    return out;
}
