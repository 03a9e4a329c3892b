// SPDX-License-Identifier: GPL-2.0-or-later
// What every linked component shares: attaching to a graph.
#include "media/FilterGraph.h"

#include "media/detail/GraphContext.h"
#include "records/MediaErrors.h"

using namespace media;

// ---- linked components ------------------------------------------------------------------------

TLinkedComponent::TLinkedComponent(const QString &name) : name_(name) {}

TLinkedComponent::~TLinkedComponent()
{
    // Derived destructors have let their filter go by now.
    if (graph_)
        graph_->detach(this);
}

IBaseFilter *TLinkedComponent::AsBaseFilter()
{
    if (IBaseFilter *f = CurrentFilter())
        return f;
    throw EIntfCastError("IBaseFilter");
}

void TLinkedComponent::releaseFilterNow()
{
    if (graph_ && graph_->Context())
        ReleaseFilter(*graph_->Context());
}

void TLinkedComponent::SetFilterGraph(TFilterGraph *graph)
{
    if (graph == graph_)
        return;
    if (graph_) {
        if (GraphContext *ctx = graph_->Context())
            ReleaseFilter(*ctx);
        graph_->detach(this);
    }
    graph_ = graph;
    if (graph_) {
        graph_->attach(this);
        if (GraphContext *ctx = graph_->Context())
            CreateFilter(*ctx);
    }
}
