#pragma once
// The main window's six media components without the window, for the media layer's own tests.

#include "media/ASFWriter.h"
#include "media/FilterGraph.h"
#include "media/VideoWindow.h"

#include <QString>
#include <memory>

namespace mediatest {

// gst_init, the virtual devices registered and every other provider hidden. Idempotent.
void InitMedia(int *argc, char ***argv);

struct Rig {
    Rig();
    ~Rig();
    TFilterGraph graph;
    TFilter VideoFilter{QStringLiteral("VideoFilter"), &graph};
    TFilter AudioFilter{QStringLiteral("AudioFilter"), &graph};
    TSampleGrabber SampleGrabber1{QStringLiteral("SampleGrabber1"), &graph};
    TASFWriter ASFWriter1{QStringLiteral("ASFWriter1"), &graph};
    std::unique_ptr<TVideoWindow> VideoWindow1;

    // Stores the moniker of the device with that name (first of its category when empty); false
    // when there is none.
    bool ChooseCamera(const QString &name = {});
    bool ChooseMicrophone(const QString &name = {});
    // Applies the camera record whose description contains `what` (e.g. "YUY2 320x240"); false
    // when the pin offers none or SetFormat refuses it.
    bool ApplyVideoFormat(const QString &what);
    // The three streams of a recording: preview through the grabber, camera and mic to the writer.
    bool RenderPreview();
    bool RenderCapture();
};

// Names of the top-level elements of the live graph (empty while inactive).
QStringList GraphElements(const TFilterGraph &graph);

} // namespace mediatest

// The test binary's main: widgets, the framework, the virtual devices.
#define MEDIA_TEST_MAIN(TestObject)                                                                \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        QApplication app(argc, argv);                                                              \
        mediatest::InitMedia(&argc, &argv);                                                        \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }
