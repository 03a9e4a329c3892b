// SPDX-License-Identifier: GPL-2.0-or-later
#include "media/MediaLog.h"

// Warnings by default; info (the runs and their files) on request.
Q_LOGGING_CATEGORY(lcMedia, "tessaline.media", QtWarningMsg)
