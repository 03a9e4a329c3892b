// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Errors raised by the media layer. The plain ones carry a message that can be shown as is; the
// failures of devices and of the running graph carry the facts (what failed, which file or device,
// the system's reason and code), which the windows word for the user.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>
#include <cstdint>

// Result codes used in the media error texts.
constexpr uint32_t E_FAIL_CODE = 0x80004005;

// A failure reported by the media framework: "<text>", then after a blank line
// "エラーコード: $<hex code>".
class EDirectShowException : public std::runtime_error {
public:
    EDirectShowException(const std::string &text, uint32_t code);
    uint32_t Code() const { return code_; }

protected:
    struct Account {
        std::string text;
    };
    // The text as given, without the code appended.
    EDirectShowException(Account account, uint32_t code);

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

protected:
    struct Account {
        std::string text;
    };
    EIntfCastError(Account account);
};

// A device component could not give its filter while the graph is active: the device it stands
// for could not be opened (unplugged, taken), or no device was chosen or found. An EIntfCastError
// for IBaseFilter.
class EDeviceUnavailable : public EIntfCastError {
public:
    // `device`: the display name of the device that could not be opened; none when no device was
    // there to open.
    explicit EDeviceUnavailable(std::optional<std::string> device);
    const std::optional<std::string> &Device() const { return device_; }

private:
    std::optional<std::string> device_;
};

// How a run of the graph failed.
enum class TGraphFailureKind {
    StartFailed,     // the graph could not start running
    RecordingFailed, // the run failed while it ran; reported when it is stopped
    EndTimedOut,     // the end of the file was not written in time at Stop
};

// Why the writer refused its target before opening it.
enum class TTargetRefusal {
    None,
    InUse,      // another recording is writing it
    NotRegular, // a pipe, a device or anything else that is not a regular file
    Folder,     // the name is a folder's
};

// The facts of a failed run.
struct TGraphFailure {
    TGraphFailureKind kind = TGraphFailureKind::StartFailed;
    // The file of the writer that took part in the run (UTF-8); empty when none did.
    std::string file;
    // The framework reported the failure (its text below); a start can also fail without a word.
    bool reported = false;
    // The writer (or an element inside it) failed, rather than a device.
    bool fromWriter = false;
    // The framework's text of the failure, and the system's reason ("No such file or directory",
    // "File too large") when it gave one.
    std::string message;
    std::string systemReason;
    // The system's error number (errno) that systemReason words; 0 when not known.
    int systemError = 0;
    // The writer refused this target (its path as the writer has it).
    TTargetRefusal refusal = TTargetRefusal::None;
    std::string refusedTarget;
    // The devices that did not answer while the graph started (display names); the start was
    // given up on because of them.
    std::vector<std::string> silentDevices;
    uint32_t code = E_FAIL_CODE;
};

// A run of the graph failed: an EDirectShowException with the facts.
class EGraphFailure : public EDirectShowException {
public:
    explicit EGraphFailure(TGraphFailure facts);
    const TGraphFailure &Facts() const { return facts_; }

private:
    TGraphFailure facts_;
};

// An index outside a list: "List index out of bounds (<index>)".
class EListError : public std::runtime_error {
public:
    explicit EListError(int index);
};
