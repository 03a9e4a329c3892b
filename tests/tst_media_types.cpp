// SPDX-License-Identifier: GPL-2.0-or-later
// Media type records: descriptions, the mapping from device caps, GUIDs, errors and bitmaps.

#include "records/Bitmap.h"
#include "records/MediaErrors.h"
#include "media/MediaInit.h"
#include "media/detail/MediaInternal.h"
#include "records/MediaTypes.h"

#include <QtTest>
#include <gst/gst.h>

#include <cstring>

namespace {

TAMMediaType videoInfoType(const TGUID &subtype, uint32_t compression, int w, int h, int bits)
{
    VIDEOINFOHEADER v;
    v.bmiHeader.biWidth = w;
    v.bmiHeader.biHeight = h;
    v.bmiHeader.biBitCount = uint16_t(bits);
    v.bmiHeader.biCompression = compression;
    TAMMediaType mt;
    mt.majortype = MEDIATYPE_Video;
    mt.subtype = subtype;
    mt.formattype = FORMAT_VideoInfo;
    mt.pbFormat.resize(sizeof v);
    std::memcpy(mt.pbFormat.data(), &v, sizeof v);
    return mt;
}

TAMMediaType waveType(uint16_t tag, int rate, int bits, int channels)
{
    WAVEFORMATEX wf;
    wf.wFormatTag = tag;
    wf.nSamplesPerSec = uint32_t(rate);
    wf.wBitsPerSample = uint16_t(bits);
    wf.nChannels = uint16_t(channels);
    TAMMediaType mt;
    mt.majortype = MEDIATYPE_Audio;
    mt.subtype = tag == WAVE_FORMAT_PCM ? MEDIASUBTYPE_PCM : MEDIASUBTYPE_IEEE_FLOAT;
    mt.formattype = FORMAT_WaveFormatEx;
    mt.pbFormat.resize(sizeof wf);
    std::memcpy(mt.pbFormat.data(), &wf, sizeof wf);
    return mt;
}

std::vector<TMediaType> fromCaps(const char *text)
{
    media::CapsRef caps = media::CapsRef::Take(gst_caps_from_string(text));
    return media::CapsToMediaTypes(caps.get());
}

const VIDEOINFOHEADER &vih(const TMediaType &mt)
{
    return *mt.AMMediaType.VideoInfo();
}

} // namespace

Q_DECLARE_METATYPE(TAMMediaType)

