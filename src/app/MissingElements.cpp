// SPDX-License-Identifier: GPL-2.0-or-later
#include "app/MissingElements.h"

#include <QStringList>

QString MissingElementsText(const QList<media::MissingElement> &missing)
{
    QString text = QStringLiteral("録画に必要なメディアの部品が見つからないため、Tessaline を起動できません。\n");
    QStringList packages;
    for (const auto &m : missing) {
        text += QStringLiteral("\n  %1（パッケージ %2）").arg(m.element, m.package);
        if (!m.package.isEmpty() && !packages.contains(m.package))
            packages << m.package;
    }
    text += QStringLiteral("\n\n上のパッケージをインストールしてから、もう一度起動してください。");
    if (!packages.isEmpty())
        text += QStringLiteral("\n例: sudo apt-get install %1").arg(packages.join(QLatin1Char(' ')));
    return text;
}
