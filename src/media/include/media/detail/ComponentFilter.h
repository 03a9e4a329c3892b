// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Internal to the media layer: the filter a linked component holds while its graph is active.
// Every component makes its filter at activation, adds the filter's element to the pipeline under
// the component's name and keeps it; at deactivation the element leaves and the filter goes.

#include "media/detail/GraphContext.h"

#include <QString>
#include <memory>

namespace media {

template <typename Object, typename Holder = std::unique_ptr<Object>>
class ComponentFilter {
public:
    explicit operator bool() const { return filter_ != nullptr; }
    Object *get() const { return filter_.get(); }
    Object *operator->() const { return filter_.get(); }

    // Keeps the new filter when it was made (`made`) and its element joined the pipeline under
    // `name`; otherwise drops it and returns false, leaving the component without a filter.
    bool install(GraphContext &ctx, Holder filter, const QString &name, bool made)
    {
        if (!made || !filter->Element() || !ctx.addComponentElement(filter->Element(), name))
            return false;
        filter_ = std::move(filter);
        return true;
    }

    // Takes the filter's element out of the pipeline and hands the filter over for whatever the
    // component still does with it; null when there was none.
    Holder release(GraphContext &ctx)
    {
        if (!filter_)
            return Holder();
        ctx.removeComponentElement(filter_->Element());
        return std::move(filter_);
    }

private:
    Holder filter_;
};

} // namespace media
