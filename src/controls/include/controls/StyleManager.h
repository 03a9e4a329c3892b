// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Visual styles carried as resources (":/styles/<display name>.qss"), applied by display name.

#include <QString>
#include <QStringList>

class TStyleManager {
public:
    // The display names of the styles found among the resources.
    static QStringList StyleNames();
    // Applies the style to the application; when no style of that name exists and showErrorDialog
    // is set, shows the error box naming it. Returns whether the style was applied.
    static bool TrySetStyle(const QString &name, bool showErrorDialog = true);
    // Where styles are looked up; tests point it elsewhere to see the missing-style path.
    static void SetResourceRoot(const QString &root);
};
