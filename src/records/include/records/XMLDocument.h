// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The XML document object model used for the profile rewrite: a thin wrapper over QDomDocument.
// Text nodes holding only white space are not kept, so child positions count elements.

#include <QDomDocument>
#include <QDomElement>
#include <QString>
#include <stdexcept>

// A parse error or a missing node; the message names the problem.
class EXMLDocError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TXMLNode;

class TXMLNodeList {
public:
    explicit TXMLNodeList(const QDomElement &parent);
    int Count() const;
    // Child element i (from 0); raises EXMLDocError naming the parent and the position when absent.
    TXMLNode Nodes(int i) const;
    TXMLNode operator[](int i) const;

private:
    QDomElement parent_;
};

class TXMLNode {
public:
    explicit TXMLNode(const QDomElement &e) : e_(e) {}
    QString NodeName() const { return e_.tagName(); }
    TXMLNodeList ChildNodes() const { return TXMLNodeList(e_); }
    QString Attribute(const QString &name) const { return e_.attribute(name); }
    // Replaces the attribute's value, or adds the attribute.
    void SetAttribute(const QString &name, const QString &value) { e_.setAttribute(name, value); }
    const QDomElement &Element() const { return e_; }

private:
    QDomElement e_;
};

inline TXMLNode TXMLNodeList::operator[](int i) const
{
    return Nodes(i);
}

class TXMLDocument {
public:
    bool Active() const { return active_; }
    // true parses the XML text (raises EXMLDocError with line and column when it does not parse);
    // false drops the document.
    void SetActive(bool active);

    // While active: the serialisation of the document as it is now; otherwise the text set last.
    QString XML() const;
    void SetXML(const QString &text);

    // The document element; raises EXMLDocError when inactive or empty.
    TXMLNode DocumentElement() const;

private:
    bool active_ = false;
    QString xml_;
    QDomDocument doc_;
};
