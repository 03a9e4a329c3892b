// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Internal to the media layer: what Stop decides, from the state of the run alone. No framework
// types: backlogs in nanoseconds, waits in microseconds, running times in nanoseconds with kNoTime
// where there is none.
//
// Stop ends each recorded stream at the moment it was pressed, handed to the writer by the stream's
// keeper, so that no device has to pass the end of the stream on; without keepers the pipeline is
// sent the end of the stream. Then Stop waits for the end to reach the file, as long as the writer's
// backlog takes to encode plus an allowance. Past that, what is still queued is dropped and the
// frames being encoded have a last short wait. Then the pipeline goes to NULL; should a device or
// the storage hold a thread, the pipeline is left to wind down on its own. With keepers, the whole
// Stop is bounded (kStopBoundUs) whatever the devices, the backlog or the storage do.

#include <cstdint>

namespace media {

inline constexpr std::uint64_t kStopNoTime = ~std::uint64_t(0);

// The allowances, in microseconds.
struct StopTimes {
    // Stop waits for what is queued plus this much; the second allowance is for the frames in
    // flight and the muxer's closing writes (header and index) once the backlog is dropped, which a
    // slow disk may need time for.
    static constexpr std::int64_t kEosSlackUs = 500'000;
    static constexpr std::int64_t kAfterDropUs = 500'000;
    // With keepers: the longest a stream may take to reach the moment of Stop (it ends where it is
    // then), and how long the writer then has for what it still holds.
    static constexpr std::int64_t kStreamsEndMaxUs = 800'000;
    static constexpr std::int64_t kWriterSlackUs = 300'000;
    // Going to NULL waits for every streaming thread: the first part without turning the event
    // loop, the whole of it before the pipeline is given up on.
    static constexpr std::int64_t kNullQuietUs = 100'000;
    static constexpr std::int64_t kNullTimeoutUs = 300'000;
};
// The longest a Stop with keepers takes.
inline constexpr std::int64_t kStopBoundUs = StopTimes::kStreamsEndMaxUs + StopTimes::kWriterSlackUs
                                             + StopTimes::kAfterDropUs + StopTimes::kNullTimeoutUs;

// What Stop knows as it begins.
struct StopSituation {
    bool ran = false;          // the pipeline ran, or got at least as far as PAUSED
    bool writerFailed = false; // the writer reported a failure of its own during the run
    bool streamsKept = false;  // a writer runs and its recorded streams have keepers
    // What still waits to be encoded, per stream: the queues in front of the writer and inside it.
    std::uint64_t videoBacklogNs = 0;
    std::uint64_t audioBacklogNs = 0;
};

enum class StreamsEnd {
    None,      // nothing is ended: the run never ran, or its writer failed and its file is finished
    ByKeepers, // each keeper ends its stream where Stop was pressed
    ByEos,     // the pipeline is sent the end of the stream
};

struct StopPlan {
    StreamsEnd end = StreamsEnd::None;
    // ByKeepers: how long the streams have to reach the moment of Stop.
    std::int64_t streamsEndUs = 0;
    // How long Stop waits for the end to reach the file. ByKeepers: the writer's own word that the
    // file is finished (the pipeline's end would wait for the preview too); ByEos: the pipeline's.
    std::int64_t waitUs = 0;
    bool waitsForFileFinished = false;
    // Once that wait is over without the end: the backlog is dropped and Stop waits this much more.
    std::int64_t afterDropUs = 0;
    // Whether the frames lost up to Stop are counted (not after a failed writer: its failure is
    // what is reported, not frames missing after it).
    bool countsLostFrames = false;
};

StopPlan PlanStop(const StopSituation &situation);

// What a keeper does with its stream once Stop has given it a moment to end at (endAtNs). A device
// that still delivers ends at its first buffer at or past that moment, or where it is by the
// deadline; a lost device's stream is filled up to that moment, and ends there, where it can no
// longer be filled, or where the filling got to by the deadline.
struct KeptStreamAtStop {
    std::uint64_t endAtNs = kStopNoTime; // kStopNoTime: Stop has not been pressed
    bool deviceLost = false;
    bool pastDeadline = false;
    bool canFill = true;
    std::uint64_t filledToNs = kStopNoTime; // lost: where the filling got to
};
bool KeptStreamEnds(const KeptStreamAtStop &stream);
// Whether a buffer of the device at running time `bufferNs` is past the end (it is dropped, and the
// end of the stream goes in its place).
bool BufferPastStop(std::uint64_t bufferNs, std::uint64_t endAtNs);

// How Stop went, and what it says of it.
struct StopOutcome {
    bool timedOut = false;   // the end did not reach the file, even after the backlog was dropped
    bool released = true;    // the pipeline went to NULL in time (not given up on)
    bool failed = false;     // a failure was reported during the run or the stop
    bool writesFile = false; // a writer took part in the run
};
enum class StopReport {
    None,
    StorageNotAnswering, // writes that never return: the file stays as far as it got; said once
    RecordingFailed,     // the failure reported, with the file
    EndTimedOut,         // the file's end could not be written in time
};
StopReport ReportOfStop(const StopOutcome &outcome);

} // namespace media
