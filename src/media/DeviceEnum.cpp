// SPDX-License-Identifier: GPL-2.0-or-later
// The capture devices of a category, as the device monitor lists them.
#include "media/FilterGraph.h"

#include "records/MediaErrors.h"
#include "media/detail/MediaInternal.h"

#include <algorithm>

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

std::vector<DeviceRef> listDevices(const char *cls)
{
    std::vector<DeviceRef> out;
    if (!cls)
        return out;
    GstRef<GstDeviceMonitor> monitor = GstRef<GstDeviceMonitor>::Take(gst_device_monitor_new());
    gst_device_monitor_add_filter(monitor.get(), cls, nullptr);
    GList *list = gst_device_monitor_get_devices(monitor.get());
    for (GList *l = list; l; l = l->next)
        out.push_back(DeviceRef::Take(GST_DEVICE(l->data)));
    g_list_free(list);
    return out;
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