class TstMediaTypes : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { gst_init(nullptr, nullptr); }

    void description_data()
    {
        QTest::addColumn<TAMMediaType>("type");
        QTest::addColumn<QString>("line");
        const uint32_t yuy2 = MakeFourCC('Y', 'U', 'Y', '2');
        QTest::newRow("yuy2") << videoInfoType(TGUID::FromFourCC(yuy2), yuy2, 640, 480, 16)
                              << "Video / YUY2 / VideoInfo  YUY2 640x480 16bit";
        QTest::newRow("rgb24 by name") << videoInfoType(MEDIASUBTYPE_RGB24, BI_RGB, 320, 240, 24)
                                       << "Video / RGB24 / VideoInfo  RGB24 320x240 24bit";
        QTest::newRow("rgb565 bitfields") << videoInfoType(MEDIASUBTYPE_RGB565, BI_BITFIELDS, 160, 120, 16)
                                          << "Video / RGB565 / VideoInfo  RGB565 160x120 16bit";
        const uint32_t mjpg = MakeFourCC('M', 'J', 'P', 'G');
        QTest::newRow("mjpg") << videoInfoType(TGUID::FromFourCC(mjpg), mjpg, 1280, 720, 24)
                              << "Video / MJPG / VideoInfo  MJPG 1280x720 24bit";
        TAMMediaType noBlock = videoInfoType(MEDIASUBTYPE_RGB24, BI_RGB, 1, 1, 24);
        noBlock.pbFormat.clear();
        QTest::newRow("video info without block") << noBlock << "Video / RGB24 / VideoInfo";
        TAMMediaType shortBlock = videoInfoType(MEDIASUBTYPE_RGB24, BI_RGB, 1, 1, 24);
        shortBlock.pbFormat.resize(40);
        QTest::newRow("truncated block gives no details") << shortBlock << "Video / RGB24 / VideoInfo";
        QTest::newRow("pcm") << waveType(WAVE_FORMAT_PCM, 44100, 16, 2)
                             << "Audio / PCM / WaveFormatEx  PCM 44100Hz 16bit 2ch";
        QTest::newRow("float") << waveType(WAVE_FORMAT_IEEE_FLOAT, 48000, 32, 1)
                               << "Audio / IEEE_FLOAT / WaveFormatEx  IEEE_FLOAT 48000Hz 32bit 1ch";
        TAMMediaType unknown;
        unknown.majortype = TGUID::FromString("{11111111-2222-3333-4444-555555555555}");
        unknown.subtype = TGUID::FromString("{00000000-2222-3333-4444-555555555555}");
        unknown.formattype = TGUID::FromString("{99999999-2222-3333-4444-555555555555}");
        QTest::newRow("unknown guids") << unknown << "Unknown / Unknown / Unknown";
        TAMMediaType nonPrintable = videoInfoType(TGUID::FromFourCC(0x00000102), 0, 1, 1, 8);
        nonPrintable.formattype = FORMAT_None;
        QTest::newRow("fourcc guid with binary code") << nonPrintable << "Video / Unknown / None";
    }
    void description()
    {
        QFETCH(TAMMediaType, type);
        QFETCH(QString, line);
        QCOMPARE(MediaTypeDescription(type), line);
    }

    void videoInfo2Description()
    {
        std::vector<TMediaType> v = fromCaps("video/x-h264,stream-format=byte-stream,width=1280,height=720,framerate=30/1");
        QCOMPARE(int(v.size()), 1);
        QCOMPARE(MediaTypeDescription(v[0].AMMediaType), QStringLiteral("Video / H264 / VideoInfo2  H264 1280x720 24bit"));
        QVERIFY(!v[0].AMMediaType.VideoInfo());
    }

    void guidText()
    {
        QCOMPARE(FORMAT_VideoInfo.ToString(), QStringLiteral("{05589F80-C356-11CE-BF01-00AA0055595A}"));
        QCOMPARE(TGUID::FromString("05589f80-c356-11ce-bf01-00aa0055595a"), FORMAT_VideoInfo);
        QCOMPARE(TGUID::FromString(WMProfile_V80_255VideoPDA.ToString()), WMProfile_V80_255VideoPDA);
        QVERIFY(TGUID::FromString("{05589F80-C356-11CE-BF01-00AA0055595A").IsNull());
        QVERIFY(TGUID::FromString("05589F80-C356-11CE-BF01-00AA0055595").IsNull());
        QVERIFY(TGUID::FromString("not a guid").IsNull());
        QCOMPARE(TGUID::FromFourCC(MakeFourCC('Y', 'U', 'Y', '2')).ToString(),
                 QStringLiteral("{32595559-0000-0010-8000-00AA00389B71}"));
    }

    void errorTexts()
    {
        // The code stays out of the sentence: on a line of its own after a blank line.
        QCOMPARE(QString::fromUtf8(EDirectShowException("開始できません。", 0x80004005).what()),
                 QStringLiteral("開始できません。\n\nエラーコード: $80004005"));
        QCOMPARE(QString::fromUtf8(EDirectShowException("x", 0x8007000E).what()), QStringLiteral("x\n\nエラーコード: $8007000E"));
        QCOMPARE(QString(EIntfCastError("ICaptureGraphBuilder2").what()),
                 QStringLiteral("Interface not supported (ICaptureGraphBuilder2)"));
        QCOMPARE(QString(EListError(0).what()), QStringLiteral("List index out of bounds (0)"));
        // With a reason the user reads that alone; the interface is named below it.
        QCOMPARE(QString::fromUtf8(EIntfCastError("IBaseFilter", "デバイスが見つかりません。").what()),
                 QStringLiteral("デバイスが見つかりません。\n\n(IBaseFilter)"));
    }

    // A webcam-like set: raw and MJPEG sizes, each at its highest rate, in the order offered.
    void capsToRecords()
    {
        std::vector<TMediaType> v = fromCaps(
            "video/x-raw,format=YUY2,width=640,height=480,framerate={ 15/1, 30/1, 5/1 };"
            "video/x-raw,format={ I420, NV12 },width=320,height=240,framerate=[ 1/1, 25/1 ];"
            "image/jpeg,width=1280,height=720,framerate=30/1;"
            "video/x-raw,format=YUY2,width=640,height=480,framerate=60/1;"
            "video/x-raw,format=BGR,width=2,height=2,framerate=10/1;"
            "video/x-raw,format=v210,width=640,height=480,framerate=30/1");
        // v210 (10-bit 4:2:2, which capture cards offer) is listed by its FourCC like every raw format.
        QCOMPARE(int(v.size()), 6);
        QCOMPARE(v[5].SubType(), TGUID::FromFourCC(MakeFourCC('v', '2', '1', '0')));
        const TGUID yuy2 = TGUID::FromFourCC(MakeFourCC('Y', 'U', 'Y', '2'));
        QCOMPARE(v[0].SubType(), yuy2);
        QCOMPARE(v[1].SubType(), TGUID::FromFourCC(MakeFourCC('I', '4', '2', '0')));
        QCOMPARE(v[2].SubType(), TGUID::FromFourCC(MakeFourCC('N', 'V', '1', '2')));
        QCOMPARE(v[3].SubType(), TGUID::FromFourCC(MakeFourCC('M', 'J', 'P', 'G')));
        QCOMPARE(v[4].SubType(), MEDIASUBTYPE_RGB24);
        for (const TMediaType &mt : v) {
            QCOMPARE(mt.MajorType(), MEDIATYPE_Video);
            QCOMPARE(mt.FormatType(), FORMAT_VideoInfo);
            QCOMPARE(mt.AMMediaType.cbFormat(), 88u);
            QVERIFY(mt.Caps);
            const VIDEOINFOHEADER &h = vih(mt);
            QCOMPARE(h.rcSource.right, h.bmiHeader.biWidth);
            QCOMPARE(h.rcTarget.bottom, h.bmiHeader.biHeight);
        }
        // The later 60 fps structure raises the first entry's rate, not its position.
        QCOMPARE(vih(v[0]).AvgTimePerFrame, int64_t(166666));
        QCOMPARE(vih(v[0]).bmiHeader.biSizeImage, 640u * 480 * 2);
        QCOMPARE(vih(v[0]).dwBitRate, 640u * 480 * 2 * 8 * 60);
        QCOMPARE(vih(v[0]).bmiHeader.biCompression, MakeFourCC('Y', 'U', 'Y', '2'));
        QCOMPARE(vih(v[1]).AvgTimePerFrame, int64_t(400000));
        QCOMPARE(vih(v[1]).bmiHeader.biBitCount, uint16_t(12));
        QCOMPARE(vih(v[3]).dwBitRate, 0u);
        QVERIFY(!v[3].AMMediaType.bFixedSizeSamples);
        // Rows of 24-bit RGB are padded to 4 bytes: 2 pixels take 8 bytes a row.
        QCOMPARE(vih(v[4]).bmiHeader.biSizeImage, 16u);
        QCOMPARE(vih(v[4]).bmiHeader.biCompression, BI_RGB);
        QCOMPARE(v[0].CapsString(), QStringLiteral("video/x-raw, width=(int)640, height=(int)480, format=(string)YUY2, framerate=(fraction)60/1"));
    }

    // A range of rates is a bound, not a rate: the profile's 30 fps where the range allows it,
    // else the end nearest to it; the caps asked of the device say that rate.
    void rateFromARange_data()
    {
        QTest::addColumn<QString>("framerate");
        QTest::addColumn<qint64>("avgTimePerFrame");
        QTest::addColumn<QString>("asked");
        QTest::newRow("unbounded, as PipeWire's cameras") << "[ 0/1, 2147483647/1 ]" << qint64(333333) << "30/1";
        QTest::newRow("continuous intervals up to 90 fps") << "[ 1/1, 90/1 ]" << qint64(333333) << "30/1";
        QTest::newRow("all below 30") << "[ 5/1, 15/1 ]" << qint64(666666) << "15/1";
        QTest::newRow("all above 30") << "[ 60/1, 120/1 ]" << qint64(166666) << "60/1";
        QTest::newRow("NTSC top") << "[ 1/1, 30000/1001 ]" << qint64(333666) << "30000/1001";
        QTest::newRow("a range and a higher fixed rate") << "{ [ 1/1, 30/1 ], 60/1 }" << qint64(166666) << "60/1";
    }
    void rateFromARange()
    {
        QFETCH(QString, framerate);
        QFETCH(qint64, avgTimePerFrame);
        QFETCH(QString, asked);
        const QString device = QStringLiteral("video/x-raw,format=YUY2,width=640,height=480,framerate=%1").arg(framerate);
        std::vector<TMediaType> v = fromCaps(device.toUtf8().constData());
        QCOMPARE(int(v.size()), 1);
        QCOMPARE(qint64(vih(v[0]).AvgTimePerFrame), avgTimePerFrame);
        QVERIFY2(v[0].CapsString().endsWith(QStringLiteral("framerate=(fraction)%1").arg(asked)), qPrintable(v[0].CapsString()));
        media::CapsRef offered = media::CapsRef::Take(gst_caps_from_string(device.toUtf8().constData()));
        QVERIFY(gst_caps_is_subset(v[0].Caps->caps.get(), offered.get()));
    }

    // Formats that read as one wave format (another byte order or sign, fewer valid bits in the
    // same container) give one record, at the first one's place; the one kept is the format the
    // wave format describes exactly, else the one with the most valid bits.
    void oneRecordPerWaveFormat_data()
    {
        QTest::addColumn<QString>("formats");
        QTest::addColumn<QStringList>("kept"); // the caps format of each record, in order
        QTest::newRow("big-endian first") << "{ S16BE, S16LE }" << QStringList{"S16LE"};
        QTest::newRow("24 valid bits of 32 first") << "{ S24_32LE, S32LE }" << QStringList{"S32LE"};
        QTest::newRow("20 valid bits of 24") << "{ S20LE, S24LE }" << QStringList{"S24LE"};
        QTest::newRow("signed 8 bits") << "{ S8, U8 }" << QStringList{"U8"};
        QTest::newRow("big-endian only") << "S16BE" << QStringList{"S16BE"};
        QTest::newRow("float of both orders beside integer")
            << "{ F32BE, S16LE, F32LE, S16BE }" << QStringList{"F32LE", "S16LE"};
    }
    void oneRecordPerWaveFormat()
    {
        QFETCH(QString, formats);
        QFETCH(QStringList, kept);
        const QString caps = QStringLiteral("audio/x-raw,format=%1,layout=interleaved,rate=48000,channels=2").arg(formats);
        std::vector<TMediaType> v = fromCaps(caps.toUtf8().constData());
        QStringList got;
        for (const TMediaType &mt : v) {
            const GstStructure *st = gst_caps_get_structure(mt.Caps->caps.get(), 0);
            got << QString::fromUtf8(gst_structure_get_string(st, "format"));
        }
        QCOMPARE(got, kept);
    }

    void sizeRangesOfferCommonSizes()
    {
        std::vector<TMediaType> v = fromCaps("video/x-raw,format=YUY2,width=[ 300, 700 ],height=[ 200, 500 ],framerate=30/1");
        QStringList sizes;
        for (const TMediaType &mt : v)
            sizes << QStringLiteral("%1x%2").arg(vih(mt).bmiHeader.biWidth).arg(vih(mt).bmiHeader.biHeight);
        QCOMPARE(sizes, (QStringList{"320x240", "352x288", "640x360", "640x480"}));
    }

    void audioRecords()
    {
        std::vector<TMediaType> v = fromCaps(
            "audio/x-raw,format=S16LE,layout=interleaved,rate=44100,channels=2;"
            "audio/x-raw,format={ F32LE, U8 },layout=interleaved,rate=[ 8000, 16000 ],channels=1;"
            "audio/x-raw,format=S16LE,layout=non-interleaved,rate=8000,channels=1");
        QCOMPARE(int(v.size()), 7);
        const auto *wf = v[0].AMMediaType.WaveFormat();
        QVERIFY(wf);
        QCOMPARE(v[0].AMMediaType.cbFormat(), 18u);
        QCOMPARE(v[0].SubType(), MEDIASUBTYPE_PCM);
        QCOMPARE(wf->nSamplesPerSec, 44100u);
        QCOMPARE(wf->nChannels, uint16_t(2));
        QCOMPARE(wf->nBlockAlign, uint16_t(4));
        QCOMPARE(wf->nAvgBytesPerSec, 176400u);
        QStringList rest;
        for (size_t i = 1; i < v.size(); ++i)
            rest << MediaTypeDescription(v[i].AMMediaType);
        QCOMPARE(rest, (QStringList{"Audio / IEEE_FLOAT / WaveFormatEx  IEEE_FLOAT 16000Hz 32bit 1ch",
                                    "Audio / IEEE_FLOAT / WaveFormatEx  IEEE_FLOAT 11025Hz 32bit 1ch",
                                    "Audio / IEEE_FLOAT / WaveFormatEx  IEEE_FLOAT 8000Hz 32bit 1ch",
                                    "Audio / PCM / WaveFormatEx  PCM 16000Hz 8bit 1ch",
                                    "Audio / PCM / WaveFormatEx  PCM 11025Hz 8bit 1ch",
                                    "Audio / PCM / WaveFormatEx  PCM 8000Hz 8bit 1ch"}));
    }

    // Raw formats beyond the platform's own bitmap kinds: the subtype from the format's FourCC, the
    // bit count from its layout, the caps kept as the device offered them; audio wider than 16
    // bits or of more than two channels in the extensible form, float as IEEE_FLOAT.
    void everyRawFormat_data()
    {
        QTest::addColumn<QString>("caps");
        QTest::addColumn<QString>("description");
        QTest::addColumn<int>("formatBytes");
        const QString v = QStringLiteral("video/x-raw,format=%1,width=640,height=480,framerate=30/1");
        const QString a = QStringLiteral("audio/x-raw,format=%1,layout=interleaved,rate=48000,channels=%2");
        QTest::newRow("RGBA") << v.arg("RGBA") << "Video / RGBA / VideoInfo  RGBA 640x480 32bit" << 88;
        QTest::newRow("RGBx") << v.arg("RGBx") << "Video / RGBx / VideoInfo  RGBx 640x480 32bit" << 88;
        QTest::newRow("xRGB") << v.arg("xRGB") << "Video / xRGB / VideoInfo  xRGB 640x480 32bit" << 88;
        QTest::newRow("RGB") << v.arg("RGB") << "Video / RGB / VideoInfo  RGB 640x480 24bit" << 88;
        QTest::newRow("BGRx stays RGB32") << v.arg("BGRx") << "Video / RGB32 / VideoInfo  RGB32 640x480 32bit" << 88;
        QTest::newRow("NV12") << v.arg("NV12") << "Video / NV12 / VideoInfo  NV12 640x480 12bit" << 88;
        QTest::newRow("NV21") << v.arg("NV21") << "Video / NV21 / VideoInfo  NV21 640x480 12bit" << 88;
        QTest::newRow("YVYU") << v.arg("YVYU") << "Video / YVYU / VideoInfo  YVYU 640x480 16bit" << 88;
        QTest::newRow("GRAY8") << v.arg("GRAY8") << "Video / Y800 / VideoInfo  Y800 640x480 8bit" << 88;
        QTest::newRow("GRAY16_LE") << v.arg("GRAY16_LE") << "Video / Y16 / VideoInfo  Y16 640x480 16bit" << 88;
        QTest::newRow("P010") << v.arg("P010_10LE") << "Video / P010 / VideoInfo  P010 640x480 24bit" << 88;
        QTest::newRow("without FourCC") << v.arg("I420_10LE") << "Video / Unknown / VideoInfo  Unknown 640x480 24bit" << 88;
        QTest::newRow("AYUV") << v.arg("AYUV") << "Video / AYUV / VideoInfo  AYUV 640x480 32bit" << 88;
        QTest::newRow("F32LE stereo") << a.arg("F32LE").arg(2) << "Audio / IEEE_FLOAT / WaveFormatEx  IEEE_FLOAT 48000Hz 32bit 2ch" << 18;
        QTest::newRow("F32LE 6ch") << a.arg("F32LE").arg(6) << "Audio / IEEE_FLOAT / WaveFormatEx  EXTENSIBLE 48000Hz 32bit 6ch" << 40;
        QTest::newRow("S24LE") << a.arg("S24LE").arg(2) << "Audio / PCM / WaveFormatEx  EXTENSIBLE 48000Hz 24bit 2ch" << 40;
        QTest::newRow("S32LE") << a.arg("S32LE").arg(1) << "Audio / PCM / WaveFormatEx  EXTENSIBLE 48000Hz 32bit 1ch" << 40;
        QTest::newRow("S24_32LE") << a.arg("S24_32LE").arg(2) << "Audio / PCM / WaveFormatEx  EXTENSIBLE 48000Hz 32bit 2ch" << 40;
        QTest::newRow("S16LE 4ch") << a.arg("S16LE").arg(4) << "Audio / PCM / WaveFormatEx  EXTENSIBLE 48000Hz 16bit 4ch" << 40;
        QTest::newRow("S16BE as 16-bit PCM") << a.arg("S16BE").arg(2) << "Audio / PCM / WaveFormatEx  PCM 48000Hz 16bit 2ch" << 18;
    }

    void everyRawFormat()
    {
        QFETCH(QString, caps);
        QFETCH(QString, description);
        QFETCH(int, formatBytes);
        std::vector<TMediaType> v = fromCaps(caps.toUtf8().constData());
        QCOMPARE(int(v.size()), 1);
        QCOMPARE(MediaTypeDescription(v[0].AMMediaType), description);
        QCOMPARE(int(v[0].AMMediaType.cbFormat()), formatBytes);
        // The device is asked for exactly what it offered.
        media::CapsRef offered = media::CapsRef::Take(gst_caps_from_string(caps.toUtf8().constData()));
        media::CapsRef asked = media::MediaTypeToCaps(v[0]);
        QVERIFY2(asked && gst_caps_is_subset(asked.get(), offered.get()), qPrintable(v[0].CapsString()));
        if (const WAVEFORMATEX *wf = v[0].AMMediaType.WaveFormat()) {
            QCOMPARE(uint32_t(wf->nBlockAlign), uint32_t(wf->nChannels * wf->wBitsPerSample / 8));
            if (wf->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
                WAVEFORMATEXTENSIBLE ext;
                std::memcpy(&ext, v[0].AMMediaType.pbFormat.data(), sizeof ext);
                QCOMPARE(ext.Format.cbSize, uint16_t(22));
                QCOMPARE(ext.SubFormat, v[0].SubType());
                QCOMPARE(ext.wValidBitsPerSample, uint16_t(caps.contains("S24_32LE") ? 24 : wf->wBitsPerSample));
                // A record without caps, as built by hand, stands for the same samples.
                TMediaType bare;
                bare.AMMediaType = v[0].AMMediaType;
                media::CapsRef back = media::MediaTypeToCaps(bare);
                QVERIFY(back && gst_caps_is_equal(back.get(), asked.get()));
            }
        }
    }

    // A record without caps (built by hand) still stands for the caps of its fields.
    void recordToCaps()
    {
        const uint32_t yuy2 = MakeFourCC('Y', 'U', 'Y', '2');
        TMediaType mt;
        mt.AMMediaType = videoInfoType(TGUID::FromFourCC(yuy2), yuy2, 320, 240, 16);
        const_cast<VIDEOINFOHEADER *>(mt.AMMediaType.VideoInfo())->AvgTimePerFrame = 333333;
        media::CapsRef caps = media::MediaTypeToCaps(mt);
        QVERIFY(caps);
        media::CapsRef want = media::CapsRef::Take(
            gst_caps_from_string("video/x-raw,format=YUY2,width=320,height=240,framerate=30/1"));
        QVERIFY(gst_caps_is_equal(caps.get(), want.get()));
        // NTSC rates come back as such; others as the exact fraction.
        const_cast<VIDEOINFOHEADER *>(mt.AMMediaType.VideoInfo())->AvgTimePerFrame = 333667;
        caps = media::MediaTypeToCaps(mt);
        QVERIFY(gst_caps_is_equal(caps.get(), media::CapsRef::Take(gst_caps_from_string(
            "video/x-raw,format=YUY2,width=320,height=240,framerate=30000/1001")).get()));
        const_cast<VIDEOINFOHEADER *>(mt.AMMediaType.VideoInfo())->AvgTimePerFrame = 3000000;
        caps = media::MediaTypeToCaps(mt);
        QVERIFY(gst_caps_is_equal(caps.get(), media::CapsRef::Take(gst_caps_from_string(
            "video/x-raw,format=YUY2,width=320,height=240,framerate=10/3")).get()));

        TMediaType pcm;
        pcm.AMMediaType = waveType(WAVE_FORMAT_PCM, 22050, 16, 1);
        caps = media::MediaTypeToCaps(pcm);
        want = media::CapsRef::Take(gst_caps_from_string("audio/x-raw,format=S16LE,layout=interleaved,rate=22050,channels=1"));
        QVERIFY(caps && gst_caps_is_equal(caps.get(), want.get()));

        TMediaType nothing;
        QVERIFY(!media::MediaTypeToCaps(nothing));
    }

    void listIndexErrors()
    {
        TEnumMediaType list;
        for (const TMediaType &mt : fromCaps("audio/x-raw,format=S16LE,layout=interleaved,rate={ 8000, 16000, 44100 },channels=1"))
            list.Add(mt);
        QCOMPARE(list.Count(), 3);
        list.Delete(1);
        QCOMPARE(list.Count(), 2);
        QCOMPARE(list.MediaDescription(1), QStringLiteral("Audio / PCM / WaveFormatEx  PCM 44100Hz 16bit 1ch"));
        QVERIFY_THROWS_EXCEPTION(EListError, list.Delete(2));
        QVERIFY_THROWS_EXCEPTION(EListError, list.Items(-1));
        QVERIFY_THROWS_EXCEPTION(EListError, list.MediaDescription(5));
    }

    void bitmapRows_data()
    {
        QTest::addColumn<int>("height");
        QTest::newRow("bottom-up") << 2;
        QTest::newRow("top-down") << -2;
    }
    void bitmapRows()
    {
        QFETCH(int, height);
        BITMAPINFOHEADER h;
        h.biWidth = 1;
        h.biHeight = height;
        h.biBitCount = 24;
        // Two rows of one pixel, each padded to 4 bytes: first row blue, second row red (B,G,R).
        const uint8_t bits[] = {255, 0, 0, 0, 0, 0, 255, 0, 99, 99};
        TBitmap bmp;
        int changes = 0;
        bmp.OnChange = [&] { ++changes; };
        bmp.Assign(h, bits, sizeof bits);
        QCOMPARE(changes, 1);
        QCOMPARE(bmp.Bits().size(), size_t(8)); // at most what the image holds
        QCOMPARE(bmp.Height(), 2);
        const QImage img = bmp.ToImage();
        QCOMPARE(img.size(), QSize(1, 2));
        const QRgb top = height > 0 ? qRgb(255, 0, 0) : qRgb(0, 0, 255);
        QCOMPARE(img.pixel(0, 0), top);

        bmp.Assign(h, bits, 3); // short data: the rest stays zero
        QCOMPARE(bmp.Bits()[3], uint8_t(0));
        QCOMPARE(bmp.Bits()[6], uint8_t(0));
    }

    // Runs last: it takes a factory out of this process's registry.
    void missingElementsNamesThePackage()
    {
        if (!media::MissingElements().isEmpty())
            QSKIP(qPrintable(media::MissingElements().first().element + " is not installed here"));
        GstRegistry *reg = gst_registry_get();
        GstPluginFeature *identity = gst_registry_lookup_feature(reg, "identity");
        QVERIFY(identity);
        gst_registry_remove_feature(reg, identity);
        gst_object_unref(identity);
        const QList<media::MissingElement> missing = media::MissingElements();
        QCOMPARE(missing.size(), 1);
        QCOMPARE(missing[0].element, QStringLiteral("identity"));
        QCOMPARE(missing[0].package, QStringLiteral("libgstreamer1.0-0"));
    }
};

QTEST_GUILESS_MAIN(TstMediaTypes)
#include "tst_media_types.moc"
