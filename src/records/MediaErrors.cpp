// SPDX-License-Identifier: GPL-2.0-or-later
#include "records/MediaErrors.h"

#include <cstdio>
#include <utility>

namespace {
// The code is for whoever looks into the failure, not part of the sentence the user reads.
std::string withCode(const std::string &text, uint32_t code)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", unsigned(code));
    return text + "\n\nエラーコード: $" + buf;
}
} // namespace

EDirectShowException::EDirectShowException(const std::string &text, uint32_t code)
    : std::runtime_error(withCode(text, code)), code_(code)
{
}

EDirectShowException::EDirectShowException(Account account, uint32_t code)
    : std::runtime_error(account.text), code_(code)
{
}

EIntfCastError::EIntfCastError(const std::string &interfaceName)
    : std::runtime_error("Interface not supported (" + interfaceName + ")")
{
}

EIntfCastError::EIntfCastError(const std::string &interfaceName, const std::string &reason)
    : std::runtime_error(reason + "\n\n(" + interfaceName + ")")
{
}

EIntfCastError::EIntfCastError(Account account) : std::runtime_error(account.text) {}

EDeviceUnavailable::EDeviceUnavailable(std::optional<std::string> device)
    : EIntfCastError(Account{device ? "the device \"" + *device + "\" could not be opened (IBaseFilter)"
                                    : std::string("no device to open (IBaseFilter)")}),
      device_(std::move(device))
{
}

namespace {
// The failure as the log reads it.
std::string accountOf(const TGraphFailure &f)
{
    std::string text;
    switch (f.kind) {
    case TGraphFailureKind::StartFailed:
        text = "the graph could not start";
        break;
    case TGraphFailureKind::RecordingFailed:
        text = "the run failed";
        break;
    case TGraphFailureKind::EndTimedOut:
        text = "the end of the stream timed out";
        break;
    }
    if (!f.file.empty())
        text += " (file \"" + f.file + "\")";
    for (const std::string &device : f.silentDevices)
        text += " (no answer from \"" + device + "\")";
    if (f.reported) {
        text += ": " + f.message;
        if (!f.systemReason.empty())
            text += " (" + f.systemReason + ")";
    }
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", unsigned(f.code));
    return text + " [$" + buf + "]";
}
} // namespace

EGraphFailure::EGraphFailure(TGraphFailure facts)
    : EDirectShowException(Account{accountOf(facts)}, facts.code), facts_(std::move(facts))
{
}

EListError::EListError(int index)
    : std::runtime_error("List index out of bounds (" + std::to_string(index) + ")")
{
}
