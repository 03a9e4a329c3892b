// SPDX-License-Identifier: GPL-2.0-or-later
// The device provider: lists the current virtual cameras and microphones and, once started,
// announces every change of those sets as devices added and removed.
#include "VirtualInternal.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace virtualdev::detail;

// ---- the device ----

struct TessalineVirtualDevice {
    GstDevice parent;
    Kind kind;
    virtualdev::DeviceSpec *spec;
};

struct TessalineVirtualDeviceClass {
    GstDeviceClass parent;
};

G_DEFINE_TYPE(TessalineVirtualDevice, tessaline_virtual_device, GST_TYPE_DEVICE)

static GstElement *tessaline_virtual_device_create_element(GstDevice *device, const gchar *name)
{
    auto *self = reinterpret_cast<TessalineVirtualDevice *>(device);
    CapsRef caps = SpecCaps(*self->spec);
    const GType type = self->kind == Kind::Camera ? CameraSourceType() : MicrophoneSourceType();
    auto *e = static_cast<GObject *>(name ? g_object_new(type, "name", name, nullptr) : g_object_new(type, nullptr));
    g_object_set(e, "device-name", self->spec->name.c_str(), "device-caps", caps.get(), "fail-on-open",
                 static_cast<gboolean>(self->spec->failOnOpen), "device-key", IdentityKey(*self->spec).c_str(),
                 "pattern", self->spec->pattern.c_str(), nullptr);
    return GST_ELEMENT(e);
}

static gboolean tessaline_virtual_device_reconfigure_element(GstDevice *device, GstElement *element)
{
    auto *self = reinterpret_cast<TessalineVirtualDevice *>(device);
    const GType type = self->kind == Kind::Camera ? CameraSourceType() : MicrophoneSourceType();
    if (!G_TYPE_CHECK_INSTANCE_TYPE(element, type))
        return FALSE;
    CapsRef caps = SpecCaps(*self->spec);
    g_object_set(element, "device-name", self->spec->name.c_str(), "device-caps", caps.get(), "fail-on-open",
                 static_cast<gboolean>(self->spec->failOnOpen), "device-key", IdentityKey(*self->spec).c_str(),
                 "pattern", self->spec->pattern.c_str(), nullptr);
    return TRUE;
}

static void tessaline_virtual_device_finalize(GObject *object)
{
    auto *self = reinterpret_cast<TessalineVirtualDevice *>(object);
    delete self->spec;
    self->spec = nullptr;
    G_OBJECT_CLASS(tessaline_virtual_device_parent_class)->finalize(object);
}

static void tessaline_virtual_device_init(TessalineVirtualDevice *self)
{
    self->kind = Kind::Camera;
    self->spec = new virtualdev::DeviceSpec();
}

static void tessaline_virtual_device_class_init(TessalineVirtualDeviceClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = tessaline_virtual_device_finalize;
    GST_DEVICE_CLASS(klass)->create_element = tessaline_virtual_device_create_element;
    GST_DEVICE_CLASS(klass)->reconfigure_element = tessaline_virtual_device_reconfigure_element;
}

