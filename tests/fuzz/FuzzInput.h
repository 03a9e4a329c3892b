// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// How the fuzz targets read their input bytes, and how the seed tool writes them, so that both
// agree. The first byte chooses the text's encoding:
//   bit 0 clear: the rest is UTF-8 (what mutations of tag and attribute names work best on);
//   bit 0 set:   the rest is raw UTF-16 little-endian code units, so unpaired surrogates, NULs and
//                any other code unit reach the parser unchanged (an odd last byte is dropped).
// The rewrite target puts a frame and two slider positions between that byte and the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzzinput {

enum Encoding : uint8_t { Utf8 = 0, Utf16 = 1 };

std::u16string DecodeText(uint8_t flags, const uint8_t *data, size_t size);
std::vector<uint8_t> EncodeText(Encoding encoding, const std::u16string &text);

// The rewrite target's header after the flags byte: Pv, Pa, then w and h as little-endian int32.
struct RewriteArgs {
    int videoPosition = 1; // 1..40
    int audioPosition = 1; // 1..40
    int32_t width = 0;
    int32_t height = 0;
};
constexpr size_t kRewriteHeaderSize = 1 + 1 + 1 + 4 + 4;

// Reads the header; false when the input is shorter than it.
bool DecodeRewrite(const uint8_t *data, size_t size, uint8_t &flags, RewriteArgs &args,
                   std::u16string &text);
std::vector<uint8_t> EncodeRewrite(Encoding encoding, const RewriteArgs &args,
                                   const std::u16string &text);

} // namespace fuzzinput
