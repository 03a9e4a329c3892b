// SPDX-License-Identifier: GPL-2.0-or-later
// The capture devices of a category, as the device monitor lists them.
#include "media/FilterGraph.h"

#include "records/MediaErrors.h"
#include "media/detail/MediaInternal.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

using namespace media;

// ---- device categories ------------------------------------------------------------------------

namespace {

const char *categoryClass(const TGUID &category)
{
    if (category == CLSID_VideoInputDeviceCategory)
        return "Video/Source";
    if (category == CLSID_AudioInputDeviceCategory)
        return "Audio/Source";
    return nullptr;
}

QString devString(gchar *s)
{
    std::unique_ptr<gchar, GCharDeleter> p(s);
    return QString::fromUtf8(p.get());
}

// The properties by which the providers tell their devices apart: v4l2 and PipeWire's cameras by
// node and bus, the sound servers by node or card. Everything else in the properties (a default
// flag, the current format, a driver version) may change while the device stays the same.
const char *const kIdentityKeys[] = {
    "device.path", "api.v4l2.path", "device.bus_path", "sysfs.path",    "device.serial", "serial",
    "api.v4l2.cap.bus_info", "node.name", "device.id", "udev.id", "object.serial", "api.alsa.path",
    "device.string",
};

using Identity = std::vector<std::pair<std::string, std::string>>;

Identity identityOf(GstDevice *dev)
{
    Identity id;
    GstStructure *props = gst_device_get_properties(dev);
    if (!props)
        return id;
    for (const char *key : kIdentityKeys) {
        const GValue *v = gst_structure_get_value(props, key);
        if (!v)
            continue;
        std::unique_ptr<gchar, GCharDeleter> text(G_VALUE_HOLDS_STRING(v) ? g_value_dup_string(v)
                                                                          : gst_value_serialize(v));
        if (text && *text)
            id.emplace_back(key, text.get());
    }
    gst_structure_free(props);
    return id;
}

// Whether a freshly probed device is the one listed before. Providers that probe afresh hand out
// new objects for the same device; where a provider gives identifying properties, they decide and
// name and formats alone never make two devices one (two cameras of one model have both in common).
// Only a provider that identifies nothing is matched by name and formats.
bool sameDevice(GstDevice *a, GstDevice *b)
{
    if (a == b)
        return true;
    if (devString(gst_device_get_display_name(a)) != devString(gst_device_get_display_name(b))
        || devString(gst_device_get_device_class(a)) != devString(gst_device_get_device_class(b)))
        return false;
    const Identity ia = identityOf(a), ib = identityOf(b);
    if (!ia.empty() || !ib.empty()) {
        // Every identifying property both give must agree, and they must share at least one.
        bool shared = false;
        for (const auto &[key, value] : ia) {
            for (const auto &[keyB, valueB] : ib) {
                if (key != keyB)
                    continue;
                if (value != valueB)
                    return false;
                shared = true;
            }
        }
        return shared;
    }
    CapsRef ca = CapsRef::Take(gst_device_get_caps(a));
    CapsRef cb = CapsRef::Take(gst_device_get_caps(b));
    return ca && cb && gst_caps_is_strictly_equal(ca.get(), cb.get());
}

// A source that carries what an output plays (PulseAudio's "Monitor of …"): not a microphone.
bool isOutputMonitor(GstDevice *dev)
{
    GstStructure *props = gst_device_get_properties(dev);
    if (!props)
        return false;
    const char *deviceClass = gst_structure_get_string(props, "device.class");
    const char *mediaClass = gst_structure_get_string(props, "media.class");
    const bool monitor = (deviceClass && std::strcmp(deviceClass, "monitor") == 0)
                         || (mediaClass && std::strstr(mediaClass, "Sink"));
    gst_structure_free(props);
    return monitor;
}

// Whether the element a device makes produces a stream: PipeWire's provider offers a virtual
// source (a node that takes sound in and passes it on, as virtual microphones are) as Audio/Source
// but makes a sink for it, which no recording can open.
bool makesASource(GstDevice *dev)
{
    ElementRef e = ElementRef::Take(gst_device_create_element(dev, nullptr));
    if (!e)
        return false;
    bool src = false, sink = false;
    for (GList *l = GST_ELEMENT_GET_CLASS(e.get())->padtemplates; l; l = l->next) {
        const GstPadDirection d = GST_PAD_TEMPLATE_DIRECTION(static_cast<GstPadTemplate *>(l->data));
        src = src || d == GST_PAD_SRC;
        sink = sink || d == GST_PAD_SINK;
    }
    return src && !sink;
}

// The device providers of the process, started once and asked for their devices at each listing.
// A provider asked while stopped probes its server afresh, and the sound servers' providers do
// not close every descriptor a probe opens (three a probe with no server running, one with one);
// a started provider keeps one connection and follows what is plugged in and out by itself.
class DeviceWatch {
public:
    static DeviceWatch &instance()
    {
        // Never destroyed: started providers run threads of their own until the process ends.
        static DeviceWatch *watch = new DeviceWatch();
        return *watch;
    }

