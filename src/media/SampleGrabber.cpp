// SPDX-License-Identifier: GPL-2.0-or-later
// The sample grabber: keeps the latest RGB picture of the stream passing through.
#include "media/FilterGraph.h"

#include "records/Bitmap.h"
#include "media/detail/ComponentFilter.h"
#include "records/MediaErrors.h"
#include "media/detail/MediaInternal.h"

#include <gst/video/video.h>

#include <cstring>
#include <mutex>

using namespace media;

// ---- sample grabber ---------------------------------------------------------------------------

namespace {

class GrabberObject : public FilterObject {
public:
    explicit GrabberObject(TSampleGrabber *component) : component_(component) {}
    ~GrabberObject() override { release(); }

    bool create()
    {
        // The grabber keeps a reference to the latest frame as it passes and converts it to 24-bit
        // RGB only when a bitmap is asked for: converting every frame of the preview would cost
        // more than the whole preview window, for a snapshot that is rarely taken.
        ElementRef caps = MakeElement("capsfilter");
        if (!caps)
            return false;
        CapsRef raw = CapsRef::Take(gst_caps_new_empty_simple("video/x-raw"));
        g_object_set(caps.get(), "caps", raw.get(), nullptr);
        bin_ = ElementRef::Take(gst_bin_new(nullptr));
        gst_bin_add(GST_BIN(bin_.get()), caps.get());
        PadRef inTarget = PadRef::Take(gst_element_get_static_pad(caps.get(), "sink"));
        outTarget_ = PadRef::Take(gst_element_get_static_pad(caps.get(), "src"));
        in_ = PadRef::Ref(gst_ghost_pad_new("sink", inTarget.get()));
        out_ = PadRef::Ref(gst_ghost_pad_new("src", outTarget_.get()));
        gst_element_add_pad(bin_.get(), in_.get());
        gst_element_add_pad(bin_.get(), out_.get());
        probe_ = gst_pad_add_probe(outTarget_.get(), GST_PAD_PROBE_TYPE_BUFFER, &GrabberObject::onBuffer, this, nullptr);
        return true;
    }

    // The element must be in NULL state: no streaming thread runs the probe any more.
    void release()
    {
        if (probe_ && outTarget_)
            gst_pad_remove_probe(outTarget_.get(), probe_);
        probe_ = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            latest_.reset();
        }
        in_.reset();
        out_.reset();
        outTarget_.reset();
        bin_.reset();
        component_ = nullptr;
    }

    std::vector<std::shared_ptr<TPin>> EnumPins() override
    {
        return {std::make_shared<PadPin>(QStringLiteral("Input"), in_),
                std::make_shared<PadPin>(QStringLiteral("Output"), out_)};
    }
    TLinkedComponent *Component() override { return component_; }
    GstPad *InputPad() override { return in_.get(); }
    GstPad *OutputPad() override { return out_.get(); }
    GstElement *Element() const override { return bin_.get(); }

    CapsRef connectedCaps() const
    {
        if (!outTarget_ || !gst_pad_is_linked(in_.get()))
            return {};
        return CapsRef::Take(gst_pad_get_current_caps(outTarget_.get()));
    }

    SampleRef latest() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return latest_;
    }

private:
    static GstPadProbeReturn onBuffer(GstPad *pad, GstPadProbeInfo *info, gpointer self)
    {
        auto *g = static_cast<GrabberObject *>(self);
        GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER(info);
        CapsRef caps = CapsRef::Take(gst_pad_get_current_caps(pad));
        if (buf && caps) {
            SampleRef s = SampleRef::Take(gst_sample_new(buf, caps.get(), nullptr, nullptr));
            std::lock_guard<std::mutex> lock(g->mutex_);
            g->latest_ = std::move(s);
        }
        return GST_PAD_PROBE_OK;
    }

    TSampleGrabber *component_;
    ElementRef bin_;
    PadRef in_, out_, outTarget_;
    gulong probe_ = 0;
    mutable std::mutex mutex_;
    SampleRef latest_;
};

} // namespace

struct TSampleGrabberPrivate {
    ComponentFilter<GrabberObject> filter;
};

TSampleGrabber::TSampleGrabber(const QString &name, TFilterGraph *graph)
    : TLinkedComponent(name), d(std::make_unique<TSampleGrabberPrivate>())
{
    mediaType_.majortype = MEDIATYPE_Video;
    mediaType_.subtype = MEDIASUBTYPE_RGB24;
    mediaType_.bFixedSizeSamples = true;
    mediaType_.bTemporalCompression = false;
    mediaType_.lSampleSize = 1;
    mediaType_.formattype = FORMAT_VideoInfo;
    SetFilterGraph(graph);
}

TSampleGrabber::~TSampleGrabber()
{
    releaseFilterNow();
}

IBaseFilter *TSampleGrabber::CurrentFilter() const
{
    return d->filter.get();
}

