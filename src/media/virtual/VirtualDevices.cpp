// SPDX-License-Identifier: GPL-2.0-or-later
// The device sets and the functions tests use to change them, plus in-process registration.
#include "VirtualInternal.h"

#include <algorithm>

#include <cstring>

#ifndef TESSALINE_VIRTUAL_VERSION
#define TESSALINE_VIRTUAL_VERSION "1.0"
#endif

namespace virtualdev {

const char *const kCameraElement = "tessalinevirtualcamerasrc";
const char *const kMicrophoneElement = "tessalinevirtualmicsrc";

namespace detail {

std::mutex &StateMutex()
{
    static std::mutex m;
    return m;
}

std::vector<DeviceSpec> &Devices(Kind kind)
{
    static std::vector<DeviceSpec> cameras{DefaultCamera()};
    static std::vector<DeviceSpec> microphones{DefaultMicrophone()};
    return kind == Kind::Camera ? cameras : microphones;
}

std::vector<DeviceSpec> &ProbedDevices(Kind kind)
{
    static std::vector<DeviceSpec> cameras, microphones;
    return kind == Kind::Camera ? cameras : microphones;
}

bool Present(Kind kind, const std::string &name, const std::string &identityKey)
{
    for (const auto *set : {&Devices(kind), &ProbedDevices(kind)})
        for (const DeviceSpec &d : *set)
            if (d.name == name && IdentityKey(d) == identityKey)
                return true;
    return false;
}

CapsRef SpecCaps(const DeviceSpec &spec)
{
    CapsRef caps = CapsRef::Take(gst_caps_new_empty());
    for (const std::string &text : spec.caps) {
        GstCaps *one = gst_caps_from_string(text.c_str());
        if (!one || gst_caps_get_size(one) == 0 || gst_caps_is_any(one)) {
            GST_CAT_WARNING(tessaline_virtual_debug, "virtual device \"%s\": ignoring caps \"%s\"", spec.name.c_str(), text.c_str());
            if (one)
                gst_caps_unref(one);
            continue;
        }
        // Append, not merge: merging would drop a structure that another one covers, and the order
        // and count are what the application lists.
        gst_caps_append(caps.get(), one);
    }
    return caps;
}

bool SameSpec(const DeviceSpec &a, const DeviceSpec &b)
{
    return a.name == b.name && a.caps == b.caps && a.failOnOpen == b.failOnOpen && a.properties == b.properties &&
           a.pattern == b.pattern;
}

std::string IdentityKey(const DeviceSpec &spec)
{
    std::string key;
    for (const auto& [name, value] : spec.properties)
        key += name + '=' + value + '\n';
    return key;
}

const char *DeviceClass(Kind kind) { return kind == Kind::Camera ? "Video/Source" : "Audio/Source"; }

GST_DEBUG_CATEGORY(tessaline_virtual_debug);

void InitDebugCategory()
{
    static std::once_flag once;
    std::call_once(once, [] {
        GST_DEBUG_CATEGORY_INIT(tessaline_virtual_debug, "tessalinevirtual", 0, "Tessaline virtual camera and microphone");
    });
}

gboolean PluginInit(GstPlugin *plugin)
{
    InitDebugCategory();
    return gst_device_provider_register(plugin, TESSALINE_VIRTUAL_PROVIDER_NAME, GST_RANK_PRIMARY, ProviderType()) &&
           // Below the first, as ALSA's provider ranks below the sound servers'.
           gst_device_provider_register(plugin, TESSALINE_VIRTUAL_PROBE_PROVIDER_NAME, GST_RANK_SECONDARY,
                                        ProbeProviderType()) &&
           // Rank none: only our devices create these, never an automatic source selection.
           gst_element_register(plugin, kCameraElement, GST_RANK_NONE, CameraSourceType()) &&
           gst_element_register(plugin, kMicrophoneElement, GST_RANK_NONE, MicrophoneSourceType());
}

} // namespace detail

using namespace detail;

void Register()
{
    static std::once_flag once;
    std::call_once(once, [] {
        InitDebugCategory();
        GstRegistry *registry = gst_registry_get();
        // A copy of the plugin found on the plugin path would bring its own device sets, out of reach
        // of the functions here; the in-process one replaces it.
        if (GstPlugin *found = gst_registry_find_plugin(registry, TESSALINE_VIRTUAL_PLUGIN_NAME)) {
            if (gst_plugin_is_loaded(found) && gst_plugin_get_filename(found))
                GST_CAT_WARNING(tessaline_virtual_debug, "the virtual devices plugin is already loaded from %s", gst_plugin_get_filename(found));
            else
                gst_registry_remove_plugin(registry, found);
            gst_object_unref(found);
        }
        if (!gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, TESSALINE_VIRTUAL_PLUGIN_NAME,
                                        "Virtual camera and microphone", PluginInit, TESSALINE_VIRTUAL_VERSION,
                                        "unknown", "tessaline", "Tessaline", "Tessaline"))
            GST_CAT_ERROR(tessaline_virtual_debug, "could not register the virtual devices");
    });
}

