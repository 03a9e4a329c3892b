// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Bringing the media framework up, and checking that the elements the program uses exist.

#include <QList>
#include <QString>

namespace media {

// Initialises the media framework; call once, before any window or media component exists.
void Initialize(int *argc, char ***argv);

struct MissingElement {
    QString element; // e.g. "avenc_wmav2"
    QString package; // the Debian package that provides it, e.g. "gstreamer1.0-libav"
};

// The elements the program needs that the framework cannot make.
QList<MissingElement> MissingElements();

} // namespace media