    // The devices of a class ("Video/Source", "Audio/Source") present now: those of every
    // provider another one does not hide, in the providers' rank order, each device once.
    std::vector<DeviceRef> devices(const char *cls)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        refreshProviders();
        struct Found {
            size_t provider;
            DeviceRef device;
        };
        std::vector<Found> found;
        std::set<std::string> hidden;
        for (size_t i = 0; i < providers_.size(); ++i) {
            Provider &p = providers_[i];
            if (p.monitors && !p.started)
                p.started = gst_device_provider_start(p.provider.get());
            // A provider that monitors but cannot start has no server to talk to; probing it
            // instead would find nothing and leave its descriptors behind.
            if (p.monitors && !p.started)
                continue;
            if (p.started)
                drainBus(p.provider.get());
            GList *list = gst_device_provider_get_devices(p.provider.get());
            for (GList *l = list; l; l = l->next)
                found.push_back({i, DeviceRef::Take(GST_DEVICE(l->data))});
            g_list_free(list);
            if (gchar **names = gst_device_provider_get_hidden_providers(p.provider.get())) {
                for (gchar **n = names; *n; ++n)
                    hidden.insert(*n);
                g_strfreev(names);
            }
        }
        std::vector<DeviceRef> out;
        std::vector<size_t> from;
        const bool audio = std::strstr(cls, "Audio") != nullptr;
        for (Found &f : found) {
            if (hidden.count(providers_[f.provider].factory) || !gst_device_has_classes(f.device.get(), cls))
                continue;
            if ((audio && isOutputMonitor(f.device.get())) || !makesASource(f.device.get()))
                continue;
            // A device that two providers both offer (a sound server's source through its
            // PulseAudio provider and its own) is listed once, as the higher-ranked one has it.
            bool listed = false;
            for (size_t k = 0; k < out.size() && !listed; ++k)
                listed = from[k] != f.provider && sameDevice(out[k].get(), f.device.get());
            if (listed)
                continue;
            out.push_back(std::move(f.device));
            from.push_back(f.provider);
        }
        return out;
    }

private:
    struct Provider {
        GstRef<GstDeviceProvider> provider;
        std::string factory;
        bool monitors = false; // follows changes once started
        bool started = false;  // by us
    };

