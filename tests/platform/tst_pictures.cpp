// SPDX-License-Identifier: MIT
// Icons at the tray's sizes: pixel pictures never blurred, the program's icon named for the theme.
#include "platform/Pictures.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QSet>
#include <QTest>

// Checks that tray pictures are drawn pixel for pixel. A 16x16 checkerboard goes through
// SharpPicture, and each drawn pixel is compared with the source pixel it must come from, using
// the row's enlargement factor and margin. The other test gives each size in TrayIconSizes its own
// colour, wraps the pixmaps with NamedIcon and reads the colour back to see which one was used.
class TestPictures : public QObject
{
    Q_OBJECT

private slots:
    void pixelPictureStaysSharp_data();
    void pixelPictureStaysSharp();
    void namedIconKeepsItsPixmaps();
};

namespace {

/// A 16x16 checkerboard of two colours: any blur would bring colours in between.
QImage checkerboard()
{
    QImage image(16, 16, QImage::Format_ARGB32);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x)
            image.setPixel(x, y, (x + y) % 2 ? qRgb(255, 216, 74) : qRgb(32, 24, 16));
    return image;
}

} // namespace

void TestPictures::pixelPictureStaysSharp_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("factor");
    QTest::addColumn<int>("margin");
    // The picture grows by the largest whole factor that fits, and the margin is half of what
    // remains: 22 = 16 x 1 + 2 x 3, and 48 = 16 x 3 with nothing left.
    QTest::newRow("16") << 16 << 1 << 0;
    QTest::newRow("22, centred") << 22 << 1 << 3;
    QTest::newRow("24, centred") << 24 << 1 << 4;
    QTest::newRow("32") << 32 << 2 << 0;
    QTest::newRow("48") << 48 << 3 << 0;
    QTest::newRow("64") << 64 << 4 << 0;
}

void TestPictures::pixelPictureStaysSharp()
{
    QFETCH(int, size);
    QFETCH(int, factor);
    QFETCH(int, margin);
    const QImage source = checkerboard();
    const QIcon icon = SharpPicture(source);
    QVERIFY(icon.availableSizes().contains(QSize(size, size)));
    const QImage drawn = icon.pixmap(QSize(size, size), 1.0).toImage().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(drawn.size(), QSize(size, size));
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            // Leads a drawn pixel back to its source: at size 48, x = 47 gives 47 / 3 = 15, the
            // last column; at size 22, x = 19 gives 16, already outside. Division rounds toward
            // zero, so -1 / 2 would pass for column 0; the margin is therefore tested on x and y
            // themselves.
            const int sx = (x - margin) / factor, sy = (y - margin) / factor;
            const bool inside = x >= margin && y >= margin && sx < 16 && sy < 16;
            const QRgb expected = inside ? source.pixel(sx, sy) : qRgba(0, 0, 0, 0);
            if (drawn.pixel(x, y) != expected)
                QFAIL(qPrintable(QStringLiteral("pixel %1,%2 is %3").arg(x).arg(y).arg(drawn.pixel(x, y), 8, 16)));
        }
}

void TestPictures::namedIconKeepsItsPixmaps()
{
    QIcon pixmaps;
    for (int size : TrayIconSizes) {
        QPixmap pixmap(size, size);
        // Red equals the size, so a colour read back names its pixmap; this works for sizes up to
        // 255.
        pixmap.fill(QColor(size, 0, 0));
        pixmaps.addPixmap(pixmap);
    }
    const QIcon icon = NamedIcon(QStringLiteral("kiroru"), pixmaps);
    QCOMPARE(icon.name(), QStringLiteral("kiroru"));
    QCOMPARE(icon.availableSizes().size(), TrayIconSizes.size());
    // Each size is its own picture, also at a screen scale of two.
    QCOMPARE(icon.pixmap(QSize(24, 24), 1.0).toImage().pixelColor(0, 0), QColor(24, 0, 0));
    // 32 logical pixels at scale 2 are 64 device pixels, so the 64 pixmap must be the one chosen.
    const QPixmap scaled = icon.pixmap(QSize(32, 32), 2.0);
    QCOMPARE(scaled.deviceIndependentSize(), QSizeF(32, 32));
    QCOMPARE(scaled.toImage().pixelColor(0, 0), QColor(64, 0, 0));
}

QTEST_MAIN(TestPictures)

#include "tst_pictures.moc"