namespace {

// A new floating device for one DeviceSpec.
GstDevice *MakeDevice(Kind kind, const virtualdev::DeviceSpec &spec, int index)
{
    CapsRef caps = SpecCaps(spec);
    GstStructure *props = gst_structure_new("tessaline-virtual-device", "device.api", G_TYPE_STRING,
                                            "tessaline-virtual", "is-default", G_TYPE_BOOLEAN, index == 0, nullptr);
    for (const auto& [name, value] : spec.properties)
        gst_structure_set(props, name.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
    auto *device = static_cast<TessalineVirtualDevice *>(
        g_object_new(tessaline_virtual_device_get_type(), "display-name", spec.name.c_str(), "device-class",
                     DeviceClass(kind), "caps", caps.get(), "properties", props, nullptr));
    gst_structure_free(props);
    device->kind = kind;
    *device->spec = spec;
    return GST_DEVICE(device);
}

struct Published {
    GstDevice *device; // our own reference; the provider's list holds another
    Kind kind;
    virtualdev::DeviceSpec spec;
};

} // namespace

// ---- the provider ----

struct TessalineVirtualProvider {
    GstDeviceProvider parent;
    std::vector<Published> *published; // guarded by HotplugMutex()
    bool started;                      // guarded by HotplugMutex()
};

struct TessalineVirtualProviderClass {
    GstDeviceProviderClass parent;
};

G_DEFINE_TYPE(TessalineVirtualProvider, tessaline_virtual_provider, GST_TYPE_DEVICE_PROVIDER)

namespace {

bool g_hideProbed = false; // guarded by HotplugMutex()

// Serialises the announcements. Recursive because a synchronous bus handler in the application may
// start a monitor (and so this provider) from inside an announcement.
std::recursive_mutex &HotplugMutex()
{
    static std::recursive_mutex m;
    return m;
}

std::vector<TessalineVirtualProvider *> &Providers() // guarded by StateMutex()
{
    static std::vector<TessalineVirtualProvider *> providers;
    return providers;
}

// Brings what the provider has announced in line with the current sets. Caller holds HotplugMutex().
void Sync(TessalineVirtualProvider *self)
{
    if (!self->started)
        return;
    std::vector<virtualdev::DeviceSpec> wanted[2];
    {
        std::lock_guard<std::mutex> g(StateMutex());
        wanted[0] = Devices(Kind::Camera);
        wanted[1] = Devices(Kind::Microphone);
    }
    auto *provider = GST_DEVICE_PROVIDER(self);
    std::vector<Published> &pub = *self->published;
    for (Kind kind : {Kind::Camera, Kind::Microphone}) {
        std::vector<virtualdev::DeviceSpec> &want = wanted[kind == Kind::Camera ? 0 : 1];
        std::vector<bool> kept(want.size(), false);
        // Devices that are still wanted stay as they are, so an unchanged camera is not re-plugged.
        for (auto it = pub.begin(); it != pub.end();) {
            if (it->kind != kind) {
                ++it;
                continue;
            }
            size_t i = 0;
            while (i < want.size() && (kept[i] || !SameSpec(want[i], it->spec)))
                ++i;
            if (i < want.size()) {
                kept[i] = true;
                ++it;
                continue;
            }
            GstDevice *gone = it->device;
            it = pub.erase(it);
            gst_device_provider_device_remove(provider, gone);
            gst_object_unref(gone);
        }
        for (size_t i = 0; i < want.size(); ++i) {
            if (kept[i])
                continue;
            GstDevice *device = MakeDevice(kind, want[i], static_cast<int>(i));
            gst_object_ref_sink(device);
            pub.push_back(Published{device, kind, want[i]});
            gst_device_provider_device_add(provider, device);
        }
    }
}

// New floating devices for the cameras and microphones that `set` holds, taken under the lock.
GList *MakeDeviceList(std::vector<virtualdev::DeviceSpec> &(*set)(Kind))
{
    std::vector<virtualdev::DeviceSpec> cams, mics;
    {
        std::lock_guard<std::mutex> g(StateMutex());
        cams = set(Kind::Camera);
        mics = set(Kind::Microphone);
    }
    GList *list = nullptr;
    for (size_t i = 0; i < cams.size(); ++i)
        list = g_list_append(list, MakeDevice(Kind::Camera, cams[i], static_cast<int>(i)));
    for (size_t i = 0; i < mics.size(); ++i)
        list = g_list_append(list, MakeDevice(Kind::Microphone, mics[i], static_cast<int>(i)));
    return list;
}

} // namespace

static GList *tessaline_virtual_provider_probe(GstDeviceProvider *)
{
    return MakeDeviceList(&Devices);
}

static gboolean tessaline_virtual_provider_start(GstDeviceProvider *provider)
{
    auto *self = reinterpret_cast<TessalineVirtualProvider *>(provider);
    std::lock_guard<std::recursive_mutex> g(HotplugMutex());
    self->started = true;
    Sync(self);
    return TRUE;
}

static void tessaline_virtual_provider_stop(GstDeviceProvider *provider)
{
    auto *self = reinterpret_cast<TessalineVirtualProvider *>(provider);
    std::lock_guard<std::recursive_mutex> g(HotplugMutex());
    self->started = false;
    // The base class drops its own list of devices after this.
    for (Published &p : *self->published)
        gst_object_unref(p.device);
    self->published->clear();
}

static void tessaline_virtual_provider_finalize(GObject *object)
{
    auto *self = reinterpret_cast<TessalineVirtualProvider *>(object);
    {
        std::lock_guard<std::mutex> g(StateMutex());
        auto &all = Providers();
        all.erase(std::remove(all.begin(), all.end(), self), all.end());
    }
    for (Published &p : *self->published)
        gst_object_unref(p.device);
    delete self->published;
    self->published = nullptr;
    G_OBJECT_CLASS(tessaline_virtual_provider_parent_class)->finalize(object);
}

static void tessaline_virtual_provider_init(TessalineVirtualProvider *self)
{
    self->published = new std::vector<Published>();
    self->started = false;
    std::lock_guard<std::recursive_mutex> hot(HotplugMutex());
    if (g_hideProbed)
        gst_device_provider_hide_provider(GST_DEVICE_PROVIDER(self), TESSALINE_VIRTUAL_PROBE_PROVIDER_NAME);
    std::lock_guard<std::mutex> g(StateMutex());
    Providers().push_back(self);
}

static void tessaline_virtual_provider_class_init(TessalineVirtualProviderClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = tessaline_virtual_provider_finalize;
    GstDeviceProviderClass *dp = GST_DEVICE_PROVIDER_CLASS(klass);
    dp->probe = tessaline_virtual_provider_probe;
    dp->start = tessaline_virtual_provider_start;
    dp->stop = tessaline_virtual_provider_stop;
    // The monitor picks providers whose classes contain every part of a filter such as "Video/Source".
    gst_device_provider_class_set_static_metadata(dp, "Tessaline virtual devices", "Source/Video/Audio",
                                                  "A virtual camera and microphone for machines without them",
                                                  "Tessaline");
}

// ---- the probing provider ----

struct TessalineVirtualProbeProvider {
    GstDeviceProvider parent;
};

struct TessalineVirtualProbeProviderClass {
    GstDeviceProviderClass parent;
};

G_DEFINE_TYPE(TessalineVirtualProbeProvider, tessaline_virtual_probe_provider, GST_TYPE_DEVICE_PROVIDER)

// New devices at every probe, as a provider that cannot monitor hands out.
static GList *tessaline_virtual_probe_provider_probe(GstDeviceProvider *)
{
    return MakeDeviceList(&ProbedDevices);
}

static void tessaline_virtual_probe_provider_init(TessalineVirtualProbeProvider *) {}

static void tessaline_virtual_probe_provider_class_init(TessalineVirtualProbeProviderClass *klass)
{
    GstDeviceProviderClass *dp = GST_DEVICE_PROVIDER_CLASS(klass);
    // No start: the provider cannot monitor, so every listing probes it.
    dp->probe = tessaline_virtual_probe_provider_probe;
    gst_device_provider_class_set_static_metadata(dp, "Tessaline virtual devices (probed)", "Source/Video/Audio",
                                                  "Virtual devices found by probing only",
                                                  "Tessaline");
}

namespace virtualdev::detail {

GType ProviderType() { return tessaline_virtual_provider_get_type(); }

GType ProbeProviderType() { return tessaline_virtual_probe_provider_get_type(); }

void HideProbedProvider(bool hide)
{
    std::lock_guard<std::recursive_mutex> hot(HotplugMutex());
    if (hide == g_hideProbed)
        return;
    g_hideProbed = hide;
    std::vector<ObjRef<TessalineVirtualProvider>> all;
    {
        std::lock_guard<std::mutex> g(StateMutex());
        for (TessalineVirtualProvider *p : Providers())
            all.push_back(ObjRef<TessalineVirtualProvider>::Ref(p));
    }
    for (auto &p : all) {
        if (hide)
            gst_device_provider_hide_provider(GST_DEVICE_PROVIDER(p.get()), TESSALINE_VIRTUAL_PROBE_PROVIDER_NAME);
        else
            gst_device_provider_unhide_provider(GST_DEVICE_PROVIDER(p.get()), TESSALINE_VIRTUAL_PROBE_PROVIDER_NAME);
    }
}

void SyncProviders()
{
    std::lock_guard<std::recursive_mutex> hot(HotplugMutex());
    std::vector<ObjRef<TessalineVirtualProvider>> all;
    {
        std::lock_guard<std::mutex> g(StateMutex());
        for (TessalineVirtualProvider *p : Providers())
            all.push_back(ObjRef<TessalineVirtualProvider>::Ref(p));
    }
    for (auto &p : all)
        Sync(p.get());
}

} // namespace virtualdev::detail
