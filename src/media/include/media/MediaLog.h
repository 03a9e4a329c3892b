// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The media layer's log category, "tessaline.media": warnings are on by default; a user turns on
// the runs' start and stop with QT_LOGGING_RULES="tessaline.media.info=true", or turns the
// category off with "tessaline.media=false".

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcMedia)
