// SPDX-License-Identifier: MIT
#include "platform/Pictures.h"

#include <QIconEngine>
#include <QPainter>
#include <QPixmap>

#include <utility>

namespace {

// Builds icons from small pixel pictures without smoothing, and gives an icon a theme name.
// SharpPicture makes a pixmap for each tray size it can fill. NamedIcon wraps an icon in an engine
// that reports the name and leaves painting and sizes to that icon.
class NamedEngine : public QIconEngine
{
public:
    NamedEngine(QString name, QIcon pixmaps) : m_name(std::move(name)), m_pixmaps(std::move(pixmaps)) {}

    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        m_pixmaps.paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return m_pixmaps.pixmap(size, mode, state);
    }
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        return m_pixmaps.pixmap(size, scale, mode, state);
    }
    QSize actualSize(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return m_pixmaps.actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return m_pixmaps.availableSizes(mode, state);
    }
    QString iconName() override { return m_name; }
    QString key() const override { return QStringLiteral("kiroru-named"); }
    QIconEngine *clone() const override { return new NamedEngine(m_name, m_pixmaps); }

private:
    QString m_name;
    QIcon m_pixmaps;
};

} // namespace

QIcon SharpPicture(const QImage &picture)
{
    QIcon icon;
    // Also keeps side above zero for the remainder below.
    if (picture.isNull())
        return icon;
    const QImage source = picture.convertToFormat(QImage::Format_ARGB32);
    // The width stands for both sides: a picture that is not square is forced into one.
    const int side = source.width();
    for (int size : TrayIconSizes) {
        // Sizes smaller than the picture match neither branch and get no pixmap, so a picture
        // wider than 64 gives an empty icon.
        if (size % side == 0) {
            icon.addPixmap(QPixmap::fromImage(source.scaled(size, size, Qt::IgnoreAspectRatio, Qt::FastTransformation)));
        } else if (size > side) {
            // Between whole multiples: the largest whole multiple that fits, centred.
            const int fit = size / side * side;
            // With side 16 and size 22, fit is 16 and at is 3, which leaves a clear border of 3
            // pixels.
            QImage canvas(size, size, QImage::Format_ARGB32);
            canvas.fill(Qt::transparent);
            QPainter painter(&canvas);
            const int at = (size - fit) / 2;
            painter.drawImage(at, at, source.scaled(fit, fit, Qt::IgnoreAspectRatio, Qt::FastTransformation));
            painter.end();
            icon.addPixmap(QPixmap::fromImage(canvas));
        }
    }
    return icon;
}

QIcon NamedIcon(const QString &name, const QIcon &pixmaps)
{
    // QIcon takes ownership of the engine.
    return QIcon(new NamedEngine(name, pixmaps));
}
