// SPDX-License-Identifier: GPL-2.0-or-later
// The media-type catalog of the main window, against the virtual devices and the real graph.

#include "TestApp.h"

#include "windows/U_SelectAudioDevice.h"
#include "windows/U_SelectComp.h"
#include "windows/U_SelectVideoDevice.h"
#include "windows/Unit1.h"
#include "records/MediaErrors.h"
#include "media/virtual/VirtualDevices.h"

#include <QTest>

using namespace testapp;

namespace {
const std::string YUY2_640 = "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1";
const std::string YUY2_320 = "video/x-raw,format=YUY2,width=320,height=240,framerate=30/1";
const std::string YUY2_160 = "video/x-raw,format=YUY2,width=160,height=120,framerate=30/1";
const std::string H264_720 = "video/x-h264,stream-format=byte-stream,alignment=au,width=1280,height=720,framerate=30/1";
const std::string H264_1080 = "video/x-h264,stream-format=byte-stream,alignment=au,width=1920,height=1080,framerate=30/1";

virtualdev::DeviceSpec Camera(const std::string &name, std::vector<std::string> caps)
{
    virtualdev::DeviceSpec s;
    s.name = name;
    s.caps = std::move(caps);
    return s;
}

QSize FrameSize(const TMediaType &mt)
{
    const VIDEOINFOHEADER *vih = mt.AMMediaType.VideoInfo();
    return vih ? QSize(vih->bmiHeader.biWidth, vih->bmiHeader.biHeight) : QSize();
}

// The media types the stored moniker's device offers now, as the next activation sees them.
QList<QSize> SizesOfStoredDevice(TFilter *filter)
{
    F_Main->FilterGraph1->SetActive(true);
    QList<QSize> sizes;
    {
        TPinList pins(filter->AsBaseFilter());
        TEnumMediaType types;
        types.Assign(pins.First());
        for (int i = 0; i < types.Count(); ++i)
            if (types.Items(i).FormatType() == FORMAT_VideoInfo)
                sizes << FrameSize(types.Items(i));
    }
    F_Main->FilterGraph1->SetActive(false);
    return sizes;
}
} // namespace

