// SPDX-License-Identifier: GPL-2.0-or-later
#include "records/MediaErrors.h"

#include <cstdio>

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

EIntfCastError::EIntfCastError(const std::string &interfaceName)
    : std::runtime_error("Interface not supported (" + interfaceName + ")")
{
}

EIntfCastError::EIntfCastError(const std::string &interfaceName, const std::string &reason)
    : std::runtime_error(reason + "\n\n(" + interfaceName + ")")
{
}

EListError::EListError(int index)
    : std::runtime_error("List index out of bounds (" + std::to_string(index) + ")")
{
}

namespace {
std::string fileErrorSummary(ERecordingFileError::Kind kind, const std::string &file, const std::string &why)
{
    const char *what = "cannot be written";
    switch (kind) {
    case ERecordingFileError::Kind::InUse:
        what = "is being written by another recording";
        break;
    case ERecordingFileError::Kind::NotRegular:
        what = "is not a regular file";
        break;
    case ERecordingFileError::Kind::Folder:
        what = "is a folder";
        break;
    case ERecordingFileError::Kind::OpenFailed:
        what = "cannot be opened for writing";
        break;
    case ERecordingFileError::Kind::WriteFailed:
        what = "cannot be written";
        break;
    }
    std::string s = "\"" + file + "\" " + what;
    if (!why.empty())
        s += " (" + why + ")";
    return s + ".";
}
} // namespace

ERecordingFileError::ERecordingFileError(Kind kind, const std::string &file, int error, const std::string &systemText)
    : EDirectShowException(fileErrorSummary(kind, file, systemText), E_FAIL_CODE),
      kind_(kind), file_(file), error_(error), systemText_(systemText)
{
}
