// SPDX-License-Identifier: GPL-2.0-or-later
#include "media/detail/WaylandPresenter.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QWindow>
#include <qpa/qplatformnativeinterface.h>

#include <wayland-client.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <list>
#include <mutex>

namespace media {

namespace {

// Memory the compositor maps too (a memfd under one wl_shm pool), and the buffer last made over
// a part of it.
struct Shm {
    std::uint8_t *addr = nullptr;
    std::size_t size = 0;
    wl_shm_pool *pool = nullptr;
    wl_buffer *buffer = nullptr;
    std::size_t offset = 0;
    int width = 0, height = 0, stride = 0;
    // Attached since the compositor last let go of it: neither written nor made anew meanwhile.
    bool busy = false;
    // Handed out by AllocateShared (the framework writes pictures into it), else the presenter's
    // own, for copies.
    bool block = false;
};

void DropBuffer(Shm &m)
{
    if (m.buffer)
        wl_buffer_destroy(m.buffer);
    m.buffer = nullptr;
    m.busy = false;
}

void DropShm(Shm &m)
{
    DropBuffer(m);
    if (m.pool)
        wl_shm_pool_destroy(m.pool);
    if (m.addr)
        munmap(m.addr, m.size);
    m = {};
}

void OnRelease(void *data, wl_buffer *)
{
    static_cast<Shm *>(data)->busy = false;
}
const wl_buffer_listener kBufferListener = {&OnRelease};

// Copies aside while the compositor still holds the buffers before them; more than this and a
// picture is left out.
constexpr int kOwnBuffers = 3;

} // namespace

struct WaylandPresenter::State {
    wl_display *display = nullptr;
    // The toolkit's connection: it goes with the application, and whatever is left then is not
    // touched any more.
    bool toolkitConnection = false;
    QPointer<QWindow> window;
    int scale = 1;
    wl_event_queue *queue = nullptr;
    wl_registry *registry = nullptr;
    wl_compositor *compositor = nullptr;
    std::uint32_t compositorVersion = 0;
    wl_subcompositor *subcompositor = nullptr;
    wl_shm *shm = nullptr;

    std::mutex sizeMutex;
    QSize windowSize;
    std::atomic<bool> drawing{true};

    std::mutex mutex;
    wl_surface *parent = nullptr;
    wl_surface *surface = nullptr;
    wl_subsurface *subsurface = nullptr;
    // Stable addresses: each is its buffer's listener data.
    std::list<Shm> shms;
    // The kept picture, where its pixels are.
    const std::uint8_t *keptData = nullptr;
    int keptStride = 0, keptWidth = 0, keptHeight = 0;
    bool holding = false;
    bool detached = false;

    bool broken() const { return wl_display_get_error(display) != 0; }
    // The application, and with it its connection, is gone.
    bool gone() const { return toolkitConnection && !QCoreApplication::instance(); }

    // The events the toolkit's threads have read for us: buffers let go of.
    void pending() { wl_display_dispatch_queue_pending(display, queue); }

    static void OnGlobal(void *data, wl_registry *registry, std::uint32_t name, const char *interface,
                         std::uint32_t version)
    {
        auto *s = static_cast<State *>(data);
        if (!std::strcmp(interface, wl_compositor_interface.name) && !s->compositor) {
            s->compositorVersion = std::min<std::uint32_t>(version, 4);
            s->compositor = static_cast<wl_compositor *>(
                wl_registry_bind(registry, name, &wl_compositor_interface, s->compositorVersion));
        } else if (!std::strcmp(interface, wl_subcompositor_interface.name) && !s->subcompositor) {
            s->subcompositor =
                static_cast<wl_subcompositor *>(wl_registry_bind(registry, name, &wl_subcompositor_interface, 1));
        } else if (!std::strcmp(interface, wl_shm_interface.name) && !s->shm) {
            s->shm = static_cast<wl_shm *>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
        }
    }
    static void OnGlobalRemove(void *, wl_registry *, std::uint32_t) {}

    // Memory of `bytes` shared with the compositor, into `m`.
    bool map(Shm &m, std::size_t bytes)
    {
        if (!bytes || bytes > std::size_t(INT32_MAX) || broken())
            return false;
        const int fd = memfd_create("tessaline-preview", MFD_CLOEXEC);
        if (fd < 0)
            return false;
        void *addr = MAP_FAILED;
        if (ftruncate(fd, off_t(bytes)) == 0)
            addr = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (addr == MAP_FAILED) {
            close(fd);
            return false;
        }
        m.addr = static_cast<std::uint8_t *>(addr);
        m.size = bytes;
        m.pool = wl_shm_create_pool(shm, fd, std::int32_t(bytes));
        // The compositor has its own descriptor by the time the request is sent.
        wl_display_flush(display);
        close(fd);
        return true;
    }

