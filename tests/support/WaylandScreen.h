// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What a Wayland compositor shows, for tests that check the screen: weston's screenshooter
// (tests/helpers/on-wayland runs weston with it), and where a picture lies on the screen, since a
// Wayland client does not know where its windows are.

#include <QDir>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

namespace testsupport {

// The whole screen of a Wayland compositor that offers weston's screenshooter
// (tests/helpers/on-wayland runs weston so); null elsewhere.
inline QImage WaylandScreen()
{
    QTemporaryDir dir;
    QProcess shooter;
    shooter.setWorkingDirectory(dir.path());
    shooter.start(QStringLiteral("weston-screenshooter"), {});
    if (!shooter.waitForFinished(5000) || shooter.exitStatus() != QProcess::NormalExit || shooter.exitCode() != 0)
        return {};
    const QStringList shots = QDir(dir.path()).entryList({QStringLiteral("*.png")});
    if (shots.isEmpty())
        return {};
    return QImage(dir.filePath(shots.first())).convertToFormat(QImage::Format_RGB32);
}

// The pixels of `screen` that differ from `part` (by more than 4 in a channel) where `part` lies
// in it, found by its corners and middle; -1 when it lies nowhere (a Wayland client does not know
// where its windows are).
inline int DifferingWhereFound(const QImage &screen, const QImage &part)
{
    const int w = part.width(), h = part.height();
    const QRgb c0 = part.pixel(0, 0), c1 = part.pixel(w - 1, 0), c2 = part.pixel(w / 2, h / 2),
               c3 = part.pixel(w - 1, h - 1);
    int best = -1;
    for (int y = 0; y + h <= screen.height(); ++y)
        for (int x = 0; x + w <= screen.width(); ++x) {
            if (screen.pixel(x, y) != c0 || screen.pixel(x + w - 1, y) != c1 ||
                screen.pixel(x + w / 2, y + h / 2) != c2 || screen.pixel(x + w - 1, y + h - 1) != c3)
                continue;
            int differing = 0;
            for (int yy = 0; yy < h; ++yy)
                for (int xx = 0; xx < w; ++xx) {
                    const QRgb a = part.pixel(xx, yy), b = screen.pixel(x + xx, y + yy);
                    if (qAbs(qRed(a) - qRed(b)) > 4 || qAbs(qGreen(a) - qGreen(b)) > 4 ||
                        qAbs(qBlue(a) - qBlue(b)) > 4)
                        ++differing;
                }
            if (best < 0 || differing < best)
                best = differing;
            if (best == 0)
                return 0;
        }
    return best;
}

} // namespace testsupport
