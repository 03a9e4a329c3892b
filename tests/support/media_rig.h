// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The program's capture session without its window, for the media layer's own tests.

#include "app/CaptureSession.h"
#include "media/ASFWriter.h"
#include "media/FilterGraph.h"
#include "media/VideoWindow.h"

#include <QString>
#include <memory>

namespace mediatest {

// gst_init, the virtual devices registered and every other provider hidden. Idempotent.
void InitMedia(int *argc, char ***argv);

// The capture session of the program around a preview widget of the rig's own, with the
// session's components under their usual names.
struct Rig {
    Rig();
    ~Rig();
    std::unique_ptr<TVideoWindow> VideoWindow1;
    CaptureSession session;
    TFilterGraph &graph;
    TFilter &VideoFilter;
    TFilter &AudioFilter;
    TSampleGrabber &SampleGrabber1;
    TASFWriter &ASFWriter1;

    // Stores the moniker of the device with that name (first of its category when empty); false
    // when there is none.
    bool ChooseCamera(const QString &name = {});
    bool ChooseMicrophone(const QString &name = {});
    // Applies the camera record whose description contains `what` (e.g. "YUY2 320x240"); false
    // when the pin offers none or SetFormat refuses it.
    bool ApplyVideoFormat(const QString &what);
    // The three streams of a recording: preview through the grabber, camera and mic to the writer.
    bool RenderPreview() { return session.RenderPreview(); }
    bool RenderCapture() { return session.RenderCapture(); }
};

// Applies the record of the device filter's first pin whose description contains `what`; false
// when the pin offers none or SetFormat refuses it.
bool ApplyFormat(TFilter &filter, const QString &what);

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