    // `m`'s buffer made (anew) over `offset` with this geometry; false while the compositor holds
    // one of another.
    bool bufferFor(Shm &m, std::size_t offset, int width, int height, int stride)
    {
        if (m.buffer && m.offset == offset && m.width == width && m.height == height && m.stride == stride)
            return true;
        if (m.busy)
            return false;
        if (offset > m.size || std::size_t(stride) * std::size_t(height) > m.size - offset)
            return false;
        DropBuffer(m);
        m.buffer = wl_shm_pool_create_buffer(m.pool, std::int32_t(offset), width, height, stride,
                                             WL_SHM_FORMAT_XRGB8888);
        wl_buffer_add_listener(m.buffer, &kBufferListener, &m);
        m.offset = offset;
        m.width = width;
        m.height = height;
        m.stride = stride;
        return true;
    }

    Shm *blockOf(const std::uint8_t *p, std::size_t bytes)
    {
        for (Shm &m : shms)
            if (m.block && p >= m.addr && bytes <= m.size && std::size_t(p - m.addr) <= m.size - bytes)
                return &m;
        return nullptr;
    }

    // A buffer of our own of `width` x `height` that the compositor does not hold, other than
    // `avoid`; null when every one is held.
    Shm *ownFree(int width, int height, const Shm *avoid)
    {
        const int stride = width * 4;
        const std::size_t bytes = std::size_t(stride) * std::size_t(height);
        int own = 0;
        Shm *spare = nullptr;
        for (Shm &m : shms) {
            if (m.block)
                continue;
            ++own;
            if (&m == avoid || m.busy)
                continue;
            if (m.buffer && m.width == width && m.height == height)
                return &m;
            if (!spare)
                spare = &m;
        }
        if (!spare && own >= kOwnBuffers)
            return nullptr;
        if (!spare) {
            shms.emplace_back();
            spare = &shms.back();
        } else if (spare->size < bytes) {
            DropShm(*spare);
        }
        if (!spare->addr && !map(*spare, bytes)) {
            shms.remove_if([&](const Shm &m) { return &m == spare; });
            return nullptr;
        }
        if (!bufferFor(*spare, 0, width, height, stride))
            return nullptr;
        return spare;
    }

    // The picture at `data` centred in `dst` (a buffer of our own), black around it, cut where it
    // is larger.
    static void copyCentred(Shm &dst, const std::uint8_t *data, int stride, int width, int height)
    {
        const int ww = dst.width, wh = dst.height;
        const int x = (ww - width) / 2, y = (wh - height) / 2;
        const int dx = std::max(x, 0), sx = std::max(-x, 0);
        const int n = std::max(0, std::min(width - sx, ww - dx));
        for (int row = 0; row < wh; ++row) {
            std::uint8_t *d = dst.addr + std::size_t(dst.stride) * std::size_t(row);
            const int sr = row - y;
            if (sr < 0 || sr >= height || n == 0) {
                std::memset(d, 0, std::size_t(ww) * 4);
                continue;
            }
            std::memset(d, 0, std::size_t(dx) * 4);
            std::memcpy(d + std::size_t(dx) * 4, data + std::size_t(stride) * std::size_t(sr) + std::size_t(sx) * 4,
                        std::size_t(n) * 4);
            std::memset(d + std::size_t(dx + n) * 4, 0, std::size_t(ww - dx - n) * 4);
        }
    }

    void show(Shm &m)
    {
        wl_surface_attach(surface, m.buffer, 0, 0);
        if (compositorVersion >= 4)
            wl_surface_damage_buffer(surface, 0, 0, INT32_MAX, INT32_MAX);
        else
            wl_surface_damage(surface, 0, 0, INT32_MAX, INT32_MAX);
        wl_surface_commit(surface);
        m.busy = true;
        wl_display_flush(display);
    }

    // The window's size in pixels, or the picture's when none is known.
    QSize target(int width, int height)
    {
        std::lock_guard<std::mutex> lock(sizeMutex);
        return windowSize.isEmpty() ? QSize(width, height) : windowSize;
    }

