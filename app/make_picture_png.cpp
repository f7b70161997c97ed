// SPDX-License-Identifier: MIT
// Build time: one of the form's XPM pictures as a PNG of the icon theme, so that a desktop
// shows the menu's pictures by name (the program itself never writes them).
#include <QImage>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_picture_png PICTURE.xpm OUT.png\n");
        return 2;
    }
    const QImage picture(QString::fromLocal8Bit(argv[1]), "XPM");
    if (picture.isNull() || !picture.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
        std::fprintf(stderr, "make_picture_png: cannot turn %s into %s\n", argv[1], argv[2]);
        return 1;
    }
    return 0;
}