void TSampleGrabber::CreateFilter(GraphContext &ctx)
{
    if (d->filter)
        return;
    auto f = std::make_unique<GrabberObject>(this);
    const bool made = f->create();
    d->filter.install(ctx, std::move(f), ComponentName(), made);
}

void TSampleGrabber::ReleaseFilter(GraphContext &ctx)
{
    d->filter.release(ctx);
}

bool TSampleGrabber::GetBitmap(TBitmap &bitmap)
{
    if (!FilterGraph() || !FilterGraph()->Active() || !d->filter)
        return false;
    CapsRef caps = d->filter->connectedCaps();
    GstVideoInfo in;
    if (!caps || !gst_video_info_from_caps(&in, caps.get()))
        return false;
    // The connection as the grabber presents it: 24-bit RGB of the stream's frame size.
    GstVideoInfo out;
    gst_video_info_set_format(&out, GST_VIDEO_FORMAT_BGR, GST_VIDEO_INFO_WIDTH(&in), GST_VIDEO_INFO_HEIGHT(&in));
    GST_VIDEO_INFO_FPS_N(&out) = GST_VIDEO_INFO_FPS_N(&in);
    GST_VIDEO_INFO_FPS_D(&out) = GST_VIDEO_INFO_FPS_D(&in);
    CapsRef rgbCaps = CapsRef::Take(gst_video_info_to_caps(&out));
    TMediaType connected;
    if (!rgbCaps || !FixedCapsToMediaType(rgbCaps.get(), connected))
        return false;
    const TAMMediaType &mt = connected.AMMediaType;
    if (mt.formattype != FORMAT_VideoInfo || mt.cbFormat() != sizeof(VIDEOINFOHEADER) || mt.subtype != MEDIASUBTYPE_RGB24)
        return false;
    SampleRef sample = d->filter->latest();
    if (!sample)
        return false;
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample.get())))
        return false;
    gst_video_info_set_format(&out, GST_VIDEO_FORMAT_BGR, GST_VIDEO_INFO_WIDTH(&info), GST_VIDEO_INFO_HEIGHT(&info));
    // The converter wants the same rate and interlacing on both sides.
    GST_VIDEO_INFO_FPS_N(&out) = GST_VIDEO_INFO_FPS_N(&info);
    GST_VIDEO_INFO_FPS_D(&out) = GST_VIDEO_INFO_FPS_D(&info);
    GST_VIDEO_INFO_INTERLACE_MODE(&out) = GST_VIDEO_INFO_INTERLACE_MODE(&info);
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info, gst_sample_get_buffer(sample.get()), GST_MAP_READ))
        return false;
    const int w = GST_VIDEO_INFO_WIDTH(&out), h = GST_VIDEO_INFO_HEIGHT(&out);
    const size_t dibStride = size_t(((w * 24 + 31) / 32) * 4);
    std::vector<uint8_t> bits(dibStride * size_t(h), 0);
    if (GST_VIDEO_INFO_FORMAT(&info) == GST_VIDEO_FORMAT_BGR) {
        const size_t srcStride = size_t(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
        const auto *src = static_cast<const uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
        for (int y = 0; y < h; ++y)
            std::memcpy(bits.data() + dibStride * size_t(y), src + srcStride * size_t(y), size_t(w) * 3);
    } else {
        // Converted straight into the bitmap's rows (the same stride as a DIB's).
        GstVideoInfo dib = out;
        GST_VIDEO_INFO_PLANE_STRIDE(&dib, 0) = gint(dibStride);
        GST_VIDEO_INFO_SIZE(&dib) = bits.size();
        GstVideoFrame rgb;
        BufferRef target = BufferRef::Take(
            gst_buffer_new_wrapped_full(GstMemoryFlags(0), bits.data(), bits.size(), 0, bits.size(), nullptr, nullptr));
        GstVideoConverter *conv = gst_video_converter_new(&info, &dib, nullptr);
        const bool mapped = conv && gst_video_frame_map(&rgb, &dib, target.get(), GST_MAP_WRITE);
        if (mapped) {
            gst_video_converter_frame(conv, &frame, &rgb);
            gst_video_frame_unmap(&rgb);
        }
        if (conv)
            gst_video_converter_free(conv);
        if (!mapped) {
            gst_video_frame_unmap(&frame);
            return false;
        }
    }
    gst_video_frame_unmap(&frame);

    BITMAPINFOHEADER bmi;
    bmi.biWidth = w;
    // The framework's rows run top to bottom; a negative height says so and the bytes stay as
    // they came.
    bmi.biHeight = -h;
    bmi.biBitCount = 24;
    bmi.biCompression = BI_RGB;
    bmi.biSizeImage = uint32_t(bits.size());
    bitmap.Assign(bmi, bits.data(), bits.size());
    return true;
}
