// SPDX-License-Identifier: GPL-2.0-or-later
// The graph's bus, read on the UI thread: what the framework, the devices and the writer report,
// turned into the graph's notifications and the failure a run ends with.
#include "media/detail/GraphContext.h"

#include "media/MediaLog.h"
#include "media/detail/AsfWriterBin.h"
#include "media/detail/StreamKeeper.h"
#include "media/detail/MediaInternal.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#ifndef Q_OS_WIN
#include <QSocketNotifier>
#endif

#include <algorithm>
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

FilterObject *GraphContext::deviceOf(GstObject *object) const
{
    for (TLinkedComponent *c : graph_.Components()) {
        FilterObject *fo = filterObjectOf(c);
        if (fo && fo->Element() && !fo->DeviceName().isEmpty()
            && (object == GST_OBJECT(fo->Element()) || gst_object_has_as_ancestor(object, GST_OBJECT(fo->Element()))))
            return fo;
    }
    return nullptr;
}

void GraphContext::handleDeviceError(GstMessage *msg)
{
    FilterObject *device = deviceOf(GST_MESSAGE_SRC(msg));
    for (const KeptStream &k : kept_)
        if (k.source == device)
            k.keeper->lose(DeviceLoss::Failed);
}

void GraphContext::handleDeviceLost(GstMessage *msg)
{
    const GstStructure *s = gst_message_get_structure(msg);
    for (const KeptStream &k : kept_) {
        if (GST_MESSAGE_SRC(msg) != GST_OBJECT(k.keeper->queue()))
            continue;
        int reason = 0;
        guint64 at = GST_CLOCK_TIME_NONE;
        gst_structure_get_int(s, "reason", &reason);
        gst_structure_get_uint64(s, "at", &at);
        const qint64 atMs = GST_CLOCK_TIME_IS_VALID(at) ? qint64(at / GST_MSECOND) : -1;
        qCInfo(lcMedia).noquote() << "device lost:" << k.device << (k.keeper->video() ? "(video)" : "(audio)")
                                  << "reason" << reason << "at" << atMs << "ms";
        emit graph_.DeviceLost(k.device, k.keeper->video(), TDeviceLoss(reason), atMs);
    }
}

void GraphContext::subscribe()
{
    if (watcher_)
        return;
#ifdef Q_OS_WIN
    // The bus's poll handle is not a socket on this platform; a short timer drains it instead.
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(20);
    QObject::connect(timer.get(), &QTimer::timeout, [this] { drainBus(); });
    timer->start();
    watcher_ = std::move(timer);
#else
    GPollFD pfd{};
    gst_bus_get_pollfd(bus_.get(), &pfd);
    auto notifier = std::make_unique<QSocketNotifier>(qintptr(pfd.fd), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [this] { drainBus(); });
    watcher_ = std::move(notifier);
#endif
}

void GraphContext::unsubscribe()
{
    watcher_.reset();
}

int GraphContext::drainBus()
{
    int n = 0;
    while (GstMessage *m = gst_bus_pop(bus_.get())) {
        MessageRef msg = MessageRef::Take(m);
        handleMessage(msg.get());
        ++n;
    }
    return n;
}

