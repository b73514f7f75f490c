// The import tool's output: lines of a key, a tab and a value.
#pragma once

#include <QString>
#include <optional>
#include <utility>
#include <vector>

using ToolLine = std::pair<QString, QString>;
using ToolLines = std::vector<ToolLine>;

// Splits at every line feed (empty pieces dropped), then each line at its
// first tab; a line without a tab is a key with an empty value.
ToolLines parse_tool_output(const QString& text);

// What a "progress" value asks for: the number, when its first piece reads
// as one (`progress` then holds the fraction, or none for 0, a negative
// number or NaN), and the name of what is being copied, when there is one.
struct ProgressValue {
    bool number_read = false;
    std::optional<double> progress;
    std::optional<QString> name;
};
ProgressValue read_progress_value(const QString& value);
