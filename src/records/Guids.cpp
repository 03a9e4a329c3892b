// SPDX-License-Identifier: GPL-2.0-or-later
#include "records/Guids.h"

#include <QRegularExpression>
#include <cstring>

bool TGUID::operator==(const TGUID &o) const
{
    return Data1 == o.Data1 && Data2 == o.Data2 && Data3 == o.Data3
           && std::memcmp(Data4, o.Data4, sizeof Data4) == 0;
}

bool TGUID::IsNull() const
{
    return *this == TGUID{};
}

QString TGUID::ToString() const
{
    QString s = QStringLiteral("{%1-%2-%3-")
                    .arg(Data1, 8, 16, QLatin1Char('0'))
                    .arg(Data2, 4, 16, QLatin1Char('0'))
                    .arg(Data3, 4, 16, QLatin1Char('0'));
    for (int i = 0; i < 8; ++i) {
        if (i == 2)
            s += QLatin1Char('-');
        s += QStringLiteral("%1").arg(Data4[i], 2, 16, QLatin1Char('0'));
    }
    s += QLatin1Char('}');
    return s.toUpper();
}

TGUID TGUID::FromString(const QString &text)
{
    static const QRegularExpression re(QStringLiteral(
        "^\\{?([0-9A-Fa-f]{8})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{4})-([0-9A-Fa-f]{12})\\}?$"));
    const QString t = text.trimmed();
    const auto m = re.match(t);
    // Braces come in pairs or not at all.
    if (!m.hasMatch() || t.startsWith(QLatin1Char('{')) != t.endsWith(QLatin1Char('}')))
        return {};
    TGUID g;
    g.Data1 = m.captured(1).toUInt(nullptr, 16);
    g.Data2 = uint16_t(m.captured(2).toUInt(nullptr, 16));
    g.Data3 = uint16_t(m.captured(3).toUInt(nullptr, 16));
    const QString tail = m.captured(4) + m.captured(5);
    for (int i = 0; i < 8; ++i)
        g.Data4[i] = uint8_t(tail.mid(i * 2, 2).toUInt(nullptr, 16));
    return g;
}

TGUID TGUID::FromFourCC(uint32_t fourcc)
{
    return TGUID{fourcc, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
}
