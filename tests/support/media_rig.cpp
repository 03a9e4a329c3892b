// SPDX-License-Identifier: GPL-2.0-or-later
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

Rig::Rig()
    : VideoWindow1(std::make_unique<TVideoWindow>(nullptr)),
      session(VideoWindow1.get()),
      graph(*session.FilterGraph1),
      VideoFilter(*session.VideoFilter),
      AudioFilter(*session.AudioFilter),
      SampleGrabber1(*session.SampleGrabber1),
      ASFWriter1(*session.ASFWriter1)
{
    VideoWindow1->setObjectName(QStringLiteral("VideoWindow1"));
}

Rig::~Rig()
{
    graph.SetActive(false);
}

namespace {
bool choose(TFilter &filter, TSysDevEnum *&devices, const TGUID &category, const QString &name)
{
    CaptureSession::EnumerateDevices(devices, category);
    for (int i = 0; i < devices->CountFilters(); ++i) {
        if (name.isEmpty() || devices->Filters(i).FriendlyName == name) {
            TMoniker m = devices->GetMoniker(i);
            filter.BaseFilter.SetMoniker(m);
            return m != nullptr;
        }
    }
    return false;
}
} // namespace

bool Rig::ChooseCamera(const QString &name)
{
    return choose(VideoFilter, session.VideoDevices, CLSID_VideoInputDeviceCategory, name);
}

bool Rig::ChooseMicrophone(const QString &name)
{
    return choose(AudioFilter, session.AudioDevices, CLSID_AudioInputDeviceCategory, name);
}

bool Rig::ApplyVideoFormat(const QString &what)
{
    return ApplyFormat(VideoFilter, what);
}

bool ApplyFormat(TFilter &filter, const QString &what)
{
    TEnumMediaType types;
    {
        TPinList pins(filter.AsBaseFilter());
        types.Assign(pins.First());
    }
    for (int i = 0; i < types.Count(); ++i)
        if (types.MediaDescription(i).contains(what))
            return CaptureSession::ApplyMediaType(&filter, types.Items(i));
    return false;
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
