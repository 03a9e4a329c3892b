// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Whether the installed fonts can draw the windows' Japanese texts. Without a font that has the
// characters, every caption would be drawn as empty boxes; the user is told so in a box whose
// English half any font draws.

#include <QList>
#include <QString>

class QWidget;

// The distinct characters of the windows' texts (captions, labels, buttons, list lines) that no
// installed font draws in the font each control uses, the toolkit's fallback fonts included;
// empty when every character is covered.
QString CharactersWithoutFont(const QList<QWidget *> &windows);

// What is missing and which package to install, in English, then in Japanese; with the characters
// without a font when they are given (for the terminal, whose font has them).
QString NoFontText(const QString &missingCharacters);

// Shows that text in a modal warning box captioned with the application title, in a font that
// draws its English half. Start-up goes on when it is closed.
void ShowNoFontBox();
