// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The writer's encoding cost against the ffmpeg command line: the same raw frames, the same codecs
// and bitrates, each encoder in a process of its own, whole process against whole process.

#include "Measure.h"

#include <vector>

namespace bench {

// What the two encoders are given: the raw frames of a moving test picture, or (with `jpegDir`) the
// JPEG frames the live camera serves from there, decoded, in the same loop; the bitrates of the
// video slider at `quality`.
struct EncodeInput {
    QString jpegDir;
    int quality = -1; // -1: where the slider starts
};

// Prints one ENC line per pair; `self` is this program, run as "encode-one" for the writer's side.
void CompareEncoding(const std::vector<Size> &sizes, int frames, int pairs, const QString &outdir, const QString &self,
                     const EncodeInput &input = {});

// The writer's side, in the calling process: encodes `frames` raw I420 frames from `raw` into `out`
// at the slider's `quality` (-1: where it starts). Throws unless every frame reaches the file.
void EncodeWithWriter(const Size &s, const QString &raw, int frames, const QString &out, int quality = -1);

} // namespace bench
