// SPDX-License-Identifier: GPL-2.0-or-later
#include "controls/StyleManager.h"

#include "controls/TApplication.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QStyleFactory>

namespace {
QString g_root = QStringLiteral(":/styles");
}

void TStyleManager::SetResourceRoot(const QString &root)
{
    g_root = root;
}

QStringList TStyleManager::StyleNames()
{
    QStringList names;
    const QStringList files = QDir(g_root).entryList({QStringLiteral("*.qss")}, QDir::Files, QDir::Name);
    for (const QString &f : files)
        names << f.left(f.size() - 4);
    return names;
}

bool TStyleManager::TrySetStyle(const QString &name, bool showErrorDialog)
{
    QFile file(g_root + QLatin1Char('/') + name + QStringLiteral(".qss"));
    if (!StyleNames().contains(name) || !file.open(QIODevice::ReadOnly)) {
        if (showErrorDialog)
            TApplication::ShowException(QStringLiteral("Style '%1' not found").arg(name));
        return false;
    }
    // A style sheet over Fusion looks the same on every platform.
    if (QStyle *fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(fusion);
    qApp->setStyleSheet(QString::fromUtf8(file.readAll()));
    return true;
}
