// SPDX-License-Identifier: GPL-2.0-or-later
#include "media/MediaInit.h"

#include "media/detail/WmvEncoder.h"

#include <gst/gst.h>

namespace media {

void Initialize(int *argc, char ***argv)
{
    gst_init(argc, argv);
}

FrameworkOption FrameworkOptionKind(const QString &name)
{
    // The options gst_init takes out of argv (GStreamer 1.22, gst/gst.c). The program reads the
    // whole command line before the framework is brought up, so that a wrong option is named even
    // where no window could open; gst_init still has the last word once it runs.
    static const char *const withValue[] = {"--gst-debug-level", "--gst-debug", "--gst-debug-color-mode",
                                            "--gst-plugin-path", "--gst-plugin-load"};
    static const char *const switches[] = {"--gst-fatal-warnings", "--gst-debug-no-color",
                                           "--gst-debug-disable",  "--gst-plugin-spew",
                                           "--gst-disable-segtrap", "--gst-disable-registry-update",
                                           "--gst-disable-registry-fork"};
    static const char *const answers[] = {"--gst-version", "--gst-debug-help"};
    for (const char *o : withValue)
        if (name == QLatin1String(o))
            return FrameworkOption::TakesValue;
    for (const char *o : switches)
        if (name == QLatin1String(o))
            return FrameworkOption::Switch;
    for (const char *o : answers)
        if (name == QLatin1String(o))
            return FrameworkOption::Answers;
    return FrameworkOption::NotFramework;
}

QString FrameworkOptionsHelp()
{
    // The option group is made for parsing; asking it for its help text neither parses nor
    // initialises anything.
    GOptionGroup *group = gst_init_get_option_group();
    if (!group) // a framework built without option parsing
        return {};
    GOptionContext *context = g_option_context_new(nullptr);
    g_option_context_add_group(context, group); // the context owns the group from here
    gchar *help = g_option_context_get_help(context, FALSE, group);
    QString text = QString::fromUtf8(help);
    g_free(help);
    g_option_context_free(context);
    // GLib puts a usage line with the program's name above the group; ours has its own.
    const qsizetype blank = text.indexOf(QStringLiteral("\n\n"));
    if (blank >= 0)
        text = text.mid(blank + 2);
    return text;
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
