#include "media/MediaInit.h"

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
    // Which Debian package ships each factory (checked with dpkg -S on the plugin files).
    static const Need needs[] = {
        {"videoconvert", "gstreamer1.0-plugins-base"},
        {"videoscale", "gstreamer1.0-plugins-base"},
        {"videorate", "gstreamer1.0-plugins-base"},
        {"audioconvert", "gstreamer1.0-plugins-base"},
        {"audioresample", "gstreamer1.0-plugins-base"},
        {"appsink", "gstreamer1.0-plugins-base"},
        {"tee", "libgstreamer1.0-0"},
        {"queue", "libgstreamer1.0-0"},
        {"capsfilter", "libgstreamer1.0-0"},
        {"filesink", "libgstreamer1.0-0"},
        {"identity", "libgstreamer1.0-0"},
        {"jpegdec", "gstreamer1.0-plugins-good"},
        {"asfmux", "gstreamer1.0-plugins-bad"},
        {"avenc_wmv2", "gstreamer1.0-libav"},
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
    return missing;
}

} // namespace media
