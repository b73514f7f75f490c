/*
 * Spells out byte counts up to 1023 and scales larger ones by 1024.
 */
#include "QuenforZQ/model/data_size.h"

#include <QLocale>
#include <algorithm>
#include <cstdint>

QString data_size_text(std::uint64_t bytes) {
    if (bytes == 1) return QStringLiteral("1 byte");
    if (bytes < 1024) return QLocale().toString(quint64(bytes)) + QStringLiteral(" bytes");
    // Capped, as a count above INT64_MAX would turn negative as qint64.
    return QLocale().formattedDataSize(qint64(std::min<std::uint64_t>(bytes, INT64_MAX)), 1,
                                       QLocale::DataSizeTraditionalFormat);
}