    // The kept picture, copied into a buffer of our own and shown (the buffer it lies in may still
    // be held for a surface gone).
    void showKept()
    {
        if (!holding || !surface)
            return;
        const QSize t = target(keptWidth, keptHeight);
        if (t.width() % scale || t.height() % scale)
            return;
        Shm *from = nullptr;
        for (Shm &m : shms)
            if (!m.block && m.addr == keptData)
                from = &m;
        Shm *own = ownFree(t.width(), t.height(), from);
        if (!own)
            return;
        copyCentred(*own, keptData, keptStride, keptWidth, keptHeight);
        show(*own);
    }

    void dropSurface()
    {
        if (subsurface)
            wl_subsurface_destroy(subsurface);
        if (surface)
            wl_surface_destroy(surface);
        subsurface = nullptr;
        surface = nullptr;
        parent = nullptr;
        // The compositor lets go of what the surface showed, and reads none of it any more; the
        // buffers are made anew, so that a release still on its way finds none of them.
        for (Shm &m : shms)
            if (m.busy)
                DropBuffer(m);
    }

    void teardown()
    {
        std::lock_guard<std::mutex> lock(mutex);
        dropSurface();
        for (Shm &m : shms)
            DropShm(m);
        shms.clear();
        if (shm)
            wl_proxy_destroy(reinterpret_cast<wl_proxy *>(shm));
        if (subcompositor)
            wl_subcompositor_destroy(subcompositor);
        if (compositor)
            wl_compositor_destroy(compositor);
        if (registry)
            wl_registry_destroy(registry);
        wl_display_flush(display);
        if (queue)
            wl_event_queue_destroy(queue);
    }
};

WaylandPresenter::WaylandPresenter(std::unique_ptr<State> s) : s_(std::move(s)) {}

std::unique_ptr<WaylandPresenter> WaylandPresenter::Create(QWindow *window)
{
    if (!window || QGuiApplication::platformName() != QLatin1String("wayland"))
        return {};
    QPlatformNativeInterface *native = QGuiApplication::platformNativeInterface();
    auto *display = native ? static_cast<wl_display *>(native->nativeResourceForIntegration("wl_display")) : nullptr;
    // The pictures' pixels are the window's device pixels: a whole scale only.
    const qreal dpr = window->devicePixelRatio();
    const int scale = int(std::lround(dpr));
    if (!display || scale < 1 || std::abs(dpr - scale) > 1e-6)
        return {};
    std::unique_ptr<WaylandPresenter> p = Create(display, scale);
    if (p) {
        p->s_->toolkitConnection = true;
        p->s_->window = window;
    }
    return p;
}

std::unique_ptr<WaylandPresenter> WaylandPresenter::Create(wl_display *display, int scale)
{
    if (!display || wl_display_get_error(display) || scale < 1)
        return {};
    auto s = std::make_unique<State>();
    s->display = display;
    s->scale = scale;
    s->queue = wl_display_create_queue(display);
    if (!s->queue)
        return {};
    // Everything made from here on reports to our queue, not to the toolkit's.
    auto *wrapped = static_cast<wl_display *>(wl_proxy_create_wrapper(display));
    if (!wrapped) {
        wl_event_queue_destroy(s->queue);
        return {};
    }
    wl_proxy_set_queue(reinterpret_cast<wl_proxy *>(wrapped), s->queue);
    s->registry = wl_display_get_registry(wrapped);
    wl_proxy_wrapper_destroy(wrapped);
    static const wl_registry_listener kRegistry = {&State::OnGlobal, &State::OnGlobalRemove};
    wl_registry_add_listener(s->registry, &kRegistry, s.get());
    const bool answered = wl_display_roundtrip_queue(display, s->queue) >= 0;
    if (!answered || !s->compositor || !s->subcompositor || !s->shm || (scale > 1 && s->compositorVersion < 3)) {
        s->teardown();
        return {};
    }
    return std::unique_ptr<WaylandPresenter>(new WaylandPresenter(std::move(s)));
}

WaylandPresenter::~WaylandPresenter()
{
    // Once the application is gone, so is its connection: nothing of it may be touched.
    if (s_->gone()) {
        (void)s_.release();
        return;
    }
    s_->teardown();
}

const char *WaylandPresenter::Format() const
{
    // WL_SHM_FORMAT_XRGB8888: a little-endian 32-bit word whatever the machine, B, G, R, x in memory.
    return "BGRx";
}

void WaylandPresenter::SetWindowSize(QSize px)
{
    std::lock_guard<std::mutex> lock(s_->sizeMutex);
    s_->windowSize = px;
}

bool WaylandPresenter::Present(const std::uint8_t *data, int stride, int width, int height)
{
    if (!data || width <= 0 || height <= 0 || width > 16384 || height > 16384 || stride < width * 4)
        return false;
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (!s_->drawing || s_->detached || s_->broken())
        return false;
    s_->pending();
    const QSize t = s_->target(width, height);
    const std::size_t span = std::size_t(stride) * std::size_t(height - 1) + std::size_t(width) * 4;
    Shm *block = s_->blockOf(data, span);
    Shm *shown = nullptr;
    if (s_->surface && !(t.width() % s_->scale) && !(t.height() % s_->scale)) {
        // A picture that fills the window exactly is shown from where the converter wrote it.
        if (block && t == QSize(width, height) && stride % 4 == 0 &&
            s_->bufferFor(*block, std::size_t(data - block->addr), width, height, stride))
            shown = block;
        if (!shown) {
            shown = s_->ownFree(t.width(), t.height(), nullptr);
            if (shown)
                State::copyCentred(*shown, data, stride, width, height);
        }
        // Every buffer of ours still held: this picture is left out, the next one comes soon.
        if (shown)
            s_->show(*shown);
    }
    if (shown && !shown->block) {
        // The caller's memory is free again: the kept picture is our copy.
        s_->keptData = shown->addr;
        s_->keptStride = shown->stride;
        s_->keptWidth = shown->width;
        s_->keptHeight = shown->height;
    } else {
        s_->keptData = data;
        s_->keptStride = stride;
        s_->keptWidth = width;
        s_->keptHeight = height;
    }
    s_->holding = shown || block;
    return !s_->broken();
}

bool WaylandPresenter::Settled(const std::uint8_t *data)
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    Shm *block = s_->blockOf(data, 1);
    if (!block || !block->busy)
        return true;
    s_->pending();
    return !block->busy || s_->broken();
}

