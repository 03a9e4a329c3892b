// SPDX-License-Identifier: GPL-2.0-or-later
// The graph behind an active TFilterGraph: its components in the pipeline, and running it.
#include "media/detail/GraphContext.h"

#include "media/MediaLog.h"
#include "media/detail/StreamKeeper.h"
#include "records/MediaErrors.h"
#include "media/detail/CaptureGraphBuilder.h"
#include "media/detail/GraphWriter.h"
#include "media/detail/MediaInternal.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>

namespace media {

namespace {

// A device that has not opened by then is given up on (a sound server's stream that never connects).
constexpr gint64 kPlayTimeoutUs = gint64(1500) * G_USEC_PER_SEC / 1000;

bool elementHasLinkedPad(GstElement *e)
{
    for (const PadRef &p : PadsOf(e))
        if (gst_pad_is_linked(p.get()))
            return true;
    return false;
}

} // namespace

FilterObject *filterObjectOf(TLinkedComponent *c)
{
    if (!c || !c->HasFilter())
        return nullptr;
    return dynamic_cast<FilterObject *>(c->AsBaseFilter());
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

// ---- context ----------------------------------------------------------------------------------

GraphContext::GraphContext(TFilterGraph &graph)
    : graph_(graph),
      pipeline_(ElementRef::Take(gst_pipeline_new(nullptr))),
      builder_(std::make_unique<CaptureGraphBuilder>(*this))
{
    bus_ = BusRef::Take(gst_pipeline_get_bus(GST_PIPELINE(pipeline_.get())));
    // The graph runs on the system's monotonic clock whatever devices it holds. Left to choose, the
    // pipeline takes a device's own clock (a sound server's source), which stops when that device
    // stalls or goes away, and every other stream, timed by it, stops with it.
    GstClock *clock = gst_system_clock_obtain();
    gst_pipeline_use_clock(GST_PIPELINE(pipeline_.get()), clock);
    gst_object_unref(clock);
}


GraphContext::~GraphContext()
{
    unsubscribe();
    if (pipeline_ && !abandoned_)
        gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    kept_.clear();
    builder_->dropAll(false);
}

ICaptureGraphBuilder2 *GraphContext::builder()
{
    return builder_.get();
}

void GraphContext::keepStream(GstElement *queue, GstPad *writerPad, bool video, FilterObject &source)
{
    kept_.push_back({std::make_shared<StreamKeeper>(queue, writerPad, video), &source, source.DeviceName()});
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
    builder_->sourceRemoved(element);
    if (GST_OBJECT_PARENT(element) == GST_OBJECT(pipeline_.get()))
        gst_bin_remove(GST_BIN(pipeline_.get()), element);
}

void GraphContext::addWriter(GraphWriter &writer)
{
    if (std::find(writers_.begin(), writers_.end(), &writer) == writers_.end())
        writers_.push_back(&writer);
}

void GraphContext::removeWriter(GraphWriter &writer)
{
    writers_.erase(std::remove(writers_.begin(), writers_.end(), &writer), writers_.end());
}

GraphWriter *GraphContext::writerOf(GstObject *object) const
{
    for (GraphWriter *w : writers_) {
        GstObject *e = GST_OBJECT(w->WriterElement());
        if (object == e || gst_object_has_as_ancestor(object, e))
            return w;
    }
    return nullptr;
}

GraphWriter *GraphContext::runningWriter() const
{
    // A writer sits a run out while nothing is connected to it (see parkUnlinkedComponents).
    for (GraphWriter *w : writers_)
        if (GST_OBJECT_PARENT(w->WriterElement()) == GST_OBJECT(pipeline_.get()))
            return w;
    return nullptr;
}

QString GraphContext::writerFileName() const
{
    const GraphWriter *w = runningWriter();
    return w ? w->OutputFile() : QString();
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
    pressure_.runStarting();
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
    const gint64 playBegan = g_get_monotonic_time();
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
    // A microphone whose change of state returned but whose stream has no format yet has not
    // answered either: a sound server's stream that waits for a source which does not answer
    // (PulseAudio's source connects its stream as it settles its format, on its own thread). A
    // microphone that answers settles its format at once, before its first sound. (A camera may
    // settle its format only with its first picture, when a decoder sits in the device.)
    const auto unsettled = [this] {
        QStringList names;
        for (TLinkedComponent *c : graph_.Components()) {
            FilterObject *fo = filterObjectOf(c);
            if (!fo || fo->DeviceName().isEmpty() || fo->IsVideoSource() || !fo->OutputPad()
                || GST_OBJECT_PARENT(fo->Element()) != GST_OBJECT(pipeline_.get()))
                continue;
            PadRef out = GST_IS_GHOST_PAD(fo->OutputPad())
                             ? PadRef::Take(gst_ghost_pad_get_target(GST_GHOST_PAD(fo->OutputPad())))
                             : PadRef::Ref(fo->OutputPad());
            if (out && !gst_pad_has_current_caps(out.get()))
                names << fo->DeviceName();
        }
        return names;
    };
    if (started()) {
        std::lock_guard<std::mutex> lock(job->m);
        r = job->result;
    } else if (!failure_.set && allOpened()) {
        r = GST_STATE_CHANGE_ASYNC;
    }
    if (r != GST_STATE_CHANGE_FAILURE && !failure_.set) {
        // The graph may run without it meanwhile (its stream filled by its keeper): it has the
        // rest of the bound to settle.
        const gint64 left = playBegan + kPlayTimeoutUs - g_get_monotonic_time();
        if (left > 0 && !unsettled().isEmpty())
            waitOnBus(left, [&] { return failure_.set || unsettled().isEmpty(); });
        silent = failure_.set ? QStringList() : unsettled();
        if (!silent.isEmpty()) {
            r = GST_STATE_CHANGE_FAILURE;
            qCWarning(lcMedia).noquote() << "the graph did not start in time; no format from:" << silent.join(", ");
        }
    } else if (!started() && !failure_.set) {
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

    RunFailure f = failure_;
    setNull();
    drainBus();
    failure_ = {};
    if (!started() && !f.set && silent.isEmpty()) {
        f.set = true;
        f.message = f.text = QStringLiteral("The graph did not start in time.");
    }
    // A failed start must not leave a file of its own making behind: an empty one, or the start
    // of one that ran without a device that never answered.
    if (writerRuns && !existed) {
        QFileInfo fi(file);
        if (fi.exists() && (fi.size() == 0 || !silent.isEmpty()))
            QFile::remove(file);
    }
    TGraphFailure facts = FactsOf(TGraphFailureKind::StartFailed, f, file);
    for (const QString &device : silent)
        facts.silentDevices.push_back(device.toStdString());
    throw EGraphFailure(std::move(facts));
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
        builder_->dropAll(false);
        pressure_.clear();
        kept_.clear();
        if (stopError)
            std::rethrow_exception(stopError);
        return;
    }
    for (const ElementRef &e : ChildrenOf(pipeline_.get()))
        unlinkAllPads(e.get());
    pressure_.clear();
    kept_.clear();
    builder_->dropAll(true);
    if (stopError)
        std::rethrow_exception(stopError);
}

} // namespace media
