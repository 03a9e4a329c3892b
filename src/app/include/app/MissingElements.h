// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The text of the start-up box shown when media elements the program needs are missing.

#include "media/MediaInit.h"

#include <QList>
#include <QString>

// Names each missing element with its package, and says how to install the packages.
QString MissingElementsText(const QList<media::MissingElement> &missing);
