// SPDX-License-Identifier: GPL-2.0-or-later
#include "media/FilterGraph.h"

#include "media/MediaLog.h"
#include "media/detail/GraphContext.h"
#include "records/MediaErrors.h"

#include <algorithm>

using namespace media;

// ---- the graph --------------------------------------------------------------------------------

struct TFilterGraphPrivate {
    std::unique_ptr<GraphContext> ctx;
};

TFilterGraph::TFilterGraph(QObject *parent) : QObject(parent), d(std::make_unique<TFilterGraphPrivate>()) {}

TFilterGraph::~TFilterGraph()
{
    SetActive(false);
    for (TLinkedComponent *c : components_)
        c->graph_ = nullptr;
}

bool TFilterGraph::Active() const
{
    return d->ctx != nullptr;
}

GraphContext *TFilterGraph::Context() const
{
    return d->ctx.get();
}

void TFilterGraph::SetActive(bool active)
{
    if (active == Active())
        return;
    if (active) {
        d->ctx = std::make_unique<GraphContext>(*this);
        d->ctx->subscribe();
        const std::vector<TLinkedComponent *> comps = components_;
        for (TLinkedComponent *c : comps) {
            try {
                c->CreateFilter(*d->ctx);
            } catch (const std::exception &e) {
                // Activation completes even when one component cannot make its filter.
                qCWarning(lcMedia).noquote() << c->ComponentName() << e.what();
            }
        }
        emit ActiveChanged(true);
        return;
    }
    // A running recording is ended properly, so that its file is complete.
    d->ctx->stopQuietly();
    const std::vector<TLinkedComponent *> comps = components_;
    for (TLinkedComponent *c : comps)
        c->ReleaseFilter(*d->ctx);
    d->ctx->unsubscribe();
    d->ctx.reset();
    emit ActiveChanged(false);
}

void TFilterGraph::SetMode(TGraphMode mode)
{
    if (mode == mode_)
        return;
    if (!Active()) {
        mode_ = mode;
        return;
    }
    SetActive(false);
    mode_ = mode;
    SetActive(true);
}

bool TFilterGraph::Play()
{
    if (!d->ctx)
        return false;
    d->ctx->play();
    return true;
}

bool TFilterGraph::Stop()
{
    if (!d->ctx)
        return false;
    d->ctx->stop();
    return true;
}

void TFilterGraph::ClearGraph()
{
    if (d->ctx)
        d->ctx->clear();
}

ICaptureGraphBuilder2 *TFilterGraph::AsCaptureGraphBuilder2()
{
    if (!d->ctx || mode_ != gmCapture)
        throw EIntfCastError("ICaptureGraphBuilder2");
    return d->ctx->builder();
}

void TFilterGraph::attach(TLinkedComponent *c)
{
    if (std::find(components_.begin(), components_.end(), c) == components_.end())
        components_.push_back(c);
}

void TFilterGraph::detach(TLinkedComponent *c)
{
    components_.erase(std::remove(components_.begin(), components_.end(), c), components_.end());
}
