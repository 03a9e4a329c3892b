#include "GraphContext.h"

#include "ASFWriter.h"
#include "MediaErrors.h"
#include "MediaInternal.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#ifndef Q_OS_WIN
#include <QSocketNotifier>
#endif

#include <algorithm>
#include <exception>

namespace media {

namespace {

constexpr gint64 kPlayTimeoutUs = 5 * G_USEC_PER_SEC;
constexpr gint64 kEosBaseTimeoutUs = 3 * G_USEC_PER_SEC;
constexpr gint64 kEosMaxTimeoutUs = 60 * G_USEC_PER_SEC;

FilterObject *filterObjectOf(TLinkedComponent *c)
{
    if (!c || !c->HasFilter())
        return nullptr;
    return dynamic_cast<FilterObject *>(c->AsBaseFilter());
}

bool elementHasLinkedPad(GstElement *e)
{
    bool linked = false;
    GstIterator *it = gst_element_iterate_pads(e);
    GValue v = G_VALUE_INIT;
    while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
        if (gst_pad_is_linked(GST_PAD(g_value_get_object(&v))))
            linked = true;
        g_value_reset(&v);
    }
    g_value_unset(&v);
    gst_iterator_free(it);
    return linked;
}

std::vector<ElementRef> childrenOf(GstElement *bin)
{
    std::vector<ElementRef> out;
    GstIterator *it = gst_bin_iterate_elements(GST_BIN(bin));
    GValue v = G_VALUE_INIT;
    for (;;) {
        const GstIteratorResult r = gst_iterator_next(it, &v);
        if (r == GST_ITERATOR_RESYNC) {
            out.clear();
            gst_iterator_resync(it);
            continue;
        }
        if (r != GST_ITERATOR_OK)
            break;
        out.push_back(ElementRef::Ref(GST_ELEMENT(g_value_get_object(&v))));
        g_value_reset(&v);
    }
    g_value_unset(&v);
    gst_iterator_free(it);
    return out;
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

void unlinkAllPads(GstElement *e)
{
    std::vector<PadRef> pads;
    GstIterator *it = gst_element_iterate_pads(e);
    GValue v = G_VALUE_INIT;
    while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
        pads.push_back(PadRef::Ref(GST_PAD(g_value_get_object(&v))));
        g_value_reset(&v);
    }
    g_value_unset(&v);
    gst_iterator_free(it);
    for (const PadRef &p : pads) {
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
        auto *src = dynamic_cast<FilterObject *>(pSource);
        auto *inter = pIntermediate ? dynamic_cast<FilterObject *>(pIntermediate) : nullptr;
        auto *sink = dynamic_cast<FilterObject *>(pSink);
        if (!src || !sink || !src->OutputPad() || (pIntermediate && !inter))
            return false;
        const bool video = src->IsVideoSource();
        if (pType && !pType->IsNull() && *pType != (video ? MEDIATYPE_Video : MEDIATYPE_Audio))
            return false;
        const bool preview = pCategory && *pCategory == PIN_CATEGORY_PREVIEW;
        if (pCategory && !preview && *pCategory != PIN_CATEGORY_CAPTURE)
            return false;

        GstPad *interIn = inter ? inter->InputPad() : nullptr;
        GstPad *interOut = inter ? inter->OutputPad() : nullptr;
        if (inter && (!interIn || !interOut || gst_pad_is_linked(interIn) || gst_pad_is_linked(interOut)))
            return false;
        GstPad *sinkPad = sink->RequestInput(video);
        if (!sinkPad)
            sinkPad = sink->InputPad();
        if (!sinkPad || gst_pad_is_linked(sinkPad))
            return false;

        std::vector<ElementRef> chain;
        ElementRef queue = MakeElement("queue");
        if (!queue)
            return false;
        if (preview) {
            // The preview may lose frames; it must never hold the recording back.
            g_object_set(queue.get(), "leaky", 2 /* downstream */, "max-size-buffers", 3u,
                         "max-size-bytes", 0u, "max-size-time", guint64(0), nullptr);
        } else {
            // Frames bound for the file are never dropped: a deep queue absorbs encoder hiccups.
            g_object_set(queue.get(), "max-size-buffers", 0u, "max-size-bytes", 0u,
                         "max-size-time", guint64(10 * GST_SECOND), nullptr);
        }
        chain.push_back(queue);
        if (video) {
            CapsRef fmt = src->SourceFormat();
            const char *name = (fmt && gst_caps_get_size(fmt.get()) > 0)
                                   ? gst_structure_get_name(gst_caps_get_structure(fmt.get(), 0))
                                   : "";
            if (g_str_equal(name, "image/jpeg")) {
                chain.push_back(MakeElement("jpegdec"));
            } else if (g_str_equal(name, "video/x-h264")) {
                chain.push_back(MakeElement("h264parse"));
                chain.push_back(MakeElement("avdec_h264"));
            }
            if (std::any_of(chain.begin(), chain.end(), [](const ElementRef &e) { return !e; }))
                return false;
        }

        GstElement *tee = ctx_.teeFor(*src);
        if (!tee)
            return false;
        for (const ElementRef &e : chain) {
            gst_bin_add(GST_BIN(ctx_.pipeline()), e.get());
            ctx_.adopt(e.get());
        }
        GstPad *teePad = gst_element_request_pad_simple(tee, "src_%u");
        bool ok = teePad != nullptr;
        if (ok) {
            PadRef qsink = PadRef::Take(gst_element_get_static_pad(chain.front().get(), "sink"));
            ok = gst_pad_link(teePad, qsink.get()) == GST_PAD_LINK_OK;
        }
        for (size_t i = 1; ok && i < chain.size(); ++i)
            ok = gst_element_link(chain[i - 1].get(), chain[i].get());
        PadRef lastOut;
        if (ok)
            lastOut = PadRef::Take(gst_element_get_static_pad(chain.back().get(), "src"));
        if (ok && inter) {
            ok = gst_pad_link(lastOut.get(), interIn) == GST_PAD_LINK_OK;
            lastOut = PadRef::Ref(interOut);
        }
        if (ok)
            ok = gst_pad_link(lastOut.get(), sinkPad) == GST_PAD_LINK_OK;

        if (!ok) {
            if (inter) {
                unlinkAllPads(inter->Element());
            }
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
            return false;
        }
        if (teePad)
            gst_object_unref(teePad);
        // Joining a graph that already runs.
        for (const ElementRef &e : chain)
            gst_element_sync_state_with_parent(e.get());
        return true;
    }

private:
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

GraphContext::~GraphContext()
{
    unsubscribe();
    if (pipeline_)
        gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    tees_.clear();
    added_.clear();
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
            qWarning().noquote() << "media:" << GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)) << text
                                 << (d ? d.get() : "");
            if (!failure_.set) {
                failure_.set = true;
                failure_.text = text;
                // The system's reason ("File too large", "No such file or directory") is only in
                // the details; without it the user cannot tell a full disk from a bad folder.
                const QString cause = causeFromDetails(d ? d.get() : nullptr);
                if (!cause.isEmpty() && !text.contains(cause))
                    failure_.text += QStringLiteral(" (%1)").arg(cause);
                failure_.source = QString::fromUtf8(GST_OBJECT_NAME(GST_MESSAGE_SRC(msg)));
                // Whether the writer (or something inside it) failed decides if the file is named.
                failure_.fromWriter = false;
                for (TLinkedComponent *c : graph_.Components()) {
                    FilterObject *fo = filterObjectOf(c);
                    if (fo && (GST_MESSAGE_SRC(msg) == GST_OBJECT(fo->Element())
                               || gst_object_has_as_ancestor(GST_MESSAGE_SRC(msg), GST_OBJECT(fo->Element()))))
                        failure_.fromWriter = dynamic_cast<TASFWriter *>(c) != nullptr;
                }
            }
        }
        break;
    }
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
    const gint64 deadline = g_get_monotonic_time() + timeoutUs;
    drainBus();
    while (!until()) {
        const gint64 left = deadline - g_get_monotonic_time();
        if (left <= 0)
            return false;
        if (GstMessage *m = gst_bus_timed_pop(bus_.get(), GstClockTime(left) * 1000)) {
            MessageRef msg = MessageRef::Take(m);
            handleMessage(msg.get());
        }
    }
    return true;
}

