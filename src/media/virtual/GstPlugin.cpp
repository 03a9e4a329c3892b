// SPDX-License-Identifier: GPL-2.0-or-later
// Entry point of the loadable plugin (the program finds it on GST_PLUGIN_PATH); the static library
// used by the tests registers the same features through virtualdev::Register() instead.
#include "VirtualInternal.h"

#ifndef TESSALINE_VIRTUAL_VERSION
#define TESSALINE_VIRTUAL_VERSION "1.0"
#endif
#define PACKAGE "tessaline"

static gboolean plugin_init(GstPlugin *plugin) { return virtualdev::detail::PluginInit(plugin); }

GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, tessalinevirtual, "Virtual camera and microphone",
                  plugin_init, TESSALINE_VIRTUAL_VERSION, "GPL", "Tessaline", "Tessaline")
