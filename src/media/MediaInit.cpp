// SPDX-License-Identifier: GPL-2.0-or-later
#include "media/MediaInit.h"

#include "media/detail/WmvEncoder.h"

#include <gst/gst.h>

namespace media {

void Initialize(int *argc, char ***argv)
{
    gst_init(argc, argv);
}

QList<MissingElement> MissingElements()
{
    struct Need {
        const char *element;
        const char *package;
    };
    // Every factory a recording makes: the capture graph (tees, queues, the decoders of MJPEG and
    // H.264 cameras), the preview, the grabber and the writer. Which Debian package ships each
    // (checked with dpkg -S on the plugin files).
    static const Need needs[] = {
        {"videoconvert", "gstreamer1.0-plugins-base"},
        {"videoscale", "gstreamer1.0-plugins-base"},
        {"audioconvert", "gstreamer1.0-plugins-base"},
        {"audioresample", "gstreamer1.0-plugins-base"},
        {"appsink", "gstreamer1.0-plugins-base"},
        {"tee", "libgstreamer1.0-0"},
        {"queue", "libgstreamer1.0-0"},
        {"capsfilter", "libgstreamer1.0-0"},
        {"filesink", "libgstreamer1.0-0"},
        {"identity", "libgstreamer1.0-0"},
        {"jpegdec", "gstreamer1.0-plugins-good"},
        {"h264parse", "gstreamer1.0-plugins-bad"},
        {"asfmux", "gstreamer1.0-plugins-bad"},
        {"avdec_h264", "gstreamer1.0-libav"},
        {"avenc_wmav2", "gstreamer1.0-libav"},
    };
    QList<MissingElement> missing;
    for (const Need &n : needs) {
        GstElementFactory *f = gst_element_factory_find(n.element);
        if (f)
            gst_object_unref(f);
        else
            missing.append({QString::fromLatin1(n.element), QString::fromLatin1(n.package)});
    }
    // The video encoder is the program's own element over libavcodec.
    if (!Wmv2EncoderUsable())
        missing.append({QString::fromLatin1(kWmv2EncoderName), QString::fromLatin1(Wmv2EncoderPackage())});
    return missing;
}

} // namespace media
