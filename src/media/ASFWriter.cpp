// SPDX-License-Identifier: GPL-2.0-or-later
#include "media/ASFWriter.h"

#include "media/detail/AsfWriterBin.h"
#include "media/detail/ComponentFilter.h"
#include "media/detail/GraphWriter.h"
#include "records/MediaErrors.h"
#include "media/detail/MediaInternal.h"

using namespace media;

TGUID ProfileGuid(TWMPofiles p)
{
    switch (p) {
    case wmp_V80_56Video:
        return WMProfile_V80_56Video;
    case wmp_V80_255VideoPDA:
    default:
        return WMProfile_V80_255VideoPDA;
    }
}

namespace {
class WriterObject;
}

struct TASFWriterPrivate {
    ComponentFilter<WriterObject> filter;
    // The file's name: set on the component, taken by the writer when a run begins.
    std::shared_ptr<TargetFile> target = std::make_shared<TargetFile>(QStringLiteral("sample.wmv"));
    // Kept by the component: the count outlives the filter, which goes with the graph.
    quint64 framesLost = 0;
    // The last run's file as its writer left it, kept once the filter has gone.
    TRecordedFile recorded = TRecordedFile::None;
};

namespace {

class WriterObject : public FilterObject, public IConfigAsfWriter, public GraphWriter {
public:
    WriterObject(TASFWriter *component, quint64 &framesLost, std::shared_ptr<TargetFile> target)
        : component_(component), framesLost_(framesLost), target_(target),
          bin_(std::make_unique<AsfWriterBin>(component->ComponentName().toStdString(), std::move(target)))
    {
    }

    std::vector<std::shared_ptr<TPin>> EnumPins() override
    {
        std::vector<std::shared_ptr<TPin>> pins;
        if (video_)
            pins.push_back(std::make_shared<PadPin>(QStringLiteral("Video Input 01"), PadRef::Ref(video_)));
        if (audio_)
            pins.push_back(std::make_shared<PadPin>(QStringLiteral("Audio Input 01"), PadRef::Ref(audio_)));
        return pins;
    }
    TLinkedComponent *Component() override { return component_; }
    GstPad *RequestInput(bool video) override
    {
        GstPad *&pad = video ? video_ : audio_;
        if (!pad)
            pad = video ? bin_->requestVideoPad() : bin_->requestAudioPad();
        return pad;
    }
    GstElement *Element() const override { return bin_->element(); }

    GstElement *WriterElement() const override { return bin_->element(); }
    // While stopped, the name the next run takes; once a run began, the file it writes.
    QString OutputFile() const override { return inNullState() ? target_->name() : bin_->runFile(); }
    guint64 QueuedTime(bool video) const override
    {
        ElementRef q = ElementRef::Take(
            gst_bin_get_by_name(GST_BIN(bin_->element()), video ? "video_queue" : "audio_queue"));
        guint64 t = 0;
        if (q)
            g_object_get(q.get(), "current-level-time", &t, nullptr);
        // Frames the encoder's instances have yet to encode wait as well.
        if (video) {
            ElementRef enc = ElementRef::Take(gst_bin_get_by_name(GST_BIN(bin_->element()), "video_encoder"));
            guint64 pending = 0;
            if (enc)
                g_object_get(enc.get(), "queued-time", &pending, nullptr);
            t += pending;
        }
        return t;
    }
    void AbandonQueued() override { bin_->abandonQueued(); }
    void RunStarting() override { framesLost_ = 0; }
    void RunStopped(GstClockTime stoppedAt) override { framesLost_ = bin_->videoFramesLost(stoppedAt); }

    bool ConfigureFilterUsingProfile(const std::shared_ptr<IWMProfile> &profile) override
    {
        if (!profile || !inNullState())
            return false;
        bin_->configure(profile->Settings());
        return true;
    }
    bool ConfigureFilterUsingProfileGuid(const TGUID &id) override
    {
        std::unique_ptr<IWMProfileManager> mgr = WMCreateProfileManager();
        return mgr && ConfigureFilterUsingProfile(mgr->LoadProfileByID(id));
    }
    WMProfileSettings CurrentProfile() const override { return bin_->profile(); }

    void detachComponent() { component_ = nullptr; }
    TRecordedFile recordedFile() const { return bin_->recordedFile(); }

private:
    // A writer on its way to NULL is stopped as far as its configuration goes.
    bool inNullState() const { return InNullState(bin_->element(), true); }

    TASFWriter *component_;
    quint64 &framesLost_; // the component's
    std::shared_ptr<TargetFile> target_; // the component's file name
    std::unique_ptr<AsfWriterBin> bin_;
    GstPad *video_ = nullptr; // borrowed from the bin
    GstPad *audio_ = nullptr;
};

} // namespace

TASFWriter::TASFWriter(const QString &name, TFilterGraph *graph)
    : TLinkedComponent(name), d(std::make_unique<TASFWriterPrivate>())
{
    SetFilterGraph(graph);
}

TASFWriter::~TASFWriter()
{
    releaseFilterNow();
}

QString TASFWriter::FileName() const
{
    return d->target->name();
}

void TASFWriter::SetFileName(const QString &name)
{
    d->target->setName(name);
}

IConfigAsfWriter *TASFWriter::AsConfigAsfWriter()
{
    if (!d->filter)
        throw EIntfCastError("IConfigAsfWriter");
    return d->filter.get();
}

quint64 TASFWriter::FramesLost() const
{
    return d->framesLost;
}

TRecordedFile TASFWriter::RecordedFile() const
{
    if (d->filter) {
        const TRecordedFile now = d->filter->recordedFile();
        if (now != TRecordedFile::None)
            return now;
    }
    return d->recorded;
}

IBaseFilter *TASFWriter::CurrentFilter() const
{
    return d->filter.get();
}

void TASFWriter::CreateFilter(GraphContext &ctx)
{
    if (d->filter)
        return;
    d->recorded = TRecordedFile::None;
    if (!d->filter.install(ctx, std::make_unique<WriterObject>(this, d->framesLost, d->target), ComponentName(), true)) {
        // A writer without its filter takes no part in the coming run, so it loses nothing there.
        d->framesLost = 0;
        return;
    }
    ctx.addWriter(*d->filter.get());
    // The result is not examined: a writer without profile still exists, and running it reports
    // the problem.
    d->filter->ConfigureFilterUsingProfileGuid(ProfileGuid(Profile));
}

void TASFWriter::ReleaseFilter(GraphContext &ctx)
{
    if (d->filter)
        ctx.removeWriter(*d->filter.get());
    if (auto f = d->filter.release(ctx)) {
        // Taking the element out of the pipeline has closed and checked its file.
        d->recorded = f->recordedFile();
        f->detachComponent();
        // A pipeline left to wind down may still run the writer's chain: its state goes with it.
        if (ctx.abandoned())
            ctx.keepUntilGone(std::shared_ptr<WriterObject>(std::move(f)));
    }
}
