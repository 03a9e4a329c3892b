// SPDX-License-Identifier: GPL-2.0-or-later
#include "FuzzInput.h"

#include <QString>

namespace fuzzinput {

std::u16string DecodeText(uint8_t flags, const uint8_t *data, size_t size)
{
    if (flags & Utf16) {
        std::u16string text(size / 2, u'\0');
        for (size_t i = 0; i < text.size(); ++i)
            text[i] = char16_t(data[2 * i] | (data[2 * i + 1] << 8));
        return text;
    }
    // Invalid UTF-8 becomes U+FFFD, as it would from any caller that decodes a file.
    const QString s = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    return s.toStdU16String();
}

std::vector<uint8_t> EncodeText(Encoding encoding, const std::u16string &text)
{
    std::vector<uint8_t> out{uint8_t(encoding)};
    if (encoding == Utf16) {
        for (char16_t c : text) {
            out.push_back(uint8_t(c & 0xff));
            out.push_back(uint8_t(c >> 8));
        }
    } else {
        const QByteArray utf8 = QString::fromStdU16String(text).toUtf8();
        out.insert(out.end(), utf8.begin(), utf8.end());
    }
    return out;
}

namespace {

int32_t ReadInt32(const uint8_t *p)
{
    return int32_t(uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16)
                   | (uint32_t(p[3]) << 24));
}

void WriteInt32(std::vector<uint8_t> &out, int32_t v)
{
    const uint32_t u = uint32_t(v);
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(uint8_t(u >> shift));
}

} // namespace

bool DecodeRewrite(const uint8_t *data, size_t size, uint8_t &flags, RewriteArgs &args,
                   std::u16string &text)
{
    if (size < kRewriteHeaderSize)
        return false;
    flags = data[0];
    args.videoPosition = 1 + data[1] % 40;
    args.audioPosition = 1 + data[2] % 40;
    args.width = ReadInt32(data + 3);
    args.height = ReadInt32(data + 7);
    text = DecodeText(flags, data + kRewriteHeaderSize, size - kRewriteHeaderSize);
    return true;
}

std::vector<uint8_t> EncodeRewrite(Encoding encoding, const RewriteArgs &args,
                                   const std::u16string &text)
{
    std::vector<uint8_t> out{uint8_t(encoding), uint8_t(args.videoPosition - 1),
                             uint8_t(args.audioPosition - 1)};
    WriteInt32(out, args.width);
    WriteInt32(out, args.height);
    const std::vector<uint8_t> body = EncodeText(encoding, text);
    out.insert(out.end(), body.begin() + 1, body.end());
    return out;
}

} // namespace fuzzinput
