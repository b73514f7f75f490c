// Writes the launcher's icon as a PNG, or as bare RGBA bytes (straight
// alpha, row by row) for a FILE ending in .rgba: qz_draw_icon SIZE FILE.
#include <QImage>
#include <QSaveFile>
#include <cstdio>
#include <cstdlib>

#include "QuenforZQ/window/icons.h"

namespace {

bool write_icon(QSaveFile& file, int size, bool raw) {
    QImage icon = draw_app_icon(size);
    if (!raw) return icon.save(&file, "PNG");
    icon = icon.convertToFormat(QImage::Format_RGBA8888);
    for (int y = 0; y < icon.height(); ++y) {
        const auto* row = reinterpret_cast<const char*>(icon.constScanLine(y));
        if (file.write(row, qint64(icon.width()) * 4) != qint64(icon.width()) * 4) return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: qz_draw_icon SIZE FILE\n");
        return 2;
    }
    int size = std::atoi(argv[1]);
    if (size < 16 || size > 1024) {
        std::fprintf(stderr, "qz_draw_icon: size %s out of 16..1024\n", argv[1]);
        return 2;
    }
    const QString path = QString::fromLocal8Bit(argv[2]);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || !write_icon(file, size, path.endsWith(".rgba")) ||
        !file.commit()) {
        std::fprintf(stderr, "qz_draw_icon: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
