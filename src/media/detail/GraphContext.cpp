// SPDX-License-Identifier: GPL-2.0-or-later
#include "media/detail/GraphContext.h"

#include "media/MediaLog.h"
#include "media/detail/AsfWriterBin.h"
#include "media/detail/StreamKeeper.h"
#include "media/detail/JpegDecoder.h"
#include "records/MediaErrors.h"
#include "media/detail/MediaInternal.h"

#include <QCoreApplication>
#include <QDebug>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#ifndef Q_OS_WIN
#include <QSocketNotifier>
#endif

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace media {

namespace {

// A device that has not opened by then is given up on (a sound server's stream that never connects).
constexpr gint64 kPlayTimeoutUs = gint64(1500) * G_USEC_PER_SEC / 1000;
// Stop waits for what is queued plus this much; then what is still queued is dropped and the
// file is finished with what has been encoded. The second allowance is for the frames in flight and
// the muxer's closing writes (header and index), which a slow disk may need time for.
constexpr gint64 kEosSlackUs = gint64(500) * G_USEC_PER_SEC / 1000;
constexpr gint64 kEosAbandonUs = gint64(500) * G_USEC_PER_SEC / 1000;
// Stop ends each recorded stream at the moment it was pressed; a stream that has not got there by
// then ends where it is. The writer then has this long for what it still holds. With the two
// above and the one below, Stop is over within 2 s whatever a device or the storage does.
constexpr gint64 kStreamsEndMaxUs = gint64(800) * G_USEC_PER_SEC / 1000;
constexpr gint64 kWriterSlackUs = gint64(300) * G_USEC_PER_SEC / 1000;
// Going to NULL waits for every streaming thread; one stuck in a device or in a write to storage
// that does not answer is given up on after this long.
constexpr gint64 kNullTimeoutUs = gint64(300) * G_USEC_PER_SEC / 1000;
// Waits shorter than this do not turn the event loop; longer ones let the window paint and its log
// update while the graph starts or stops.
constexpr gint64 kQuietWaitUs = gint64(100) * G_USEC_PER_SEC / 1000;

// The backlog in front of the writer, in time and bytes (a raw 1080p frame is 3 MB). Beyond it the
// oldest frames are dropped (and counted as lost) rather than the memory growing without bound and
// Stop waiting for seconds of encoding.
constexpr guint64 kRecordQueueTime = 500 * GST_MSECOND;
constexpr guint kRecordQueueBytes = 24u << 20;
// Compressed frames waiting for the one decoder that feeds both branches.
constexpr guint64 kDecodeQueueTime = 500 * GST_MSECOND;
constexpr guint kDecodeQueueBytes = 16u << 20;
// Audio is cheap and never dropped: it waits for as long as the muxer holds it for the video.
constexpr guint64 kAudioQueueTime = 10 * GST_SECOND;
// Once the writer has this much waiting, the preview drops to a few pictures a second, leaving
// the processor to the recording.
constexpr guint64 kWriterBehind = 150 * GST_MSECOND;
constexpr GstClockTime kSlowPreviewInterval = 250 * GST_MSECOND;

FilterObject *filterObjectOf(TLinkedComponent *c)
{
    if (!c || !c->HasFilter())
        return nullptr;
    return dynamic_cast<FilterObject *>(c->AsBaseFilter());
}

bool elementHasLinkedPad(GstElement *e)
{
    for (const PadRef &p : PadsOf(e))
        if (gst_pad_is_linked(p.get()))
            return true;
    return false;
}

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

void unlinkAllPads(GstElement *e)
{
    for (const PadRef &p : PadsOf(e)) {
        PadRef peer = PadRef::Take(gst_pad_get_peer(p.get()));
        if (!peer)
            continue;
        if (GST_PAD_IS_SRC(p.get()))
            gst_pad_unlink(p.get(), peer.get());
        else
            gst_pad_unlink(peer.get(), p.get());
    }
}

// ---- the capture graph builder ----------------------------------------------------------------

class CaptureGraphBuilder : public ICaptureGraphBuilder2 {
public:
    explicit CaptureGraphBuilder(GraphContext &ctx) : ctx_(ctx) {}

    bool RenderStream(const TGUID *pCategory, const TGUID *pType, IBaseFilter *pSource,
                      IBaseFilter *pIntermediate, IBaseFilter *pSink) override
    {
        Route r;
        if (!resolve(pCategory, pType, pSource, pIntermediate, pSink, r))
            return false;
        ElementRef queue = makeQueue(r);
        if (!queue)
            return false;
        const std::vector<ElementRef> chain{queue};
        GstElement *tee = ctx_.teeFor(*r.src);
        if (!tee)
            return false;
        for (const ElementRef &e : chain) {
            gst_bin_add(GST_BIN(ctx_.pipeline()), e.get());
            ctx_.adopt(e.get());
        }
        GstPad *teePad = gst_element_request_pad_simple(tee, "src_%u");
        if (!teePad || !link(r, teePad, chain)) {
            undo(r, tee, teePad, chain);
            return false;
        }
        gst_object_unref(teePad);
        if (!r.preview) {
            ctx_.watchRecordQueue(queue.get(), r.video, r.video);
            if (r.sink->WritesFile())
                ctx_.keepStream(queue.get(), r.sinkPad, r.video, *r.src);
        }
        // Joining a graph that already runs.
        for (const ElementRef &e : chain)
            gst_element_sync_state_with_parent(e.get());
        return true;
    }

private:
    // What one stream connects: the source, the optional intermediate and the sink, with the pads.
    struct Route {
        FilterObject *src = nullptr;
        FilterObject *inter = nullptr;
        FilterObject *sink = nullptr;
        GstPad *interIn = nullptr;
        GstPad *interOut = nullptr;
        GstPad *sinkPad = nullptr;
        bool video = false;
        bool preview = false;
    };

    // Checks the arguments and finds the free pads; false when the stream cannot be connected.
    static bool resolve(const TGUID *pCategory, const TGUID *pType, IBaseFilter *pSource,
                        IBaseFilter *pIntermediate, IBaseFilter *pSink, Route &r)
    {
        r.src = dynamic_cast<FilterObject *>(pSource);
        r.inter = pIntermediate ? dynamic_cast<FilterObject *>(pIntermediate) : nullptr;
        r.sink = dynamic_cast<FilterObject *>(pSink);
        if (!r.src || !r.sink || !r.src->OutputPad() || (pIntermediate && !r.inter))
            return false;
        r.video = r.src->IsVideoSource();
        if (pType && !pType->IsNull() && *pType != (r.video ? MEDIATYPE_Video : MEDIATYPE_Audio))
            return false;
        r.preview = pCategory && *pCategory == PIN_CATEGORY_PREVIEW;
        if (pCategory && !r.preview && *pCategory != PIN_CATEGORY_CAPTURE)
            return false;

        r.interIn = r.inter ? r.inter->InputPad() : nullptr;
        r.interOut = r.inter ? r.inter->OutputPad() : nullptr;
        if (r.inter && (!r.interIn || !r.interOut || gst_pad_is_linked(r.interIn) || gst_pad_is_linked(r.interOut)))
            return false;
        r.sinkPad = r.sink->RequestInput(r.video);
        if (!r.sinkPad)
            r.sinkPad = r.sink->InputPad();
        return r.sinkPad && !gst_pad_is_linked(r.sinkPad);
    }

    // The queue behind the tee, sized for what the stream is.
    ElementRef makeQueue(const Route &r)
    {
        ElementRef queue = MakeElement("queue");
        if (!queue)
            return {};
        if (r.preview) {
            // The preview may lose frames; it must never hold the recording back.
            g_object_set(queue.get(), "leaky", 2 /* downstream */, "max-size-buffers", 3u,
                         "max-size-bytes", 0u, "max-size-time", guint64(0), nullptr);
            PadRef in = PadRef::Take(gst_element_get_static_pad(queue.get(), "sink"));
            gst_pad_add_probe(in.get(), GST_PAD_PROBE_TYPE_BUFFER, &GraphContext::previewGate, ctx_.probeData(),
                              &GraphContext::releaseProbeData);
        } else if (r.video) {
            g_object_set(queue.get(), "leaky", 2 /* downstream */, "max-size-buffers", 0u,
                         "max-size-bytes", kRecordQueueBytes, "max-size-time", kRecordQueueTime, nullptr);
        } else {
            g_object_set(queue.get(), "max-size-buffers", 0u, "max-size-bytes", 0u,
                         "max-size-time", kAudioQueueTime, nullptr);
        }
        return queue;
    }

    // Tee pad, chain, intermediate, sink: false at the first link that fails.
    static bool link(const Route &r, GstPad *teePad, const std::vector<ElementRef> &chain)
    {
        PadRef qsink = PadRef::Take(gst_element_get_static_pad(chain.front().get(), "sink"));
        if (gst_pad_link(teePad, qsink.get()) != GST_PAD_LINK_OK)
            return false;
        for (size_t i = 1; i < chain.size(); ++i)
            if (!gst_element_link(chain[i - 1].get(), chain[i].get()))
                return false;
        PadRef lastOut = PadRef::Take(gst_element_get_static_pad(chain.back().get(), "src"));
        if (r.inter) {
            if (gst_pad_link(lastOut.get(), r.interIn) != GST_PAD_LINK_OK)
                return false;
            lastOut = PadRef::Ref(r.interOut);
        }
        return gst_pad_link(lastOut.get(), r.sinkPad) == GST_PAD_LINK_OK;
    }

    // Takes back what a failed connection added: links, the chain, the tee's pad.
    void undo(const Route &r, GstElement *tee, GstPad *teePad, const std::vector<ElementRef> &chain)
    {
        if (r.inter)
            unlinkAllPads(r.inter->Element());
        for (const ElementRef &e : chain) {
            unlinkAllPads(e.get());
            gst_element_set_state(e.get(), GST_STATE_NULL);
            gst_bin_remove(GST_BIN(ctx_.pipeline()), e.get());
            ctx_.forget(e.get());
        }
        if (teePad) {
            gst_element_release_request_pad(tee, teePad);
            gst_object_unref(teePad);
        }
    }

    GraphContext &ctx_;
};

} // namespace

// ---- context ----------------------------------------------------------------------------------

GraphContext::GraphContext(TFilterGraph &graph)
    : graph_(graph),
      pipeline_(ElementRef::Take(gst_pipeline_new(nullptr))),
      builder_(std::make_unique<CaptureGraphBuilder>(*this))
{
    bus_ = BusRef::Take(gst_pipeline_get_bus(GST_PIPELINE(pipeline_.get())));
}

// A pipeline given up on at Stop, with what its threads may still use, winds down here.
struct GraphContext::NullJob {
    ElementRef pipeline;
    std::vector<std::shared_ptr<StreamKeeper>> keepers;
    std::vector<std::shared_ptr<void>> keep;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

GraphContext::~GraphContext()
{
    unsubscribe();
    if (pipeline_ && !abandoned_)
        gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    kept_.clear();
    tees_.clear();
    added_.clear();
}

gpointer GraphContext::probeData()
{
    return new std::shared_ptr<Shared>(shared_);
}

void GraphContext::releaseProbeData(gpointer data)
{
    delete static_cast<std::shared_ptr<Shared> *>(data);
}

void GraphContext::keepUntilGone(std::shared_ptr<void> object)
{
    if (!abandonedJob_)
        return;
    std::lock_guard<std::mutex> lock(abandonedJob_->m);
    if (!abandonedJob_->done)
        abandonedJob_->keep.push_back(std::move(object));
}

void GraphContext::keepStream(GstElement *queue, GstPad *writerPad, bool video, FilterObject &source)
{
    kept_.push_back({std::make_shared<StreamKeeper>(queue, writerPad, video), &source, source.DeviceName()});
}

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

bool GraphContext::addComponentElement(GstElement *element, const QString &name)
{
    if (!element)
        return false;
    const QByteArray n = name.toUtf8();
    if (!n.isEmpty()) {
        ElementRef clash = ElementRef::Take(gst_bin_get_by_name(GST_BIN(pipeline_.get()), n.constData()));
        if (!clash)
            gst_object_set_name(GST_OBJECT(element), n.constData());
    }
    return gst_bin_add(GST_BIN(pipeline_.get()), element);
}

void GraphContext::removeComponentElement(GstElement *element)
{
    if (!element)
        return;
    parked_.erase(std::remove_if(parked_.begin(), parked_.end(),
                                 [element](const ElementRef &e) { return e.get() == element; }),
                  parked_.end());
    if (abandoned_)
        return; // it stays in the pipeline, which goes when its threads let it
    gst_element_set_state(element, GST_STATE_NULL);
    for (auto it = tees_.begin(); it != tees_.end();) {
        if (it->first == element)
            it = tees_.erase(it);
        else
            ++it;
    }
    if (GST_OBJECT_PARENT(element) == GST_OBJECT(pipeline_.get()))
        gst_bin_remove(GST_BIN(pipeline_.get()), element);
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

template <typename Pred>
bool GraphContext::waitOnBus(gint64 timeoutUs, Pred until)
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

FilterObject *GraphContext::runningWriter() const
{
    for (TLinkedComponent *c : graph_.Components())
        if (FilterObject *fo = filterObjectOf(c))
            if (fo->WritesFile() && GST_OBJECT_PARENT(fo->Element()) == GST_OBJECT(pipeline_.get()))
                return fo;
    return nullptr;
}

QString GraphContext::writerFileName() const
{
    const FilterObject *w = runningWriter();
    return w ? w->OutputFile() : QString();
}

bool GraphContext::setNull()
{
    running_ = false;
    for (const KeptStream &k : kept_)
        k.keeper->quit();
    if (abandoned_)
        return false;
    auto job = std::make_shared<NullJob>();
    job->pipeline = pipeline_;
    for (const KeptStream &k : kept_)
        job->keepers.push_back(k.keeper);
    std::thread([job] {
        // A bin stops at the first child that fails its change (a source whose device has gone
        // may refuse to stop), leaving the others running: each of them is taken down then.
        if (gst_element_set_state(job->pipeline.get(), GST_STATE_NULL) == GST_STATE_CHANGE_FAILURE) {
            for (const ElementRef &e : ChildrenOf(job->pipeline.get()))
                gst_element_set_state(e.get(), GST_STATE_NULL);
            gst_element_set_state(job->pipeline.get(), GST_STATE_NULL);
        }
        for (const auto &k : job->keepers)
            k->join();
        std::vector<std::shared_ptr<void>> keep;
        {
            std::lock_guard<std::mutex> lock(job->m);
            job->done = true;
            keep.swap(job->keep);
        }
        job->cv.notify_all();
    }).detach();
    auto done = [&job] {
        std::lock_guard<std::mutex> lock(job->m);
        return job->done;
    };
    {
        // Most of the time the change is over in milliseconds.
        std::unique_lock<std::mutex> lock(job->m);
        job->cv.wait_for(lock, std::chrono::microseconds(kQuietWaitUs), [&] { return job->done; });
    }
    if (!done())
        waitOnBus(kNullTimeoutUs - kQuietWaitUs, done);
    if (!done()) {
        // A device or the storage does not let its thread go: the pipeline winds down on its own
        // once it does, and nothing here touches it again.
        qCWarning(lcMedia) << "the graph did not stop in time; it is left to wind down";
        abandoned_ = true;
        abandonedJob_ = job;
        parked_.clear();
        return false;
    }
    unparkComponents();
    return true;
}

void GraphContext::parkUnlinkedComponents()
{
    // An unconnected source would fail the run, an unconnected sink would never see the end of the
    // stream, and an unconnected writer must not create its file: they sit the run out.
    for (TLinkedComponent *c : graph_.Components()) {
        FilterObject *fo = filterObjectOf(c);
        if (!fo || !fo->Element() || elementHasLinkedPad(fo->Element()))
            continue;
        if (GST_OBJECT_PARENT(fo->Element()) != GST_OBJECT(pipeline_.get()))
            continue;
        parked_.push_back(ElementRef::Ref(fo->Element()));
        gst_bin_remove(GST_BIN(pipeline_.get()), fo->Element());
    }
}

void GraphContext::unparkComponents()
{
    for (const ElementRef &e : parked_) {
        gst_element_set_state(e.get(), GST_STATE_NULL);
        gst_bin_add(GST_BIN(pipeline_.get()), e.get());
    }
    parked_.clear();
}

void GraphContext::play()
{
    if (abandoned_)
        throw EDirectShowException("The graph was given up on; it cannot run again.", E_FAIL_CODE);
    failure_ = {};
    shared_->abandon = false;
    shared_->previewShown = GST_CLOCK_TIME_NONE;
    for (TLinkedComponent *c : graph_.Components())
        if (FilterObject *fo = filterObjectOf(c))
            fo->RunStarting();
    eosSeen_ = false;
    writerFinished_ = false;
    parkUnlinkedComponents();
    const QString file = writerFileName();
    const bool writerRuns = !file.isEmpty();
    const bool existed = writerRuns && QFileInfo::exists(file);
    for (const KeptStream &k : kept_)
        k.keeper->runStarting(pipeline_.get());

    // Opening a device may take as long as the device likes (a sound server's stream waits for its
    // connection): the change runs on a thread of its own, and the window keeps painting.
    struct PlayJob {
        std::mutex m;
        bool done = false;
        GstStateChangeReturn result = GST_STATE_CHANGE_FAILURE;
    };
    auto job = std::make_shared<PlayJob>();
    std::thread([job, pipeline = pipeline_] {
        GstStateChangeReturn r = gst_element_set_state(pipeline.get(), GST_STATE_PLAYING);
        if (r != GST_STATE_CHANGE_FAILURE)
            r = gst_element_get_state(pipeline.get(), nullptr, nullptr, GstClockTime(kPlayTimeoutUs) * 1000);
        std::lock_guard<std::mutex> lock(job->m);
        job->result = r;
        job->done = true;
    }).detach();
    auto started = [&job] {
        std::lock_guard<std::mutex> lock(job->m);
        return job->done;
    };
    waitOnBus(kPlayTimeoutUs, [&] { return started() || failure_.set; });
    drainBus();
    GstStateChangeReturn r = GST_STATE_CHANGE_FAILURE;
    QStringList silent;
    // Every device has opened (PAUSED) and the sinks wait for their first buffer: a camera that
    // takes its time for its first picture. That is running.
    const auto allOpened = [this] {
        for (TLinkedComponent *c : graph_.Components()) {
            FilterObject *fo = filterObjectOf(c);
            if (!fo || fo->DeviceName().isEmpty() || GST_OBJECT_PARENT(fo->Element()) != GST_OBJECT(pipeline_.get()))
                continue;
            GstState cur = GST_STATE_NULL;
            gst_element_get_state(fo->Element(), &cur, nullptr, 0);
            if (cur < GST_STATE_PAUSED)
                return false;
        }
        return true;
    };
    if (started()) {
        std::lock_guard<std::mutex> lock(job->m);
        r = job->result;
    } else if (!failure_.set && allOpened()) {
        r = GST_STATE_CHANGE_ASYNC;
    } else if (!failure_.set) {
        // The device caught in its change of state is the one not answering; the others wait
        // their turn behind it.
        QStringList behind;
        for (TLinkedComponent *c : graph_.Components()) {
            FilterObject *fo = filterObjectOf(c);
            if (!fo || fo->DeviceName().isEmpty() || GST_OBJECT_PARENT(fo->Element()) != GST_OBJECT(pipeline_.get()))
                continue;
            GstState cur = GST_STATE_NULL, pending = GST_STATE_VOID_PENDING;
            gst_element_get_state(fo->Element(), &cur, &pending, 0);
            if (cur >= GST_STATE_PAUSED)
                continue;
            (pending != GST_STATE_VOID_PENDING ? silent : behind) << fo->DeviceName();
        }
        if (silent.isEmpty())
            silent = behind;
        qCWarning(lcMedia).noquote() << "the graph did not start in time; not answering:" << silent.join(", ");
    }
    if (r != GST_STATE_CHANGE_FAILURE && !failure_.set) {
        running_ = true;
        if (writerRuns)
            qCInfo(lcMedia).noquote() << "running, recording to" << file;
        else
            qCInfo(lcMedia) << "running, preview only";
        return;
    }

    Failure f = failure_;
    setNull();
    drainBus();
    failure_ = {};
    if (!started() && !f.set && silent.isEmpty()) {
        f.set = true;
        f.message = f.text = QStringLiteral("The graph did not start in time.");
    }
    // A failed start must not leave an empty file of its own making behind.
    if (writerRuns && !existed) {
        QFileInfo fi(file);
        if (fi.exists() && fi.size() == 0)
            QFile::remove(file);
    }
    TGraphFailure facts = factsOf(TGraphFailureKind::StartFailed, f, file);
    for (const QString &device : silent)
        facts.silentDevices.push_back(device.toStdString());
    throw EGraphFailure(std::move(facts));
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

gint64 GraphContext::eosTimeoutUs() const
{
    // Whatever waits for the writer still has to be encoded before the end arrives: the longest
    // backlog of one stream, its queues in the graph and in the writer taken together.
    guint64 video = 0, audio = 0;
    auto level = [](GstElement *q) {
        guint64 t = 0;
        g_object_get(q, "current-level-time", &t, nullptr);
        return t;
    };
    for (const RecordQueue &q : recordQueues_)
        (q.video ? video : audio) += level(q.queue.get());
    if (const FilterObject *w = runningWriter()) {
        video += w->QueuedTime(true);
        audio += w->QueuedTime(false);
    }
    return kEosSlackUs + gint64(std::max(video, audio) / GST_USECOND);
}

void GraphContext::watchRecordQueue(GstElement *queue, bool video, bool gauge)
{
    PadRef out = PadRef::Take(gst_element_get_static_pad(queue, "src"));
    // Dropping what is still queued once Stop has waited long enough (see stop()).
    gst_pad_add_probe(out.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      &GraphContext::dropWhenAbandoned, probeData(), &GraphContext::releaseProbeData);
    recordQueues_.push_back({ElementRef::Ref(queue), video});
    if (gauge)
        shared_->writerGauge = queue;
}

GstPadProbeReturn GraphContext::dropWhenAbandoned(GstPad *, GstPadProbeInfo *, gpointer shared)
{
    return (*static_cast<std::shared_ptr<Shared> *>(shared))->abandon.load() ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

GstPadProbeReturn GraphContext::previewGate(GstPad *, GstPadProbeInfo *info, gpointer shared)
{
    Shared *ctx = static_cast<std::shared_ptr<Shared> *>(shared)->get();
    GstElement *gauge = ctx->writerGauge.load();
    if (!gauge)
        return GST_PAD_PROBE_OK;
    // The video capture queue right behind the tee fills first when the writer cannot keep up.
    guint64 behind = 0;
    g_object_get(gauge, "current-level-time", &behind, nullptr);
    const GstClockTime pts = GST_BUFFER_PTS(GST_PAD_PROBE_INFO_BUFFER(info));
    if (behind < kWriterBehind || !GST_CLOCK_TIME_IS_VALID(pts)) {
        ctx->previewShown = pts;
        return GST_PAD_PROBE_OK;
    }
    const GstClockTime shown = ctx->previewShown.load();
    if (GST_CLOCK_TIME_IS_VALID(shown) && pts >= shown && pts - shown < kSlowPreviewInterval)
        return GST_PAD_PROBE_DROP;
    ctx->previewShown = pts;
    return GST_PAD_PROBE_OK;
}

void GraphContext::stop()
{
    // Stop lets the window paint while it waits; a second stop from there (the program told to
    // end meanwhile) leaves the work to the first.
    if (stopping_ || abandoned_)
        return;
    stopping_ = true;
    struct Done {
        bool &flag;
        ~Done() { flag = false; }
    } done{stopping_};
    GstState cur = GST_STATE_NULL;
    gst_element_get_state(pipeline_.get(), &cur, nullptr, 0);
    bool timedOut = false;
    const bool ran = running_ || cur >= GST_STATE_PAUSED;
    const bool keeps = ran && !kept_.empty() && runningWriter();
    if (ran) {
        drainBus();
        // Unless the writer itself failed, the end of the stream still completes the file with
        // what was recorded.
        const GstClockTime stoppedAt = gst_element_get_current_running_time(pipeline_.get());
        if (!failure_.fromWriter) {
            eosSeen_ = false;
            writerFinished_ = false;
            const gint64 wait = eosTimeoutUs();
            auto ended = [this, keeps] { return (keeps ? writerFinished_ : eosSeen_) || failure_.fromWriter; };
            if (keeps) {
                // Each recorded stream ends where Stop was pressed, handed to the writer by its
                // keeper: nothing waits for a device to pass the end of the stream on.
                const gint64 streamsEnd = std::min(wait, kStreamsEndMaxUs);
                const gint64 deadline = g_get_monotonic_time() + streamsEnd;
                for (const KeptStream &k : kept_)
                    k.keeper->endAt(stoppedAt, deadline);
                timedOut = !waitOnBus(streamsEnd + kWriterSlackUs, ended);
            } else {
                gst_element_send_event(pipeline_.get(), gst_event_new_eos());
                timedOut = !waitOnBus(wait, ended);
            }
            if (timedOut) {
                // The writer is too slow for its backlog (a starved machine): what is still queued
                // is dropped, the frames being encoded finish, and the file ends there.
                shared_->abandon = true;
                if (FilterObject *w = runningWriter())
                    w->AbandonQueued();
                timedOut = !waitOnBus(kEosAbandonUs, ended);
            }
        }
        // A failed writer is reported as such; the frames after the failure are not "lost" on
        // top of it.
        if (!failure_.fromWriter)
            recordLostFrames(stoppedAt);
    }
    const QString file = writerFileName();
    if (ran) {
        QString how = QStringLiteral("stopped");
        if (timedOut)
            how += QStringLiteral(", the end of the stream timed out");
        if (failure_.set)
            how += QStringLiteral(", after a failure: ") + failure_.text;
        qCInfo(lcMedia).noquote() << how;
    }
    const bool released = setNull();
    shared_->abandon = false;
    drainBus();
    if (!released && !file.isEmpty()) {
        // Writes that never return: the file stays as far as it got. Said once, as the storage's.
        failure_ = {};
        emit graph_.StorageNotAnswering(file);
        return;
    }
    Failure f = failure_;
    failure_ = {};
    if (f.set)
        throw EGraphFailure(factsOf(TGraphFailureKind::RecordingFailed, f, file));
    if (timedOut && !file.isEmpty())
        throw EGraphFailure(factsOf(TGraphFailureKind::EndTimedOut, f, file));
}

void GraphContext::recordLostFrames(GstClockTime stoppedAt)
{
    for (TLinkedComponent *c : graph_.Components())
        if (FilterObject *fo = filterObjectOf(c))
            if (GST_OBJECT_PARENT(fo->Element()) == GST_OBJECT(pipeline_.get()))
                fo->RunStopped(stoppedAt);
}

void GraphContext::stopQuietly()
{
    try {
        stop();
    } catch (const std::exception &e) {
        qCWarning(lcMedia).noquote() << e.what();
    }
}

void GraphContext::clear()
{
    std::exception_ptr stopError;
    try {
        stop();
    } catch (...) {
        stopError = std::current_exception();
    }
    if (abandoned_) {
        // The pipeline winds down on its own thread; its elements are not touched again.
        added_.clear();
        tees_.clear();
        shared_->writerGauge = nullptr;
        recordQueues_.clear();
        kept_.clear();
        if (stopError)
            std::rethrow_exception(stopError);
        return;
    }
    for (const ElementRef &e : ChildrenOf(pipeline_.get()))
        unlinkAllPads(e.get());
    std::vector<ElementRef> added = std::move(added_);
    added_.clear();
    tees_.clear();
    shared_->writerGauge = nullptr;
    recordQueues_.clear();
    kept_.clear();
    for (const ElementRef &e : added) {
        gst_element_set_state(e.get(), GST_STATE_NULL);
        if (GST_OBJECT_PARENT(e.get()) == GST_OBJECT(pipeline_.get()))
            gst_bin_remove(GST_BIN(pipeline_.get()), e.get());
    }
    if (stopError)
        std::rethrow_exception(stopError);
}

ICaptureGraphBuilder2 *GraphContext::builder()
{
    return builder_.get();
}

GstElement *GraphContext::teeFor(FilterObject &source)
{
    GstElement *srcEl = source.Element();
    auto it = tees_.find(srcEl);
    if (it != tees_.end())
        return it->second;
    ElementRef tee = MakeElement("tee");
    if (!tee)
        return nullptr;
    g_object_set(tee.get(), "allow-not-linked", TRUE, nullptr);

    // A compressed camera is decoded once, in front of the tee: the preview and the file share the
    // frames. The decoder has a thread of its own behind a leaky queue, so that a slow decode
    // drops frames (counted by the writer from the gaps) instead of stalling the camera.
    std::vector<ElementRef> chain;
    if (source.IsVideoSource()) {
        CapsRef fmt = source.SourceFormat();
        const char *name = (fmt && gst_caps_get_size(fmt.get()) > 0)
                               ? gst_structure_get_name(gst_caps_get_structure(fmt.get(), 0))
                               : "";
        const bool jpeg = g_str_equal(name, "image/jpeg");
        const bool h264 = g_str_equal(name, "video/x-h264");
        if (jpeg || h264) {
            ElementRef queue = MakeElement("queue");
            g_object_set(queue.get(), "leaky", 2 /* downstream */, "max-size-buffers", 0u,
                         "max-size-bytes", kDecodeQueueBytes, "max-size-time", kDecodeQueueTime, nullptr);
            chain.push_back(queue);
            if (jpeg) {
                // A 4K camera's frames are more than one decoder thread keeps up with.
                const GstStructure *st = gst_caps_get_structure(fmt.get(), 0);
                gint w = 0, h = 0, n = 0, d = 1;
                gst_structure_get_int(st, "width", &w);
                gst_structure_get_int(st, "height", &h);
                gst_structure_get_fraction(st, "framerate", &n, &d);
                const bool parallel = JpegDecodersFor(w, h, n, d) > 1 && RegisterParallelJpegDecoder();
                chain.push_back(MakeElement(parallel ? kParallelJpegDecoderName : "jpegdec"));
            } else {
                chain.push_back(MakeElement("h264parse"));
                chain.push_back(MakeElement("avdec_h264"));
            }
        }
    }
    if (std::any_of(chain.begin(), chain.end(), [](const ElementRef &e) { return !e; }))
        return nullptr;
    chain.push_back(tee);
    for (const ElementRef &e : chain)
        gst_bin_add(GST_BIN(pipeline_.get()), e.get());
    PadRef firstSink = PadRef::Take(gst_element_get_static_pad(chain.front().get(), "sink"));
    bool ok = gst_pad_link(source.OutputPad(), firstSink.get()) == GST_PAD_LINK_OK;
    for (size_t i = 1; ok && i < chain.size(); ++i)
        ok = gst_element_link(chain[i - 1].get(), chain[i].get());
    if (!ok) {
        for (const ElementRef &e : chain) {
            unlinkAllPads(e.get());
            gst_bin_remove(GST_BIN(pipeline_.get()), e.get());
        }
        return nullptr;
    }
    for (const ElementRef &e : chain) {
        gst_element_sync_state_with_parent(e.get());
        adopt(e.get());
    }
    if (chain.size() > 1)
        watchRecordQueue(chain.front().get(), true, false);
    tees_[srcEl] = tee.get();
    return tee.get();
}

void GraphContext::adopt(GstElement *element)
{
    added_.push_back(ElementRef::Ref(element));
}

void GraphContext::forget(GstElement *element)
{
    added_.erase(std::remove_if(added_.begin(), added_.end(),
                                [element](const ElementRef &e) { return e.get() == element; }),
                 added_.end());
}

} // namespace media