QString GraphContext::writerFileName() const
{
    for (TLinkedComponent *c : graph_.Components())
        if (auto *w = dynamic_cast<TASFWriter *>(c))
            if (FilterObject *fo = filterObjectOf(w))
                if (GST_OBJECT_PARENT(fo->Element()) == GST_OBJECT(pipeline_.get()))
                    return w->FileName();
    return {};
}

void GraphContext::setNull()
{
    gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
    unparkComponents();
    running_ = false;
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
    failure_ = {};
    eosSeen_ = false;
    parkUnlinkedComponents();
    const QString file = writerFileName();
    const bool writerRuns = !file.isEmpty();
    const bool existed = writerRuns && QFileInfo::exists(file);

    GstStateChangeReturn r = gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING);
    if (r != GST_STATE_CHANGE_FAILURE)
        r = gst_element_get_state(pipeline_.get(), nullptr, nullptr, GstClockTime(kPlayTimeoutUs) * 1000);
    drainBus();
    if (r != GST_STATE_CHANGE_FAILURE && !failure_.set) {
        running_ = true;
        return;
    }

    Failure f = failure_;
    setNull();
    drainBus();
    failure_ = {};
    // A failed start must not leave an empty file of its own making behind.
    if (writerRuns && !existed) {
        QFileInfo fi(file);
        if (fi.exists() && fi.size() == 0)
            QFile::remove(file);
    }
    // The system's reason (f.text) is shown as the system gives it, below the sentence.
    QString text;
    if (writerRuns && (f.fromWriter || !f.set))
        text = QStringLiteral("ファイル「%1」に書き込めないため、録画を開始できませんでした。"
                              "保存先のフォルダーがあり書き込みできるか確かめるか、別のフォルダーを選んでください。")
                   .arg(file);
    else
        text = QStringLiteral("録画を開始できませんでした。カメラとマイクがつながっているか確かめて、"
                              "もう一度「録画開始」を押してください。");
    if (f.set)
        text += QStringLiteral("\n\n理由: %1").arg(f.text);
    throw EDirectShowException(text.toStdString(), E_FAIL_CODE);
}