void GraphContext::handleMessage(GstMessage *msg)
{
    QString text;
    switch (GST_MESSAGE_TYPE(msg)) {
    case GST_MESSAGE_ERROR:
    case GST_MESSAGE_WARNING: {
        GError *err = nullptr;
        gchar *dbg = nullptr;
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR)
            gst_message_parse_error(msg, &err, &dbg);
        else
            gst_message_parse_warning(msg, &err, &dbg);
        std::unique_ptr<GError, GErrorDeleter> e(err);
        std::unique_ptr<gchar, GCharDeleter> d(dbg);
        text = QString::fromUtf8(e ? e->message : "");
        if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
            qCWarning(lcMedia).noquote() << GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)) << text
                                         << (d ? d.get() : "");
            if (running_ && !kept_.empty() && deviceOf(GST_MESSAGE_SRC(msg))) {
                // A device that fails while recording costs its own stream only.
                handleDeviceError(msg);
            } else if (!failure_.set) {
                failure_.set = true;
                failure_.text = text;
                failure_.message = text;
                // The system's reason ("File too large", "No such file or directory") is only in
                // the details; without it the user cannot tell a full disk from a bad folder.
                QString cause = causeFromDetails(d ? d.get() : nullptr);
                // A full disk comes without the system's wording; it is the system's ENOSPC.
                if (cause.isEmpty() && e && e->domain == GST_RESOURCE_ERROR
                    && e->code == GST_RESOURCE_ERROR_NO_SPACE_LEFT)
                    cause = QString::fromUtf8(g_strerror(ENOSPC));
                if (!cause.isEmpty() && !text.contains(cause))
                    failure_.text += QStringLiteral(" (%1)").arg(cause);
                failure_.systemReason = cause;
                failure_.systemError = errnoOfSystemText(cause);
                // The writer says in the details when it refused its target before opening it.
                const GstStructure *details = nullptr;
                gst_message_parse_error_details(msg, &details);
                if (const gchar *refusal = details ? gst_structure_get_string(details, kTargetRefusalField) : nullptr) {
                    failure_.refusal = g_str_equal(refusal, kRefusedInUse)    ? TTargetRefusal::InUse
                                       : g_str_equal(refusal, kRefusedFolder) ? TTargetRefusal::Folder
                                                                              : TTargetRefusal::NotRegular;
                    failure_.refusedTarget = QString::fromUtf8(gst_structure_get_string(details, "location"));
                }
                failure_.source = QString::fromUtf8(GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)));
                // Whether the writer (or something inside it) failed decides if the file is named.
                failure_.fromWriter = false;
                for (TLinkedComponent *c : graph_.Components()) {
                    FilterObject *fo = filterObjectOf(c);
                    if (fo && (GST_MESSAGE_SRC(msg) == GST_OBJECT(fo->Element())
                               || gst_object_has_as_ancestor(GST_MESSAGE_SRC(msg), GST_OBJECT(fo->Element()))))
                        failure_.fromWriter = fo->WritesFile();
                }
                if (failure_.fromWriter && running_) {
                    const QString reason = cause.isEmpty() ? text : cause;
                    emit graph_.RecordingFailed(writerFileName(), reason);
                }
            }
        }
        break;
    }
    case GST_MESSAGE_ELEMENT:
        if (const GstStructure *s = gst_message_get_structure(msg);
            s && gst_structure_has_name(s, kLowSpaceMessage) && running_) {
            int seconds = 0;
            gst_structure_get_int(s, "seconds-left", &seconds);
            emit graph_.DiskSpaceLow(writerFileName(), seconds);
        } else if (s && gst_structure_has_name(s, kSizeLimitMessage) && running_) {
            int seconds = 0;
            guint64 limit = 0;
            gst_structure_get_int(s, "seconds-left", &seconds);
            gst_structure_get_uint64(s, "limit", &limit);
            emit graph_.FileSizeLimitNear(writerFileName(), seconds, qint64(limit));
        } else if (s && gst_structure_has_name(s, kFileFinishedMessage)) {
            writerFinished_ = true;
        } else if (s && gst_structure_has_name(s, kDeviceLostMessage)) {
            handleDeviceLost(msg);
        }
        break;
    case GST_MESSAGE_EOS:
        if (GST_MESSAGE_SRC(msg) == GST_OBJECT(pipeline_.get()))
            eosSeen_ = true;
        break;
    default:
        break;
    }
    emit graph_.GraphEvent(int(GST_MESSAGE_TYPE(msg)), text);
}

bool GraphContext::waitOnBus(gint64 timeoutUs, const std::function<bool()> &until)
{
    const gint64 start = g_get_monotonic_time();
    const gint64 deadline = start + timeoutUs;
    drainBus();
    while (!until()) {
        const gint64 now = g_get_monotonic_time();
        const gint64 left = deadline - now;
        if (left <= 0)
            return false;
        // Past a short wait the window goes on painting and taking queued calls (its log, its
        // timers); what the user presses waits until the graph has answered.
        gint64 slice = left;
        if (now - start >= kQuietWaitUs && QCoreApplication::instance()) {
            QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents, 10);
            slice = std::min<gint64>(left, 10 * 1000);
        } else {
            slice = std::min<gint64>(left, std::max<gint64>(kQuietWaitUs - (now - start), 1000));
        }
        if (GstMessage *m = gst_bus_timed_pop(bus_.get(), GstClockTime(slice) * 1000)) {
            MessageRef msg = MessageRef::Take(m);
            handleMessage(msg.get());
        }
    }
    return true;
}

TGraphFailure GraphContext::factsOf(TGraphFailureKind kind, const Failure &f, const QString &file)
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
