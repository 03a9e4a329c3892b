// SPDX-License-Identifier: GPL-2.0-or-later
// Writes the seed corpora of the two fuzz targets into <dir>/data and <dir>/rewrite, made from the
// system profiles exactly as the profile manager saves them (two-call SaveProfile, NUL included),
// trimmed and rewritten for a few frames, in both input encodings.

#include "FuzzInput.h"
#include "logic/Bitrate.h"
#include "logic/ProfileRewrite.h"
#include "records/Guids.h"
#include "records/ProfileManager.h"
#include "records/XMLDocument.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

bool WriteSeed(const std::filesystem::path &dir, const std::string &name, const std::vector<uint8_t> &bytes)
{
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    return bool(out);
}

std::u16string Saved(IWMProfileManager &manager, const TGUID &id)
{
    const auto profile = manager.LoadProfileByID(id);
    if (!profile)
        return {};
    uint32_t length = 0;
    manager.SaveProfile(*profile, nullptr, &length);
    std::u16string text(length, u'\0');
    manager.SaveProfile(*profile, text.data(), &length);
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus-dir>\n", argv[0]);
        return 2;
    }
    const std::filesystem::path root(argv[1]);
    const auto dataDir = root / "data";
    const auto rewriteDir = root / "rewrite";
    std::filesystem::create_directories(dataDir);
    std::filesystem::create_directories(rewriteDir);

    using fuzzinput::Utf16;
    using fuzzinput::Utf8;
    const auto manager = WMCreateProfileManager();
    const struct {
        const char *name;
        TGUID id;
    } profiles[] = {{"v80_56video", WMProfile_V80_56Video}, {"v80_255videopda", WMProfile_V80_255VideoPDA}};
    const struct {
        const char *name;
        fuzzinput::RewriteArgs args;
    } frames[] = {{"640x480", {8, 8, 640, 480}},
                  {"176x144", {6, 6, 176, 144}},
                  {"1920x1080", {40, 40, 1920, 1080}},
                  {"topdown", {1, 1, 176, -144}},
                  {"zero", {1, 40, 0, 0}}};

    int written = 0;
    bool ok = true;
    for (const auto &p : profiles) {
        const std::u16string saved = Saved(*manager, p.id);
        if (saved.empty()) {
            std::fprintf(stderr, "no system profile %s\n", p.name);
            return 1;
        }
        const QString loaded = TrimProfileText(saved);
        const std::string base = p.name;

        ok &= WriteSeed(dataDir, base + "-saved-utf16", fuzzinput::EncodeText(Utf16, saved));
        ok &= WriteSeed(dataDir, base + "-loaded-utf8", fuzzinput::EncodeText(Utf8, loaded.toStdU16String()));
        written += 2;
        for (const auto &f : frames) {
            TXMLDocument doc;
            const QString rewritten = RewriteProfileText(
                doc, loaded, ProfileDecimal(f.args.width), ProfileDecimal(f.args.height),
                ProfileDecimal(VideoBitrate32(f.args.videoPosition, f.args.width, f.args.height)),
                ProfileDecimal(AudioBitrate(f.args.audioPosition)));
            const std::string name = base + "-" + f.name;
            ok &= WriteSeed(dataDir, name + "-rewritten-utf8", fuzzinput::EncodeText(Utf8, rewritten.toStdU16String()));
            ok &= WriteSeed(rewriteDir, name + "-utf16", fuzzinput::EncodeRewrite(Utf16, f.args, saved));
            ok &= WriteSeed(rewriteDir, name + "-utf8", fuzzinput::EncodeRewrite(Utf8, f.args, loaded.toStdU16String()));
            written += 3;
        }
        TXMLDocument doc;
        const QString rewritten = RewriteProfileText(doc, loaded, "640", "480", "343466", "18360");
        ok &= WriteSeed(dataDir, base + "-640x480-rewritten-utf16", fuzzinput::EncodeText(Utf16, rewritten.toStdU16String()));
        ++written;
    }
    if (!ok) {
        std::fprintf(stderr, "could not write the seeds into %s\n", argv[1]);
        return 1;
    }
    std::printf("%d seeds in %s\n", written, argv[1]);
    return 0;
}