gint64 GraphContext::eosTimeoutUs() const
{
    // Whatever waits in the recording queues still has to be encoded before the end arrives.
    guint64 queued = 0;
    for (const ElementRef &e : added_) {
        GstElementFactory *f = gst_element_get_factory(e.get());
        if (f && g_str_equal(GST_OBJECT_NAME(f), "queue")) {
            guint64 t = 0;
            g_object_get(e.get(), "current-level-time", &t, nullptr);
            queued += t;
        }
    }
    return std::min(kEosMaxTimeoutUs, kEosBaseTimeoutUs + gint64(queued / GST_USECOND) * 2);
}

void GraphContext::stop()
{
    GstState cur = GST_STATE_NULL;
    gst_element_get_state(pipeline_.get(), &cur, nullptr, 0);
    bool timedOut = false;
    if (running_ || cur >= GST_STATE_PAUSED) {
        drainBus();
        // Unless the writer itself failed, the end of the stream still completes the file with
        // what was recorded.
        if (!failure_.fromWriter) {
            eosSeen_ = false;
            gst_element_send_event(pipeline_.get(), gst_event_new_eos());
            timedOut = !waitOnBus(eosTimeoutUs(), [this] { return eosSeen_ || failure_.fromWriter; });
        }
    }
    const QString file = writerFileName();
    setNull();
    drainBus();
    Failure f = failure_;
    failure_ = {};
    if (f.set) {
        QString text = QStringLiteral("録画中にエラーが起きました。");
        if (!file.isEmpty())
            text = QStringLiteral("ファイル「%1」への録画が途中で止まりました。"
                                  "ディスクの空きと保存先を確かめてください。")
                       .arg(file);
        text += QStringLiteral("\n\n理由: %1").arg(f.text);
        throw EDirectShowException(text.toStdString(), E_FAIL_CODE);
    }
    if (timedOut && !file.isEmpty())
        throw EDirectShowException(
            QStringLiteral("録画の終わりを書き込む前に時間切れになりました。"
                           "ファイル「%1」は最後まで記録されていない可能性があります。")
                .arg(file)
                .toStdString(),
            E_FAIL_CODE);
}

void GraphContext::stopQuietly()
{
    try {
        stop();
    } catch (const std::exception &e) {
        qWarning().noquote() << "media:" << e.what();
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
    for (const ElementRef &e : childrenOf(pipeline_.get()))
        unlinkAllPads(e.get());
    std::vector<ElementRef> added = std::move(added_);
    added_.clear();
    tees_.clear();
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
    gst_bin_add(GST_BIN(pipeline_.get()), tee.get());
    PadRef teeSink = PadRef::Take(gst_element_get_static_pad(tee.get(), "sink"));
    if (gst_pad_link(source.OutputPad(), teeSink.get()) != GST_PAD_LINK_OK) {
        gst_bin_remove(GST_BIN(pipeline_.get()), tee.get());
        return nullptr;
    }
    gst_element_sync_state_with_parent(tee.get());
    adopt(tee.get());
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
