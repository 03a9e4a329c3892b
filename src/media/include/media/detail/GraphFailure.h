// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Internal to the media layer: what an error on the graph's bus says, sorted into the facts a
// failed run is reported with (the framework's text, the system's reason and its number, the
// target a writer refused and why).

#include "records/MediaErrors.h"

#include <QString>

#include <gst/gst.h>

namespace media {

struct RunFailure {
    bool set = false;
    QString text; // for the log: the framework's text and the system's reason
    QString message;
    QString systemReason;
    TTargetRefusal refusal = TTargetRefusal::None;
    QString refusedTarget;
    QString source;
    bool fromWriter = false;
    int systemError = 0; // the errno that systemReason words, 0 when not known
};

// The failure an error message reports (set; fromWriter is left to the graph, which knows its
// writers). `error` and `details` as gst_message_parse_error gives them.
RunFailure FailureOf(GstMessage *msg, const GError *error, const gchar *details);

// The facts of a failed run, for EGraphFailure.
TGraphFailure FactsOf(TGraphFailureKind kind, const RunFailure &f, const QString &file);

} // namespace media
