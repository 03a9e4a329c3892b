// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Errors raised by the media layer. Every one carries a message that can be shown to the user as is.

#include <stdexcept>
#include <string>
#include <cstdint>

// A failure reported by the media framework: "<text>", then after a blank line
// "エラーコード: $<hex code>".
class EDirectShowException : public std::runtime_error {
public:
    EDirectShowException(const std::string &text, uint32_t code);
    uint32_t Code() const { return code_; }

private:
    uint32_t code_;
};

// A component or filter was asked for an interface it does not offer (now).
class EIntfCastError : public std::runtime_error {
public:
    explicit EIntfCastError(const std::string &interfaceName);
    // The reason alone for the user, who cannot know what an interface is; the interface's name
    // follows on a line of its own.
    EIntfCastError(const std::string &interfaceName, const std::string &reason);
};

// An index outside a list: "List index out of bounds (<index>)".
class EListError : public std::runtime_error {
public:
    explicit EListError(int index);
};

// The recording's file could not be taken at Start. Carries the facts; the windows word them for
// the user. what() is a plain English summary for logs.
class ERecordingFileError : public EDirectShowException {
public:
    enum class Kind {
        InUse,      // another recording writes it
        NotRegular, // a pipe, a device, a socket
        Folder,     // the name is that of a folder
        OpenFailed, // the system refused to open or create it (errno, system text)
        WriteFailed // it opened, but the first writes failed (errno, system text)
    };
    ERecordingFileError(Kind kind, const std::string &file, int error, const std::string &systemText);
    Kind FileKind() const { return kind_; }
    const std::string &File() const { return file_; }
    // The system's error number (errno), 0 when not known.
    int Error() const { return error_; }
    // The system's own wording of the reason, as it gave it; may be empty.
    const std::string &SystemText() const { return systemText_; }

private:
    Kind kind_;
    std::string file_;
    int error_;
    std::string systemText_;
};

// Result codes used in the media error texts.
constexpr uint32_t E_FAIL_CODE = 0x80004005;