    // The providers follow the registry: a provider ranked out of use is stopped and dropped, a
    // new one taken in.
    void refreshProviders()
    {
        std::vector<Provider> next;
        GList *factories = gst_device_provider_factory_list_get_device_providers(GST_RANK_MARGINAL);
        for (GList *l = factories; l; l = l->next) {
            auto *factory = GST_DEVICE_PROVIDER_FACTORY(l->data);
            if (!gst_device_provider_factory_has_classes(factory, "Video/Source")
                && !gst_device_provider_factory_has_classes(factory, "Audio/Source"))
                continue;
            const std::string name = GST_OBJECT_NAME(factory);
            auto held = std::find_if(providers_.begin(), providers_.end(),
                                     [&](const Provider &p) { return p.factory == name; });
            if (held != providers_.end()) {
                next.push_back(std::move(*held));
                providers_.erase(held);
                continue;
            }
            Provider p;
            p.provider = GstRef<GstDeviceProvider>::Take(gst_device_provider_factory_get(factory));
            if (!p.provider)
                continue;
            p.factory = name;
            p.monitors = gst_device_provider_can_monitor(p.provider.get());
            next.push_back(std::move(p));
        }
        gst_plugin_feature_list_free(factories);
        for (Provider &gone : providers_)
            if (gone.started)
                gst_device_provider_stop(gone.provider.get());
        providers_ = std::move(next);
    }

    // A started provider announces every change on its bus, which nobody here reads; what it
    // queued since the last listing goes, so the queue does not grow with every hot-plug.
    static void drainBus(GstDeviceProvider *provider)
    {
        BusRef bus = BusRef::Take(gst_device_provider_get_bus(provider));
        while (GstMessage *m = gst_bus_pop(bus.get()))
            gst_message_unref(m);
    }

    std::mutex mutex_;
    std::vector<Provider> providers_;
};

std::vector<DeviceRef> listDevices(const char *cls)
{
    if (!cls)
        return {};
    return DeviceWatch::instance().devices(cls);
}

} // namespace

TSysDevEnum::TSysDevEnum(const TGUID &category)
{
    const char *cls = categoryClass(category);
    for (DeviceRef &dev : listDevices(cls)) {
        auto m = std::make_shared<TDeviceMoniker>();
        m->displayName = devString(gst_device_get_display_name(dev.get()));
        m->deviceClass = devString(gst_device_get_device_class(dev.get()));
        m->device = std::move(dev);
        nodes_.push_back(TFilCatNode{m->displayName});
        monikers_.push_back(std::move(m));
    }
}

TSysDevEnum::~TSysDevEnum() = default;

const TFilCatNode &TSysDevEnum::Filters(int i) const
{
    if (i < 0 || i >= CountFilters())
        throw EListError(i);
    return nodes_[size_t(i)];
}

TMoniker TSysDevEnum::GetMoniker(int i) const
{
    if (i < 0 || i >= CountFilters())
        return nullptr;
    const TMoniker &m = monikers_[size_t(i)];
    // Only a device that is still present can be opened; the provider's current object for it is
    // the one to open.
    std::vector<DeviceRef> present = listDevices(m->IsVideo() ? "Video/Source" : "Audio/Source");
    for (const DeviceRef &dev : present)
        if (dev.get() == m->device.get())
            return m;
    // Devices that cannot be told apart (listed entries that match each other) are paired with
    // the present ones in order, and only while all of them are there: with one gone nobody can
    // say which, and opening another listed device instead would record the wrong camera.
    std::vector<size_t> alike;
    for (size_t j = 0; j < monikers_.size(); ++j)
        if (monikers_[j]->IsVideo() == m->IsVideo() && sameDevice(monikers_[j]->device.get(), m->device.get()))
            alike.push_back(j);
    std::vector<size_t> candidates;
    for (size_t k = 0; k < present.size(); ++k)
        if (sameDevice(present[k].get(), m->device.get()))
            candidates.push_back(k);
    if (candidates.empty() || candidates.size() != alike.size())
        return nullptr;
    const size_t rank = size_t(std::find(alike.begin(), alike.end(), size_t(i)) - alike.begin());
    if (rank >= candidates.size())
        return nullptr;
    auto fresh = std::make_shared<TDeviceMoniker>(*m);
    fresh->device = std::move(present[candidates[rank]]);
    return fresh;
}