void HideOtherProviders()
{
    Register();
    GList *features = gst_registry_get_feature_list(gst_registry_get(), GST_TYPE_DEVICE_PROVIDER_FACTORY);
    for (GList *l = features; l; l = l->next) {
        auto *feature = GST_PLUGIN_FEATURE(l->data);
        const gchar *plugin = gst_plugin_feature_get_plugin_name(feature);
        if (plugin && std::strcmp(plugin, TESSALINE_VIRTUAL_PLUGIN_NAME) == 0)
            continue;
        // The monitor only uses providers ranked marginal or above.
        gst_plugin_feature_set_rank(feature, GST_RANK_NONE);
    }
    gst_plugin_feature_list_free(features);
}

DeviceSpec DefaultCamera()
{
    DeviceSpec spec;
    spec.name = "Tessaline Virtual Camera";
    spec.caps = {
        "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1",
        "video/x-raw,format=YUY2,width=320,height=240,framerate=30/1",
        "image/jpeg,width=1280,height=720,framerate=30/1",
        "image/jpeg,width=1920,height=1080,framerate=30/1",
        "video/x-h264,stream-format=byte-stream,alignment=au,width=1280,height=720,framerate=30/1",
    };
    return spec;
}

DeviceSpec DefaultMicrophone()
{
    DeviceSpec spec;
    spec.name = "Tessaline Virtual Microphone";
    const char *const base = "audio/x-raw,format=";
    spec.caps = {
        std::string(base) + "S16LE,layout=interleaved,rate=48000,channels=2",
        std::string(base) + "S16LE,layout=interleaved,rate=48000,channels=1",
        std::string(base) + "S16LE,layout=interleaved,rate=44100,channels=2",
        std::string(base) + "S16LE,layout=interleaved,rate=44100,channels=1",
        std::string(base) + "S16LE,layout=interleaved,rate=22050,channels=1",
        std::string(base) + "S16LE,layout=interleaved,rate=16000,channels=1",
        std::string(base) + "S16LE,layout=interleaved,rate=8000,channels=1",
        std::string(base) + "U8,layout=interleaved,rate=8000,channels=1",
    };
    return spec;
}

void SetCameras(const std::vector<DeviceSpec> &cams)
{
    {
        std::lock_guard<std::mutex> g(StateMutex());
        Devices(Kind::Camera) = cams;
    }
    SyncProviders();
}

void SetMicrophones(const std::vector<DeviceSpec> &mics)
{
    {
        std::lock_guard<std::mutex> g(StateMutex());
        Devices(Kind::Microphone) = mics;
    }
    SyncProviders();
}

void SetProbedCameras(const std::vector<DeviceSpec> &cams)
{
    std::lock_guard<std::mutex> g(StateMutex());
    ProbedDevices(Kind::Camera) = cams;
}

void SetProbedMicrophones(const std::vector<DeviceSpec> &mics)
{
    std::lock_guard<std::mutex> g(StateMutex());
    ProbedDevices(Kind::Microphone) = mics;
}

void HideProbingProvider(bool hide) { HideProbedProvider(hide); }

void ResetDefaults()
{
    ReleaseOpens();
    {
        std::lock_guard<std::mutex> g(StateMutex());
        Devices(Kind::Camera) = {DefaultCamera()};
        Devices(Kind::Microphone) = {DefaultMicrophone()};
        ProbedDevices(Kind::Camera).clear();
        ProbedDevices(Kind::Microphone).clear();
    }
    HideProbedProvider(false);
    SyncProviders();
}

void FailStreaming(const std::string &name) { ApplyFault(name, Fault::Fail); }

void StopStreaming(const std::string &name) { ApplyFault(name, Fault::Stop); }

void EndStreaming(const std::string &name) { ApplyFault(name, Fault::End); }

void UnplugDevice(const std::string &name)
{
    {
        std::lock_guard<std::mutex> g(StateMutex());
        for (Kind kind : {Kind::Camera, Kind::Microphone}) {
            auto &set = Devices(kind);
            set.erase(std::remove_if(set.begin(), set.end(), [&](const DeviceSpec &d) { return d.name == name; }),
                      set.end());
        }
    }
    SyncProviders();
    ApplyFault(name, Fault::Unplug);
}

void ReleaseStalledOpens() { ReleaseOpens(); }

void SlowStreaming(const std::string &name, unsigned extraMsPerBuffer) { ApplyThrottle(name, extraMsPerBuffer * 1000u); }

int RunningSources(const std::string &name) { return CountRunning(name); }

} // namespace virtualdev
