// SPDX-License-Identifier: MIT
#pragma once
// Icons that stay sharp at every size a tray, a menu or a scaled screen asks for.

#include <QIcon>
#include <QImage>
#include <QList>
#include <QString>

/// The sizes a tray host picks from (StatusNotifier hosts and XEmbed trays alike).
inline const QList<int> TrayIconSizes{16, 22, 24, 32, 48, 64};

/// A small pixel picture at whole multiples of its size, pixel for pixel (no blur), and at the
/// in-between tray sizes centred on a clear square at its own size.
QIcon SharpPicture(const QImage &picture);

/// pixmaps that the desktop's icon theme knows as name: a StatusNotifier host draws the themed
/// icon where the theme has one, else the pixmaps.
QIcon NamedIcon(const QString &name, const QIcon &pixmaps);
