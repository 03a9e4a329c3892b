// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Virtual camera and microphone behind the ordinary GStreamer device monitor, so the media layer and
// the program can run on machines without capture hardware. Call Register() after gst_init.
#include <string>
#include <utility>
#include <vector>
namespace virtualdev {
struct DeviceSpec {
    std::string name;                 // display name
    std::vector<std::string> caps;    // caps structures in order, e.g. "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1"
    bool failOnOpen = false;          // the element fails the state change to READY/PAUSED with an error message
    // Properties the device carries besides the display name, as a real provider's do, e.g.
    // {"device.path", "/dev/video2"} or {"node.name", "alsa_input.usb-..."}. Devices of one name
    // are told apart by them; without any the device identifies itself by nothing but its name.
    std::vector<std::pair<std::string, std::string>> properties;
    // The camera's picture: a videotestsrc pattern name (e.g. "red", "ball"); empty for the usual
    // moving picture. Lets a test tell two cameras of one name apart in what was recorded.
    std::string pattern;
    // Buffers without timestamps, as some cameras fed through a sound/video server deliver them.
    bool noTimestamps = false;
    // Opening the device (going to PAUSED) does not return until ReleaseStalledOpens() or
    // ResetDefaults(): a sound server's stream that never connects.
    bool stallOnOpen = false;
    // Opens and settles its format but never delivers a buffer (nor the segment that comes with the
    // first one): a camera or microphone stuck before its first frame, or a server's stream whose
    // producer never answers.
    bool noFirstBuffer = false;
};
void Register();                          // register the provider and elements in-process (idempotent); call after gst_init
void HideOtherProviders();                // make the device monitor see only our provider (e.g. set every other device provider factory's rank to GST_RANK_NONE / remove its feature from the registry); idempotent
DeviceSpec DefaultCamera();
DeviceSpec DefaultMicrophone();
void SetCameras(const std::vector<DeviceSpec> &cams);       // replace the current set; posts removed/added
void SetMicrophones(const std::vector<DeviceSpec> &mics);
// A second provider, ranked below the first, that can only probe (as ALSA's does): it has no
// monitoring, is asked afresh at every listing and keeps sets of its own, empty by default. A
// device in both a first-provider set and a probed set with the same name and properties is one
// device offered twice, as a sound server's source is by its PulseAudio provider and its own.
void SetProbedCameras(const std::vector<DeviceSpec> &cams);
void SetProbedMicrophones(const std::vector<DeviceSpec> &mics);
// The first provider hides the probing one (gst_device_provider_hide_provider), as PipeWire's
// hides PulseAudio's when it runs the sound cards itself; false shows it again.
void HideProbingProvider(bool hide);
void ResetDefaults();                     // one DefaultCamera() and one DefaultMicrophone(), no probed devices, nothing hidden
// Faults during streaming, for the reliability tests:
void FailStreaming(const std::string &name);   // the running source of that device posts an error and stops
void StopStreaming(const std::string &name);   // the running source of that device sends EOS-less stop (no more buffers: a stalled device)
void EndStreaming(const std::string &name);    // the running source of that device ends its stream (end-of-stream, then nothing)
void UnplugDevice(const std::string &name);    // the device leaves the provider's list (removed posted) and its running source fails with an error, as a real unplug
void ReleaseStalledOpens();                    // every source held in its open by stallOnOpen goes on (and fails its open)
void SlowStreaming(const std::string &name, unsigned extraMsPerBuffer); // the running source of that device takes this much longer per buffer (a starved machine: it falls behind the clock, keeping its own timestamps); 0 ends it

// How many sources of the device with that display name are streaming now (READY->PAUSED done and
// not yet back to READY). Lets a test wait until a fault can actually hit something.
int RunningSources(const std::string &name);
// The element factory names the devices create (usable directly, e.g. in a test pipeline).
extern const char *const kCameraElement;     // "tessalinevirtualcamerasrc"
extern const char *const kMicrophoneElement; // "tessalinevirtualmicsrc"
}
