#pragma once
#include <QFont>
#include <QStringList>

// Tahoma at a character height in pixels; a CJK-capable sans stands in where Tahoma is missing.
inline QFont TahomaFont(int pixelHeight)
{
    QFont f;
    f.setFamilies({QStringLiteral("Tahoma"), QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Noto Sans CJK")});
    f.setPixelSize(pixelHeight);
    return f;
}
