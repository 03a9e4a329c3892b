// SPDX-License-Identifier: GPL-2.0-or-later
#include "records/XMLDocument.h"

#include <QDomNode>

namespace {

std::string Utf8(const QString &s)
{
    return s.toStdString();
}

} // namespace

TXMLNodeList::TXMLNodeList(const QDomElement &parent) : parent_(parent) {}

int TXMLNodeList::Count() const
{
    int n = 0;
    for (QDomElement e = parent_.firstChildElement(); !e.isNull(); e = e.nextSiblingElement())
        ++n;
    return n;
}

TXMLNode TXMLNodeList::Nodes(int i) const
{
    if (i >= 0) {
        int n = 0;
        for (QDomElement e = parent_.firstChildElement(); !e.isNull(); e = e.nextSiblingElement(), ++n) {
            if (n == i)
                return TXMLNode(e);
        }
    }
    throw EXMLDocError(Utf8(QStringLiteral("element <%1>: no child at position %2").arg(parent_.tagName()).arg(i)));
}

void TXMLDocument::SetActive(bool active)
{
    if (active == active_)
        return;
    if (!active) {
        doc_.clear();
        active_ = false;
        return;
    }
    // QDomDocument drops text nodes that hold only white space, so indentation between elements
    // does not count as children.
    QDomDocument parsed;
    QString message;
    int line = 0;
    int column = 0;
    if (!parsed.setContent(xml_, &message, &line, &column)) {
        throw EXMLDocError(
            Utf8(QStringLiteral("XML parse error at line %1, column %2: %3").arg(line).arg(column).arg(message)));
    }
    if (parsed.documentElement().isNull())
        throw EXMLDocError("XML document has no document element");
    doc_ = parsed;
    active_ = true;
}

QString TXMLDocument::XML() const
{
    return active_ ? doc_.toString(-1) : xml_;
}

void TXMLDocument::SetXML(const QString &text)
{
    xml_ = text;
    if (active_) {
        // A new text on an active document replaces the document.
        SetActive(false);
        SetActive(true);
    }
}

TXMLNode TXMLDocument::DocumentElement() const
{
    if (!active_)
        throw EXMLDocError("XML document is not active");
    return TXMLNode(doc_.documentElement());
}
