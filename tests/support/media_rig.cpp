#include "media_rig.h"

#include "media/detail/GraphContext.h"
#include "media/MediaInit.h"
#include "media/virtual/VirtualDevices.h"

#include <gst/gst.h>

namespace mediatest {

void InitMedia(int *argc, char ***argv)
{
    media::Initialize(argc, argv);
    virtualdev::Register();
    virtualdev::HideOtherProviders();
}

Rig::Rig() : VideoWindow1(std::make_unique<TVideoWindow>(nullptr))
{
    VideoWindow1->setObjectName(QStringLiteral("VideoWindow1"));
    VideoWindow1->SetFilterGraph(&graph);
}

Rig::~Rig()
{
    graph.SetActive(false);
}

namespace {
bool choose(TFilter &filter, const TGUID &category, const QString &name)
{
    TSysDevEnum devices(category);
    for (int i = 0; i < devices.CountFilters(); ++i) {
        if (name.isEmpty() || devices.Filters(i).FriendlyName == name) {
            TMoniker m = devices.GetMoniker(i);
            filter.BaseFilter.SetMoniker(m);
            return m != nullptr;
        }
    }
    return false;
}
} // namespace

bool Rig::ChooseCamera(const QString &name)
{
    return choose(VideoFilter, CLSID_VideoInputDeviceCategory, name);
}

bool Rig::ChooseMicrophone(const QString &name)
{
    return choose(AudioFilter, CLSID_AudioInputDeviceCategory, name);
}

bool Rig::ApplyVideoFormat(const QString &what)
{
    TPinList pins(VideoFilter.AsBaseFilter());
    TEnumMediaType types;
    types.Assign(pins.First());
    for (int i = 0; i < types.Count(); ++i)
        if (types.MediaDescription(i).contains(what))
            return pins.First().AsStreamConfig()->SetFormat(types.Items(i));
    return false;
}

bool Rig::RenderPreview()
{
    return graph.AsCaptureGraphBuilder2()->RenderStream(&PIN_CATEGORY_PREVIEW, nullptr,
                                                        VideoFilter.AsBaseFilter(),
                                                        SampleGrabber1.AsBaseFilter(),
                                                        VideoWindow1->AsBaseFilter());
}

bool Rig::RenderCapture()
{
    ICaptureGraphBuilder2 *b = graph.AsCaptureGraphBuilder2();
    const bool v = b->RenderStream(&PIN_CATEGORY_CAPTURE, nullptr, VideoFilter.AsBaseFilter(), nullptr,
                                   ASFWriter1.AsBaseFilter());
    const bool a = b->RenderStream(&PIN_CATEGORY_CAPTURE, nullptr, AudioFilter.AsBaseFilter(), nullptr,
                                   ASFWriter1.AsBaseFilter());
    return v && a;
}

QStringList GraphElements(const TFilterGraph &graph)
{
    QStringList names;
    media::GraphContext *ctx = graph.Context();
    if (!ctx)
        return names;
    GstIterator *it = gst_bin_iterate_elements(GST_BIN(ctx->pipeline()));
    GValue v = G_VALUE_INIT;
    while (gst_iterator_next(it, &v) == GST_ITERATOR_OK) {
        names << QString::fromUtf8(GST_OBJECT_NAME(g_value_get_object(&v)));
        g_value_reset(&v);
    }
    g_value_unset(&v);
    gst_iterator_free(it);
    names.sort();
    return names;
}

} // namespace mediatest