class TestCatalog : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { InitMedia(); }
    void init()
    {
        virtualdev::ResetDefaults();
        CreateWindows();
    }
    void cleanup()
    {
        DestroyWindows();
        virtualdev::ResetDefaults();
    }

    // video-info A, video-info-2 B, video-info-2 C, video-info D: A and D remain, in that order.
    void videoKeepsOnlyVideoInfoInOrder()
    {
        virtualdev::SetCameras({Camera("Cam ABCD", {YUY2_640, H264_720, H264_1080, YUY2_320})});
        F_Main->GetVideoDevides(F_Main->VideoDevices);
        QCOMPARE(F_Main->VideoDevices->CountFilters(), 1);

        TStringList lines;
        lines.lines << "stale line";
        F_Main->GetVideoMediaTypes(0, lines);
        QCOMPARE(F_Main->VideoMediaTypes->Count(), 2);
        QCOMPARE(FrameSize(F_Main->VideoMediaTypes->Items(0)), QSize(640, 480));
        QCOMPARE(FrameSize(F_Main->VideoMediaTypes->Items(1)), QSize(320, 240));
        QCOMPARE(lines.Count(), 2);
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(F_Main->VideoMediaTypes->Items(i).FormatType(), FORMAT_VideoInfo);
            QCOMPARE(F_Main->VideoMediaTypes->Items(i).AMMediaType.cbFormat(), 88u);
            QCOMPARE(lines.Strings(i), F_Main->VideoMediaTypes->MediaDescription(i));
        }
        QVERIFY(lines.Strings(0) != lines.Strings(1));
        QVERIFY(!F_Main->FilterGraph1->Active());
    }

    void noVideoInfoTypeGivesEmptyLists()
    {
        virtualdev::SetCameras({Camera("H264 only", {H264_720, H264_1080})});
        F_Main->GetVideoDevides(F_Main->VideoDevices);
        TStringList lines;
        lines.lines << "old";
        F_Main->GetVideoMediaTypes(0, lines);
        QCOMPARE(F_Main->VideoMediaTypes->Count(), 0);
        QCOMPARE(lines.Count(), 0);
        QVERIFY(!F_Main->FilterGraph1->Active());
    }

    void audioListsEveryType()
    {
        F_Main->GetAudioDevices(F_Main->AudioDevices);
        QVERIFY(F_Main->AudioDevices->CountFilters() >= 1);
        TStringList lines;
        F_Main->GetAudioMediaTypes(0, lines);
        const int n = F_Main->AudioMediaTypes->Count();
        QVERIFY(n >= int(virtualdev::DefaultMicrophone().caps.size()));
        QCOMPARE(lines.Count(), n);
        for (int i = 0; i < n; ++i) {
            QCOMPARE(F_Main->AudioMediaTypes->Items(i).MajorType(), MEDIATYPE_Audio);
            QCOMPARE(lines.Strings(i), F_Main->AudioMediaTypes->MediaDescription(i));
        }
        // The first offered type is 48 kHz stereo 16-bit.
        const WAVEFORMATEX *wf = F_Main->AudioMediaTypes->Items(0).AMMediaType.WaveFormat();
        QVERIFY(wf);
        QCOMPARE(int(wf->nSamplesPerSec), 48000);
        QCOMPARE(int(wf->nChannels), 2);
        QCOMPARE(int(wf->wBitsPerSample), 16);
        QVERIFY(!F_Main->FilterGraph1->Active());
    }

    // A listing of B after A replaces everything, and the device filter now opens B.
    void secondListingReplacesFirst()
    {
        virtualdev::SetCameras({Camera("Cam A", {YUY2_640, YUY2_320}), Camera("Cam B", {YUY2_160})});
        F_Main->GetVideoDevides(F_Main->VideoDevices);
        QCOMPARE(F_Main->VideoDevices->CountFilters(), 2);
        TStringList lines;
        F_Main->GetVideoMediaTypes(0, lines);
        QCOMPARE(lines.Count(), 2);
        F_Main->GetVideoMediaTypes(1, lines);
        QCOMPARE(lines.Count(), 1);
        QCOMPARE(F_Main->VideoMediaTypes->Count(), 1);
        QCOMPARE(FrameSize(F_Main->VideoMediaTypes->Items(0)), QSize(160, 120));
        QCOMPARE(SizesOfStoredDevice(F_Main->VideoFilter), QList<QSize>{QSize(160, 120)});
    }

    void listingWhileActiveDeactivatesFirst()
    {
        F_Main->GetVideoDevides(F_Main->VideoDevices);
        F_Main->FilterGraph1->SetActive(true);
        QVERIFY(F_Main->FilterGraph1->Active());
        TStringList lines;
        F_Main->GetVideoMediaTypes(0, lines);
        QVERIFY(lines.Count() > 0);
        QVERIFY(!F_Main->FilterGraph1->Active());
    }

    // The device at the position is gone: the listing fails at the pin step and keeps the former
    // lines; a following listing of another device completes.
    void vanishedDeviceFailsAndKeepsLines()
    {
        virtualdev::SetCameras({Camera("Cam A", {YUY2_640, YUY2_320}), Camera("Cam B", {YUY2_160})});
        F_Main->GetVideoDevides(F_Main->VideoDevices);
        TStringList lines;
        F_Main->GetVideoMediaTypes(0, lines);
        const QStringList before = lines.lines;
        QCOMPARE(before.size(), 2);

        virtualdev::SetCameras({Camera("Cam B", {YUY2_160})});
        bool raised = false;
        try {
            F_Main->GetVideoMediaTypes(0, lines);
        } catch (const std::exception &e) {
            raised = true;
            QVERIFY(QString::fromUtf8(e.what()).size() > 0);
        }
        QVERIFY(raised);
        QCOMPARE(lines.lines, before);
        QCOMPARE(F_Main->VideoMediaTypes->Count(), 2);
        QVERIFY(F_Main->FilterGraph1->Active());

        F_Main->GetVideoMediaTypes(1, lines);
        QCOMPARE(lines.Count(), 1);
        QVERIFY(!F_Main->FilterGraph1->Active());
    }

    void positionOutsideTheListFails()
    {
        F_Main->GetVideoDevides(F_Main->VideoDevices);
        TStringList lines;
        QVERIFY_THROWS_EXCEPTION(std::exception, F_Main->GetVideoMediaTypes(5, lines));
        QCOMPARE(lines.Count(), 0);
    }

    // Rates of one format and size collapse into one entry at the highest rate, so the list does
    // not fill with lines that differ only in the frame interval.
    void oneEntryPerFormatAndSize()
    {
        virtualdev::SetCameras({Camera("Rates", {"video/x-raw,format=YUY2,width=640,height=480,framerate=15/1",
                                                 "video/x-raw,format=YUY2,width=640,height=480,framerate=30/1",
                                                 YUY2_320})});
        F_Main->GetVideoDevides(F_Main->VideoDevices);
        TStringList lines;
        F_Main->GetVideoMediaTypes(0, lines);
        QCOMPARE(lines.Count(), 2);
        const VIDEOINFOHEADER *vih = F_Main->VideoMediaTypes->Items(0).AMMediaType.VideoInfo();
        QVERIFY(vih);
        QCOMPARE(vih->AvgTimePerFrame, qint64(333333));
        QVERIFY(!lines.Strings(0).contains(QStringLiteral("333333")));
    }
};

TESSALINE_TEST_MAIN(TestCatalog)
#include "tst_catalog.moc"
