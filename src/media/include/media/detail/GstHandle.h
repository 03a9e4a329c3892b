// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Internal to the media layer: RAII handles for GStreamer references.
// A handle is built either by taking a reference the caller owns (Take; floating references are
// sunk so that the handle owns a real one) or by adding one to a borrowed pointer (Ref).

#include <gst/gst.h>

#include <utility>
#include <vector>

namespace media {

template <typename T>
struct GstRefTraits {
    // GstObject derived types.
    static void ref(T *p) { gst_object_ref(p); }
    static void unref(T *p) { gst_object_unref(p); }
    static void sink(T *p)
    {
        // A floating reference becomes a real one without changing the count.
        if (g_object_is_floating(p))
            gst_object_ref_sink(p);
    }
};

// Mini objects: never floating.
template <typename T>
struct GstMiniRefTraits {
    static void ref(T *p) { gst_mini_object_ref(GST_MINI_OBJECT_CAST(p)); }
    static void unref(T *p) { gst_mini_object_unref(GST_MINI_OBJECT_CAST(p)); }
    static void sink(T *) {}
};
template <> struct GstRefTraits<GstCaps> : GstMiniRefTraits<GstCaps> {};
template <> struct GstRefTraits<GstSample> : GstMiniRefTraits<GstSample> {};
template <> struct GstRefTraits<GstMessage> : GstMiniRefTraits<GstMessage> {};
template <> struct GstRefTraits<GstBuffer> : GstMiniRefTraits<GstBuffer> {};
template <> struct GstRefTraits<GstEvent> : GstMiniRefTraits<GstEvent> {};

template <typename T>
class GstRef {
public:
    GstRef() = default;
    ~GstRef() { reset(); }
    GstRef(const GstRef &o) : p_(o.p_)
    {
        if (p_)
            GstRefTraits<T>::ref(p_);
    }
    GstRef(GstRef &&o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    GstRef &operator=(GstRef o) noexcept
    {
        std::swap(p_, o.p_);
        return *this;
    }

    // Owns the reference the caller had (sinks a floating one).
    static GstRef Take(T *p)
    {
        GstRef r;
        r.p_ = p;
        if (p)
            GstRefTraits<T>::sink(p);
        return r;
    }
    // Adds a reference to a borrowed pointer.
    static GstRef Ref(T *p)
    {
        GstRef r;
        r.p_ = p;
        if (p)
            GstRefTraits<T>::ref(p);
        return r;
    }

    T *get() const { return p_; }
    T *operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset()
    {
        if (T *p = std::exchange(p_, nullptr))
            GstRefTraits<T>::unref(p);
    }
    // Gives the reference away.
    T *release() { return std::exchange(p_, nullptr); }

private:
    T *p_ = nullptr;
};

using ElementRef = GstRef<GstElement>;
using PadRef = GstRef<GstPad>;
using CapsRef = GstRef<GstCaps>;
using BusRef = GstRef<GstBus>;
using DeviceRef = GstRef<GstDevice>;
using MessageRef = GstRef<GstMessage>;
using SampleRef = GstRef<GstSample>;
using BufferRef = GstRef<GstBuffer>;

// g_free'd strings and GError, for the few places that receive them.
// An element from its factory, named (null name: the framework picks one). Null when missing.
inline ElementRef MakeElement(const char *factory, const char *name = nullptr)
{
    return ElementRef::Take(gst_element_factory_make(factory, name));
}

// Every object the iterator yields, referenced, in its order; when the set changes under it
// (resync), the walk starts over. Frees the iterator.
template <typename T>
std::vector<GstRef<T>> TakeAll(GstIterator *it)
{
    std::vector<GstRef<T>> out;
    GValue v = G_VALUE_INIT;
    for (;;) {
        const GstIteratorResult r = gst_iterator_next(it, &v);
        if (r == GST_ITERATOR_RESYNC) {
            out.clear();
            gst_iterator_resync(it);
            continue;
        }
        if (r != GST_ITERATOR_OK)
            break;
        out.push_back(GstRef<T>::Ref(static_cast<T *>(g_value_get_object(&v))));
        g_value_reset(&v);
    }
    g_value_unset(&v);
    gst_iterator_free(it);
    return out;
}

inline std::vector<PadRef> PadsOf(GstElement *e)
{
    return TakeAll<GstPad>(gst_element_iterate_pads(e));
}

inline std::vector<ElementRef> ChildrenOf(GstElement *bin)
{
    return TakeAll<GstElement>(gst_bin_iterate_elements(GST_BIN(bin)));
}

// Whether the element is in NULL with no state change under way. With acceptPendingNull, a change
// that is on its way to NULL counts as well.
inline bool InNullState(GstElement *e, bool acceptPendingNull)
{
    GstState current = GST_STATE_NULL, pending = GST_STATE_VOID_PENDING;
    gst_element_get_state(e, &current, &pending, 0);
    return current == GST_STATE_NULL
        && (pending == GST_STATE_VOID_PENDING || (acceptPendingNull && pending == GST_STATE_NULL));
}

struct GCharDeleter {
    void operator()(gchar *p) const { g_free(p); }
};
struct GErrorDeleter {
    void operator()(GError *p) const { g_error_free(p); }
};

} // namespace media
