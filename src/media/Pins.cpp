// SPDX-License-Identifier: GPL-2.0-or-later
// The pins of filters and the pin list.
#include "media/FilterGraph.h"

#include "records/MediaErrors.h"
#include "media/detail/MediaInternal.h"

using namespace media;

// ---- pin list ---------------------------------------------------------------------------------

// The list type is a record; filling it from a pin is the media layer's part.
void TEnumMediaType::Assign(TPin &pin)
{
    items_ = pin.EnumMediaTypes();
}

TPinList::TPinList(IBaseFilter *filter)
{
    if (filter)
        pins_ = filter->EnumPins();
}

TPin &TPinList::First()
{
    return Items(0);
}

TPin &TPinList::Items(int i)
{
    if (i < 0 || i >= Count())
        throw EListError(i);
    return *pins_[size_t(i)];
}

namespace media {

std::vector<TMediaType> PadPin::EnumMediaTypes() const
{
    std::vector<TMediaType> out;
    if (!pad_)
        return out;
    CapsRef caps = CapsRef::Take(gst_pad_get_current_caps(pad_.get()));
    TMediaType mt;
    if (caps && FixedCapsToMediaType(caps.get(), mt))
        out.push_back(std::move(mt));
    return out;
}

IAMStreamConfig *PadPin::AsStreamConfig()
{
    throw EIntfCastError("IAMStreamConfig");
}

} // namespace media