std::uint8_t *WaylandPresenter::AllocateShared(std::size_t bytes)
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    Shm m;
    if (!s_->map(m, bytes))
        return nullptr;
    m.block = true;
    s_->shms.push_back(m);
    return m.addr;
}

void WaylandPresenter::FreeShared(std::uint8_t *block)
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    for (auto it = s_->shms.begin(); it != s_->shms.end(); ++it)
        if (it->block && it->addr == block) {
            if (s_->keptData >= it->addr && s_->keptData < it->addr + it->size)
                s_->holding = false;
            if (s_->gone()) {
                munmap(it->addr, it->size);
                *it = {};
            }
            DropShm(*it);
            s_->shms.erase(it);
            return;
        }
}

void WaylandPresenter::SetShown(bool shown)
{
    wl_surface *parent = nullptr;
    if (shown && s_->window && s_->window->handle()) {
        QPlatformNativeInterface *native = QGuiApplication::platformNativeInterface();
        parent = native ? static_cast<wl_surface *>(native->nativeResourceForWindow("surface", s_->window)) : nullptr;
    }
    SetParent(parent);
}

void WaylandPresenter::SetParent(wl_surface *parent)
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (parent && parent == s_->parent && s_->surface)
        return;
    s_->dropSurface();
    if (!parent || s_->detached || s_->broken()) {
        wl_display_flush(s_->display);
        return;
    }
    s_->parent = parent;
    s_->surface = wl_compositor_create_surface(s_->compositor);
    // Clicks go through to the window underneath.
    wl_region *none = wl_compositor_create_region(s_->compositor);
    wl_surface_set_input_region(s_->surface, none);
    wl_region_destroy(none);
    if (s_->scale > 1)
        wl_surface_set_buffer_scale(s_->surface, s_->scale);
    s_->subsurface = wl_subcompositor_get_subsurface(s_->subcompositor, s_->surface, parent);
    // Each picture is on the screen at its own commit, not the window's next one.
    wl_subsurface_set_desync(s_->subsurface);
    s_->showKept();
    wl_display_flush(s_->display);
}

void WaylandPresenter::Clear()
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->holding = false;
    if (s_->surface && !s_->broken()) {
        wl_surface_attach(s_->surface, nullptr, 0, 0);
        wl_surface_commit(s_->surface);
        wl_display_flush(s_->display);
    }
}

void WaylandPresenter::Detach()
{
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->detached = true;
    s_->drawing = false;
    s_->dropSurface();
    wl_display_flush(s_->display);
}

bool WaylandPresenter::Drawing() const
{
    return s_->drawing && !s_->broken();
}

} // namespace media
