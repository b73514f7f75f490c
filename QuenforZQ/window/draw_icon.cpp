// Writes the launcher's icon as a PNG: qz_draw_icon SIZE FILE.
#include <QImage>
#include <QSaveFile>
#include <cstdio>
#include <cstdlib>

#include "QuenforZQ/window/icons.h"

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
    QSaveFile file(QString::fromLocal8Bit(argv[2]));
    if (!file.open(QIODevice::WriteOnly) || !draw_app_icon(size).save(&file, "PNG") ||
        !file.commit()) {
        std::fprintf(stderr, "qz_draw_icon: cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
