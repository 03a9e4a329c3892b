// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Shared between the provider, the source elements and the control functions; not for callers.
#include "media/detail/GstHandle.h"
#include "media/virtual/VirtualDevices.h"

#include <gst/gst.h>

#include <memory>
#include <mutex>
#include <string>

namespace virtualdev::detail {

enum class Kind { Camera, Microphone };

// The media layer's reference handles.
using media::CapsRef;
template <typename T>
using ObjRef = media::GstRef<T>;

// One lock for the device sets, the published devices and the streaming sources. Never held while
// a message is posted to a bus that the application watches synchronously.
std::mutex &StateMutex();
// The current sets (guarded by StateMutex()): the first provider's, and the probing provider's.
std::vector<DeviceSpec> &Devices(Kind kind);
std::vector<DeviceSpec> &ProbedDevices(Kind kind);
// Whether a device of that name and identity is in any set now. Caller holds StateMutex().
bool Present(Kind kind, const std::string &name, const std::string &identityKey);

// The advertised caps of a DeviceSpec, in its order; structures that do not parse are left out (warned).
CapsRef SpecCaps(const DeviceSpec &spec);
bool SameSpec(const DeviceSpec &a, const DeviceSpec &b);
// What tells a device apart from others of its name: its properties, in one string.
std::string IdentityKey(const DeviceSpec &spec);

const char *DeviceClass(Kind kind);

// Registers the provider and both source elements with a plugin (static or loaded).
gboolean PluginInit(GstPlugin *plugin);
// The plugin's debug category, "tessalinevirtual" (GST_DEBUG=tessalinevirtual:4 shows its
// warnings); made by Register() and PluginInit(), whichever runs first.
GST_DEBUG_CATEGORY_EXTERN(tessaline_virtual_debug);
void InitDebugCategory();

// Provider side: bring every started provider in line with the current sets (posts added/removed).
void SyncProviders();
// Whether the first provider hides the probing one.
void HideProbedProvider(bool hide);

// Source side: the fault control of the streaming sources.
enum class Fault { None, Fail, Stop, End, Unplug };
int ApplyFault(const std::string &name, Fault fault); // returns how many sources it reached
int CountRunning(const std::string &name);
void ReleaseOpens();
int ApplyThrottle(const std::string &name, unsigned extraUsPerBuffer); // returns how many sources it reached

GType CameraSourceType();
GType MicrophoneSourceType();
GType ProviderType();
GType ProbeProviderType();

} // namespace virtualdev::detail

#define TESSALINE_VIRTUAL_PLUGIN_NAME "tessalinevirtual"
#define TESSALINE_VIRTUAL_PROVIDER_NAME "tessalinevirtualdeviceprovider"
#define TESSALINE_VIRTUAL_PROBE_PROVIDER_NAME "tessalinevirtualprobeprovider"
