// SPDX-License-Identifier: GPL-2.0-or-later
// The graph's bus, read on the UI thread: what the framework, the devices and the writer report,
// turned into the graph's notifications and the failure a run ends with.
#include "media/detail/GraphContext.h"

#include "media/MediaLog.h"
#include "media/detail/GraphFailure.h"
#include "media/detail/GraphWriter.h"
#include "media/detail/StreamKeeper.h"
#include "media/detail/MediaInternal.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#ifndef Q_OS_WIN
#include <QSocketNotifier>
#endif

#include <algorithm>

namespace media {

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
                failure_ = FailureOf(msg, e.get(), d ? d.get() : nullptr);
                // Whether the writer (or something inside it) failed decides if the file is named.
                failure_.fromWriter = writerOf(GST_MESSAGE_SRC(msg)) != nullptr;
                if (failure_.fromWriter && running_) {
                    const QString reason = failure_.systemReason.isEmpty() ? text : failure_.systemReason;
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


} // namespace media
