// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The user's words for the errors that reach the default error box. The media layer raises its
// failures as facts; they are worded here, in the program's language.

#include "records/MediaErrors.h"

#include <QString>
#include <exception>

// A failed run of the graph: what the user reads, the framework's reason and the code below it.
QString GraphFailureText(const TGraphFailure &failure);
// A device that could not be opened once the graph is active.
QString DeviceUnavailableText(const EDeviceUnavailable &error);
// Any error: the media layer's failures worded from their facts, any other error as its own text.
QString ErrorText(const std::exception &error);
