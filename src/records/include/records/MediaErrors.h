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

// Result codes used in the media error texts.
constexpr uint32_t E_FAIL_CODE = 0x80004005;
