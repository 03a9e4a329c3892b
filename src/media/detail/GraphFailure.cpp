// SPDX-License-Identifier: GPL-2.0-or-later
#include "media/detail/GraphFailure.h"

#include "media/detail/GraphWriter.h"

#include <cerrno>

namespace media {

namespace {

// The last line of an error's details, past the element path: the system's own wording.
QString causeFromDetails(const gchar *details)
{
    if (!details)
        return {};
    const QString all = QString::fromUtf8(details);
    const int nl = all.indexOf(QLatin1Char('\n'));
    if (nl < 0)
        return {};
    QString cause = all.mid(nl + 1).trimmed();
    const int colon = cause.lastIndexOf(QStringLiteral(": "));
    if (colon >= 0)
        cause = cause.mid(colon + 2).trimmed();
    return cause;
}

// The system's error number whose wording `text` is (the framework passes on only the words);
// 0 when none has it.
int errnoOfSystemText(const QString &text)
{
    if (text.isEmpty())
        return 0;
    const QByteArray utf8 = text.toUtf8();
    for (int e = 1; e < 256; ++e)
        if (utf8 == g_strerror(e))
            return e;
    return 0;
}

} // namespace

RunFailure FailureOf(GstMessage *msg, const GError *e, const gchar *d)
{
    RunFailure f;
    const QString text = QString::fromUtf8(e ? e->message : "");
    f.set = true;
    f.text = text;
    f.message = text;
    // The system's reason ("File too large", "No such file or directory") is only in the details;
    // without it the user cannot tell a full disk from a bad folder.
    QString cause = causeFromDetails(d);
    // A full disk comes without the system's wording; it is the system's ENOSPC.
    if (cause.isEmpty() && e && e->domain == GST_RESOURCE_ERROR && e->code == GST_RESOURCE_ERROR_NO_SPACE_LEFT)
        cause = QString::fromUtf8(g_strerror(ENOSPC));
    if (!cause.isEmpty() && !text.contains(cause))
        f.text += QStringLiteral(" (%1)").arg(cause);
    f.systemReason = cause;
    f.systemError = errnoOfSystemText(cause);
    // The writer says in the details when it refused its target before opening it.
    const GstStructure *details = nullptr;
    gst_message_parse_error_details(msg, &details);
    if (const gchar *refusal = details ? gst_structure_get_string(details, kTargetRefusalField) : nullptr) {
        f.refusal = g_str_equal(refusal, kRefusedInUse)    ? TTargetRefusal::InUse
                    : g_str_equal(refusal, kRefusedFolder) ? TTargetRefusal::Folder
                                                           : TTargetRefusal::NotRegular;
        f.refusedTarget = QString::fromUtf8(gst_structure_get_string(details, "location"));
    }
    f.source = QString::fromUtf8(GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)));
    return f;
}

TGraphFailure FactsOf(TGraphFailureKind kind, const RunFailure &f, const QString &file)
{
    TGraphFailure facts;
    facts.kind = kind;
    facts.file = file.toStdString();
    facts.reported = f.set;
    facts.fromWriter = f.fromWriter;
    facts.message = f.message.toStdString();
    facts.systemReason = f.systemReason.toStdString();
    facts.systemError = f.systemError;
    facts.refusal = f.refusal;
    facts.refusedTarget = f.refusedTarget.toStdString();
    facts.code = E_FAIL_CODE;
    return facts;
}

} // namespace media
