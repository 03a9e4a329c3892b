// SPDX-License-Identifier: GPL-2.0-or-later
#include "app/CaptureSession.h"

#include <stdexcept>

CaptureSession::CaptureSession(TVideoWindow *preview)
    : FilterGraph1(new TFilterGraph()),
      VideoFilter(new TFilter(QStringLiteral("VideoFilter"), FilterGraph1)),
      AudioFilter(new TFilter(QStringLiteral("AudioFilter"), FilterGraph1)),
      SampleGrabber1(new TSampleGrabber(QStringLiteral("SampleGrabber1"), FilterGraph1)),
      ASFWriter1(new TASFWriter(QStringLiteral("ASFWriter1"), FilterGraph1)),
      VideoWindow1(preview)
{
    FilterGraph1->setObjectName(QStringLiteral("FilterGraph1"));
    FilterGraph1->SetMode(gmCapture);
    ASFWriter1->Profile = wmp_V80_255VideoPDA;
    ASFWriter1->SetFileName(QStringLiteral("sample.wmv"));
    VideoWindow1->SetComponentName(QStringLiteral("VideoWindow1"));
    VideoWindow1->SetFilterGraph(FilterGraph1);
}

CaptureSession::~CaptureSession()
{
    FreeLists();
    // The components go before the widget they are linked to, and the graph last.
    delete ASFWriter1;
    delete SampleGrabber1;
    delete AudioFilter;
    delete VideoFilter;
    VideoWindow1->SetFilterGraph(nullptr);
    delete FilterGraph1;
}

// ---- lists ----------------------------------------------------------------------------------------

void CaptureSession::CreateMediaTypeLists()
{
    VideoMediaTypes = new TEnumMediaType();
    AudioMediaTypes = new TEnumMediaType();
}

void CaptureSession::FreeDeviceLists()
{
    delete VideoDevices;
    VideoDevices = nullptr;
    delete AudioDevices;
    AudioDevices = nullptr;
}

void CaptureSession::FreeLists()
{
    delete VideoDevices;
    VideoDevices = nullptr;
    delete VideoMediaTypes;
    VideoMediaTypes = nullptr;
    delete AudioDevices;
    AudioDevices = nullptr;
    delete AudioMediaTypes;
    AudioMediaTypes = nullptr;
}

void CaptureSession::EnumerateDevices(TSysDevEnum *&list, const TGUID &category)
{
    delete list;
    list = nullptr;
    list = new TSysDevEnum(category);
}

// ---- media-type listing ---------------------------------------------------------------------------

namespace {
// Opens the device at `selected` through the graph and copies the media types of its first pin.
// Returns the pin list, which still holds the device's pins until it is released.
TPinList ListFirstPin(TFilterGraph *graph, TFilter *filter, TSysDevEnum *devices, int32_t selected,
                      TEnumMediaType *types)
{
    if (!devices)
        throw std::runtime_error("No device list: the devices have not been enumerated.");
    if (graph->Active())
        graph->SetActive(false);
    filter->SetFilterGraph(graph);
    filter->BaseFilter.SetMoniker(devices->GetMoniker(selected));
    graph->SetActive(true);
    TPinList pins(filter->AsBaseFilter());
    types->Assign(pins.First());
    graph->SetActive(false);
    return pins;
}

void Describe(const TEnumMediaType *types, TStrings &stl)
{
    stl.Clear();
    for (int i = 0; i < types->Count(); ++i)
        stl.Add(types->MediaDescription(i));
}
} // namespace

void CaptureSession::ListVideoMediaTypes(int32_t selected, TStrings &stl)
{
    TPinList pins = ListFirstPin(FilterGraph1, VideoFilter, VideoDevices, selected, VideoMediaTypes);
    // The frame size is read from a video info header, so only those types can be chosen.
    int i = 0;
    while (i < VideoMediaTypes->Count()) {
        if (VideoMediaTypes->Items(i).FormatType() == FORMAT_VideoInfo)
            ++i;
        else
            VideoMediaTypes->Delete(i);
    }
    pins.Release();
    Describe(VideoMediaTypes, stl);
}

void CaptureSession::ListAudioMediaTypes(int32_t selected, TStrings &stl)
{
    TPinList pins = ListFirstPin(FilterGraph1, AudioFilter, AudioDevices, selected, AudioMediaTypes);
    pins.Release();
    Describe(AudioMediaTypes, stl);
}

// ---- the graph of a recording ---------------------------------------------------------------------

void CaptureSession::deactivate()
{
    if (FilterGraph1->Active())
        FilterGraph1->SetActive(false);
}

void CaptureSession::Reset()
{
    FilterGraph1->Stop();
    deactivate();
}

void CaptureSession::Activate()
{
    FilterGraph1->SetMode(gmCapture);
    FilterGraph1->SetActive(true);
}

bool CaptureSession::ApplyMediaType(TFilter *filter, const TMediaType &mt)
{
    TPinList pins(filter->AsBaseFilter());
    const bool applied = pins.First().AsStreamConfig()->SetFormat(mt);
    pins.Release();
    return applied;
}

void CaptureSession::ConfigureWriter(const std::shared_ptr<IWMProfile> &profile)
{
    FilterGraph1->SetActive(true);
    IConfigAsfWriter *config = ASFWriter1->AsConfigAsfWriter();
    if (profile)
        config->ConfigureFilterUsingProfile(profile);
    else
        config->ConfigureFilterUsingProfileGuid(WMProfile_V80_56Video);
}

bool CaptureSession::RenderPreview()
{
    return FilterGraph1->AsCaptureGraphBuilder2()->RenderStream(&PIN_CATEGORY_PREVIEW, nullptr,
                                                                VideoFilter->AsBaseFilter(),
                                                                SampleGrabber1->AsBaseFilter(),
                                                                VideoWindow1->AsBaseFilter());
}

bool CaptureSession::RenderCapture()
{
    ICaptureGraphBuilder2 *builder = FilterGraph1->AsCaptureGraphBuilder2();
    const bool video = builder->RenderStream(&PIN_CATEGORY_CAPTURE, nullptr, VideoFilter->AsBaseFilter(),
                                             nullptr, ASFWriter1->AsBaseFilter());
    const bool audio = builder->RenderStream(&PIN_CATEGORY_CAPTURE, nullptr, AudioFilter->AsBaseFilter(),
                                             nullptr, ASFWriter1->AsBaseFilter());
    return video && audio;
}

void CaptureSession::ConnectStreams()
{
    RenderPreview();
    RenderCapture();
}

void CaptureSession::StopAndRelease()
{
    try {
        FilterGraph1->Stop();
        FilterGraph1->SetActive(false);
    } catch (...) {
        try {
            FilterGraph1->SetActive(false);
        } catch (...) {
        }
        throw;
    }
}

void CaptureSession::ReleaseQuietly()
{
    try {
        FilterGraph1->Stop();
    } catch (...) {
    }
    try {
        FilterGraph1->SetActive(false);
    } catch (...) {
    }
}

void CaptureSession::ReleaseGraph()
{
    FilterGraph1->ClearGraph();
    FilterGraph1->Stop();
    FilterGraph1->SetActive(false);
}
