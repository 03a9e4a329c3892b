// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The capture assembly without a window: the graph with its linked components, the two device
// lists and the two media-type lists, and the media work of a recording (listing a device's media
// types, applying the chosen ones, configuring the writer, connecting the streams, stopping and
// releasing). The main window drives it from its handlers; the tests and the benchmark drive the
// same object. The preview widget belongs to whoever shows it: the session only links it.

#include "app/Strings.h"
#include "media/ASFWriter.h"
#include "media/FilterGraph.h"
#include "records/MediaTypes.h"
#include "records/ProfileManager.h"
#include "media/VideoWindow.h"

#include <cstdint>
#include <memory>

class CaptureSession {
public:
    // Creates the graph in capture mode and its components, and links `preview` to the graph.
    explicit CaptureSession(TVideoWindow *preview);
    // Frees what is left of the lists; the components go before the graph, and the preview is
    // unlinked before the graph goes.
    ~CaptureSession();
    CaptureSession(const CaptureSession &) = delete;
    CaptureSession &operator=(const CaptureSession &) = delete;

    TFilterGraph *const FilterGraph1;
    TFilter *const VideoFilter;
    TFilter *const AudioFilter;
    TSampleGrabber *const SampleGrabber1;
    TASFWriter *const ASFWriter1;
    TVideoWindow *const VideoWindow1;

    // Owned here; null until created.
    TSysDevEnum *VideoDevices = nullptr;
    TEnumMediaType *VideoMediaTypes = nullptr;
    TSysDevEnum *AudioDevices = nullptr;
    TEnumMediaType *AudioMediaTypes = nullptr;

    void CreateMediaTypeLists();
    void FreeDeviceLists();
    // The device lists and the media-type lists, in that order of kinds: video, then audio.
    void FreeLists();
    // Replaces `list` with a fresh enumeration of the category.
    static void EnumerateDevices(TSysDevEnum *&list, const TGUID &category);

    // Opens device `selected` of the kind's list through the graph, stores its moniker in the
    // kind's device filter and lists the media types of its first pin into the kind's media-type
    // list (video keeps only video-info types) and one description a line into `stl`. The graph is
    // inactive afterwards. Raises when the device cannot be opened or has no pin; the lists then
    // keep the previous listing.
    void ListVideoMediaTypes(int32_t selected, TStrings &stl);
    void ListAudioMediaTypes(int32_t selected, TStrings &stl);

    // Stops and deactivates whatever the last run left.
    void Reset();
    // Capture mode, active: the filters exist, unconnected.
    void Activate();
    // Gives the first pin of the device filter that media type; false when the pin refuses it.
    static bool ApplyMediaType(TFilter *filter, const TMediaType &mt);
    // Activates the graph if need be and configures the writer with `profile`, or with the fixed
    // system profile when there is none.
    void ConfigureWriter(const std::shared_ptr<IWMProfile> &profile);

    // The preview through the grabber to the preview widget; the camera and the microphone to the
    // writer (false when either stream could not be connected).
    bool RenderPreview();
    bool RenderCapture();
    // The three streams of a recording, preview first; the results are not examined.
    void ConnectStreams();

    // Stops the graph and deactivates it, which completes the file. When stopping fails, what is
    // left of the graph is still released (closing the file as far as it can be) before the error
    // goes on to the caller.
    void StopAndRelease();
    // After the writer failed on its own: the file is already finished, so any error of stopping
    // and releasing is left unsaid.
    void ReleaseQuietly();
    // Clears, stops and deactivates the graph: a recording in progress ends here.
    void ReleaseGraph();

private:
    // Puts the graph back inactive (each listing and Start begin so).
    void deactivate();
};
