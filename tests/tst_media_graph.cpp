// SPDX-License-Identifier: GPL-2.0-or-later
// The capture graph on the virtual devices: activation, modes, devices, the first pin's media types,
// formats, files and the builder's connections.

#include "media_rig.h"

#include "media/detail/GraphContext.h"
#include "records/MediaErrors.h"
#include "windows/ErrorTexts.h"
#include "media/detail/MediaInternal.h"
#include "media/virtual/VirtualDevices.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

using mediatest::Rig;

namespace {

const char *const kCamera = "Tessaline Virtual Camera";

media::CapsRef sourceFormat(TFilter &f)
{
    return dynamic_cast<media::FilterObject *>(f.AsBaseFilter())->SourceFormat();
}

QString capsText(const media::CapsRef &c)
{
    if (!c)
        return QStringLiteral("(none)");
    gchar *s = gst_caps_to_string(c.get());
    QString t = QString::fromUtf8(s);
    g_free(s);
    return t;
}

} // namespace

class TstMediaGraph : public QObject {
    Q_OBJECT
private slots:
    void init()
    {
        virtualdev::ResetDefaults();
    }

    void inactiveGraphDoesNothing()
    {
        Rig rig;
        QVERIFY(!rig.graph.Active());
        rig.graph.Stop();
        rig.graph.ClearGraph();
        QVERIFY(!rig.graph.Play());
        QVERIFY(!rig.graph.Active());
        QVERIFY_THROWS_EXCEPTION(EIntfCastError, rig.graph.AsCaptureGraphBuilder2());
        try {
            rig.graph.AsCaptureGraphBuilder2();
        } catch (const EIntfCastError &e) {
            QCOMPARE(QString(e.what()), QStringLiteral("Interface not supported (ICaptureGraphBuilder2)"));
        }
        QVERIFY_THROWS_EXCEPTION(EIntfCastError, rig.ASFWriter1.AsConfigAsfWriter());
        QVERIFY_THROWS_EXCEPTION(EIntfCastError, rig.SampleGrabber1.AsBaseFilter());
        QVERIFY(!rig.graph.Context());
    }

    void activeAndModeAreIdempotent()
    {
        Rig rig;
        QVERIFY(rig.ChooseCamera());
        rig.graph.SetActive(true);
        QVERIFY(rig.graph.Active());
        QVERIFY(rig.VideoFilter.HasFilter());
        QVERIFY(rig.ApplyVideoFormat("YUY2 320x240"));
        media::GraphContext *ctx = rig.graph.Context();
        IBaseFilter *filter = rig.VideoFilter.AsBaseFilter();

        rig.graph.SetActive(true);
        rig.graph.SetMode(gmCapture);
        QCOMPARE(rig.graph.Context(), ctx);
        QCOMPARE(rig.VideoFilter.AsBaseFilter(), filter);
        QVERIFY(sourceFormat(rig.VideoFilter)); // not rebuilt, so the format stays
        QVERIFY(rig.graph.AsCaptureGraphBuilder2());

        // Another mode rebuilds the graph; the builder belongs to capture mode only.
        rig.graph.SetMode(gmNormal);
        QVERIFY(rig.graph.Active());
        QVERIFY(!sourceFormat(rig.VideoFilter));
        QVERIFY_THROWS_EXCEPTION(EIntfCastError, rig.graph.AsCaptureGraphBuilder2());
        rig.graph.SetMode(gmCapture);
        QVERIFY(rig.graph.AsCaptureGraphBuilder2());

        rig.graph.SetActive(false);
        rig.graph.SetActive(false);
        QVERIFY(!rig.graph.Active());
        QVERIFY(!rig.VideoFilter.HasFilter());
        // The moniker outlives the filter.
        QVERIFY(rig.VideoFilter.BaseFilter.Moniker());
    }

    void componentsAreNamedInTheGraph()
    {
        Rig rig;
        QVERIFY(rig.ChooseCamera());
        QVERIFY(rig.ChooseMicrophone());
        rig.graph.SetActive(true);
        QCOMPARE(mediatest::GraphElements(rig.graph),
                 (QStringList{"ASFWriter1", "AudioFilter", "SampleGrabber1", "VideoFilter", "VideoWindow1"}));
    }

    void noMonikerNoFilter()
    {
        Rig rig;
        rig.graph.SetActive(true);
        QVERIFY(!rig.VideoFilter.HasFilter());
        QVERIFY_THROWS_EXCEPTION(EIntfCastError, rig.VideoFilter.AsBaseFilter());
        QVERIFY(rig.SampleGrabber1.HasFilter());
        QVERIFY(rig.ASFWriter1.HasFilter());
        QCOMPARE(rig.ASFWriter1.AsConfigAsfWriter()->CurrentProfile().Width > 0, true);
        QVERIFY(rig.VideoWindow1->HasFilter());
    }

    // Without an active graph no component has a filter to hand out: each one raises the
    // interface error, and none hands out a null filter.
    void inactiveGraphHandsOutNoFilter()
    {
        Rig rig;
        QVERIFY(rig.ChooseCamera());
        QVERIFY(rig.ChooseMicrophone());
        for (int round = 0; round < 2; ++round) {
            QVERIFY(!rig.graph.Active());
            QVERIFY_THROWS_EXCEPTION(EIntfCastError, rig.VideoFilter.AsBaseFilter());
            QVERIFY_THROWS_EXCEPTION(EIntfCastError, rig.AudioFilter.AsBaseFilter());
            QVERIFY_THROWS_EXCEPTION(EIntfCastError, rig.SampleGrabber1.AsBaseFilter());
            QVERIFY_THROWS_EXCEPTION(EIntfCastError, rig.ASFWriter1.AsBaseFilter());
            QVERIFY_THROWS_EXCEPTION(EIntfCastError, rig.VideoWindow1->AsBaseFilter());
            // Once more after the filters have come and gone.
            rig.graph.SetActive(true);
            QVERIFY(rig.VideoFilter.AsBaseFilter());
            rig.graph.SetActive(false);
        }
    }

    // A device that fails to open still lets the graph activate and list; running it reports.
    void deviceThatCannotOpen()
    {
        virtualdev::DeviceSpec broken = virtualdev::DefaultCamera();
        broken.name = "Broken Camera";
        broken.failOnOpen = true;
        virtualdev::SetCameras({broken});
        Rig rig;
        QVERIFY(rig.ChooseCamera("Broken Camera"));
        rig.graph.SetActive(true);
        QVERIFY(rig.graph.Active());
        TPinList pins(rig.VideoFilter.AsBaseFilter());
        TEnumMediaType types;
        types.Assign(pins.First());
        QCOMPARE(types.Count(), 5);
        QVERIFY(rig.RenderPreview());
        QVERIFY_THROWS_EXCEPTION(EDirectShowException, rig.graph.Play());
        // Nothing half-started is left: deactivation is clean and a second try reports again.
        QVERIFY_THROWS_EXCEPTION(EDirectShowException, rig.graph.Play());
        rig.graph.SetActive(false);
        QVERIFY(!rig.graph.Active());
    }

    void firstPinOfTheCamera()
    {
        Rig rig;
        QVERIFY(rig.ChooseCamera(kCamera));
        rig.graph.SetActive(true);
        TPinList pins(rig.VideoFilter.AsBaseFilter());
        QCOMPARE(pins.Count(), 1);
        TEnumMediaType types;
        types.Assign(pins.First());
        pins.Release();
        rig.graph.SetActive(false);

        // Independent copies: still readable with the device closed.
        QCOMPARE(types.Count(), 5);
        const TGUID yuy2 = TGUID::FromFourCC(MakeFourCC('Y', 'U', 'Y', '2'));
        const TGUID mjpg = TGUID::FromFourCC(MakeFourCC('M', 'J', 'P', 'G'));
        const TGUID h264 = TGUID::FromFourCC(MakeFourCC('H', '2', '6', '4'));
        const TGUID subtypes[] = {yuy2, yuy2, mjpg, mjpg, h264};
        const QSize sizes[] = {{640, 480}, {320, 240}, {1280, 720}, {1920, 1080}, {1280, 720}};
        for (int i = 0; i < 5; ++i) {
            const TMediaType &mt = types.Items(i);
            QCOMPARE(mt.MajorType(), MEDIATYPE_Video);
            QCOMPARE(mt.SubType(), subtypes[i]);
            if (i < 4) {
                QCOMPARE(mt.FormatType(), FORMAT_VideoInfo);
                QCOMPARE(mt.AMMediaType.cbFormat(), 88u);
                const VIDEOINFOHEADER *v = mt.AMMediaType.VideoInfo();
                QCOMPARE(QSize(v->bmiHeader.biWidth, v->bmiHeader.biHeight), sizes[i]);
                QCOMPARE(v->AvgTimePerFrame, int64_t(333333));
            } else {
                QCOMPARE(mt.FormatType(), FORMAT_VideoInfo2);
                QCOMPARE(mt.AMMediaType.cbFormat(), 112u);
            }
        }
        QCOMPARE(types.MediaDescription(0), QStringLiteral("Video / YUY2 / VideoInfo  YUY2 640x480 16bit"));
        QCOMPARE(types.MediaDescription(3), QStringLiteral("Video / MJPG / VideoInfo  MJPG 1920x1080 24bit"));
    }

    void firstPinOfTheMicrophone()
    {
        Rig rig;
        QVERIFY(rig.ChooseMicrophone());
        rig.graph.SetActive(true);
        TPinList pins(rig.AudioFilter.AsBaseFilter());
        TEnumMediaType types;
        types.Assign(pins.First());
        QCOMPARE(types.Count(), 8);
        QCOMPARE(types.MediaDescription(0), QStringLiteral("Audio / PCM / WaveFormatEx  PCM 48000Hz 16bit 2ch"));
        QCOMPARE(types.MediaDescription(7), QStringLiteral("Audio / PCM / WaveFormatEx  PCM 8000Hz 8bit 1ch"));
        for (int i = 0; i < types.Count(); ++i)
            QCOMPARE(types.Items(i).AMMediaType.cbFormat(), 18u);
    }

    void pinlessFilterRaisesListError()
    {
        Rig rig;
        rig.graph.SetActive(true);
        // The writer has no inputs before a stream is connected to it.
        TPinList pins(rig.ASFWriter1.AsBaseFilter());
        QCOMPARE(pins.Count(), 0);
        try {
            pins.First();
            QFAIL("no exception");
        } catch (const EListError &e) {
            QCOMPARE(QString(e.what()), QStringLiteral("List index out of bounds (0)"));
        }
        // A pin without stream configuration.
        TPinList grabberPins(rig.SampleGrabber1.AsBaseFilter());
        QVERIFY_THROWS_EXCEPTION(EIntfCastError, grabberPins.First().AsStreamConfig());
    }

    void formatIsLostAtDeactivation()
    {
        Rig rig;
        QVERIFY(rig.ChooseCamera());
        rig.graph.SetActive(true);
        TPinList oldPins(rig.VideoFilter.AsBaseFilter());
        QVERIFY(rig.ApplyVideoFormat("YUY2 320x240"));
        QVERIFY(capsText(sourceFormat(rig.VideoFilter)).contains("width=(int)320"));
        rig.graph.SetActive(false);
        rig.graph.SetActive(true);
        QVERIFY(!sourceFormat(rig.VideoFilter));
        // A pin of the previous filter cannot configure the new one.
        TEnumMediaType types;
        types.Assign(oldPins.First());
        QVERIFY(!oldPins.First().AsStreamConfig()->SetFormat(types.Items(1)));
        QVERIFY(!sourceFormat(rig.VideoFilter));
    }

    void setFormatRefusesWhatTheDeviceDoesNotOffer()
    {
        Rig rig;
        QVERIFY(rig.ChooseCamera());
        QVERIFY(rig.ChooseMicrophone());
        rig.graph.SetActive(true);
        TPinList audioPins(rig.AudioFilter.AsBaseFilter());
        TEnumMediaType audioTypes;
        audioTypes.Assign(audioPins.First());
        TPinList pins(rig.VideoFilter.AsBaseFilter());
        IAMStreamConfig *cfg = pins.First().AsStreamConfig();
        QVERIFY(!cfg->SetFormat(audioTypes.Items(0)));
        TMediaType empty;
        QVERIFY(!cfg->SetFormat(empty));
        // A hand-made record of a size the camera lacks.
        TEnumMediaType types;
        types.Assign(pins.First());
        TMediaType odd = types.Items(0);
        odd.Caps.reset();
        auto *v = reinterpret_cast<VIDEOINFOHEADER *>(odd.AMMediaType.pbFormat.data());
        v->bmiHeader.biWidth = 800;
        v->bmiHeader.biHeight = 600;
        QVERIFY(!cfg->SetFormat(odd));
        QVERIFY(!sourceFormat(rig.VideoFilter));
        // The same record at an offered size is taken.
        v->bmiHeader.biWidth = 320;
        v->bmiHeader.biHeight = 240;
        QVERIFY(cfg->SetFormat(odd));
    }

    void monikers()
    {
        TSysDevEnum cams(CLSID_VideoInputDeviceCategory);
        QCOMPARE(cams.CountFilters(), 1);
        QCOMPARE(cams.Filters(0).FriendlyName, QString(kCamera));
        QVERIFY(cams.GetMoniker(0));
        QVERIFY(!cams.GetMoniker(1));
        QVERIFY(!cams.GetMoniker(-1));
        QVERIFY_THROWS_EXCEPTION(EListError, cams.Filters(1));
        TSysDevEnum mics(CLSID_AudioInputDeviceCategory);
        QCOMPARE(mics.CountFilters(), 1);
        QCOMPARE(mics.Filters(0).FriendlyName, QStringLiteral("Tessaline Virtual Microphone"));
        TSysDevEnum none(FORMAT_VideoInfo);
        QCOMPARE(none.CountFilters(), 0);

        // Enumerated once: the list keeps its entries, but a device that went away has no moniker.
        virtualdev::SetCameras({});
        QCOMPARE(cams.CountFilters(), 1);
        QVERIFY(!cams.GetMoniker(0));
        QCOMPARE(TSysDevEnum(CLSID_VideoInputDeviceCategory).CountFilters(), 0);
    }

    // A device that stays while another goes keeps its moniker, even at a new place in the list.
    void monikerOfADeviceThatMoved()
    {
        virtualdev::DeviceSpec a = virtualdev::DefaultCamera(), b = virtualdev::DefaultCamera();
        a.name = "Cam A";
        b.name = "Cam B";
        b.caps = {"video/x-raw,format=YUY2,width=160,height=120,framerate=15/1"};
        virtualdev::SetCameras({a, b});
        TSysDevEnum cams(CLSID_VideoInputDeviceCategory);
        QCOMPARE(cams.CountFilters(), 2);
        virtualdev::SetCameras({b});
        QVERIFY(!cams.GetMoniker(0));
        Rig rig;
        rig.VideoFilter.BaseFilter.SetMoniker(cams.GetMoniker(1));
        QVERIFY(rig.VideoFilter.BaseFilter.Moniker());
        rig.graph.SetActive(true);
        TPinList pins(rig.VideoFilter.AsBaseFilter());
        TEnumMediaType types;
        types.Assign(pins.First());
        QCOMPARE(types.Count(), 1);
        QCOMPARE(types.MediaDescription(0), QStringLiteral("Video / YUY2 / VideoInfo  YUY2 160x120 16bit"));
    }

    void activationAndListingNeverTouchFiles()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString oldCwd = QDir::currentPath();
        QDir::setCurrent(dir.path());
        auto restore = qScopeGuard([&] { QDir::setCurrent(oldCwd); });

        const QString existing = dir.filePath("keep.wmv");
        {
            QFile f(existing);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("precious");
        }
        const QDateTime before = QFileInfo(existing).lastModified();
        Rig rig;
        QCOMPARE(rig.ASFWriter1.FileName(), QStringLiteral("sample.wmv"));
        QVERIFY(rig.ChooseCamera());
        QVERIFY(rig.ChooseMicrophone());
        for (int round = 0; round < 2; ++round) {
            rig.graph.SetActive(true);
            TPinList pins(rig.VideoFilter.AsBaseFilter());
            TEnumMediaType types;
            types.Assign(pins.First());
            rig.graph.SetActive(false);
        }
        QVERIFY(!QFile::exists(dir.filePath("sample.wmv")));

        rig.graph.SetActive(true);
        rig.ASFWriter1.SetFileName(existing);
        QVERIFY(rig.RenderCapture());
        rig.graph.ClearGraph();
        rig.graph.Stop();
        rig.graph.SetActive(false);
        QFile f(existing);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("precious"));
        QCOMPARE(QFileInfo(existing).lastModified(), before);
        QVERIFY(!QFile::exists(dir.filePath("sample.wmv")));
    }

    void playWithAnUnopenablePath()
    {
        QTemporaryDir dir;
        Rig rig;
        const QString path = dir.filePath("no-such-folder/out.wmv");
        rig.ASFWriter1.SetFileName(path);
        QVERIFY(rig.ChooseCamera());
        QVERIFY(rig.ChooseMicrophone());
        rig.graph.SetActive(true);
        QVERIFY(rig.ApplyVideoFormat("YUY2 320x240"));
        QVERIFY(rig.RenderCapture());
        try {
            rig.graph.Play();
            QFAIL("Play did not raise");
        } catch (const EDirectShowException &e) {
            const QString msg = ErrorText(e);
            // A Japanese sentence naming the file and what to do, the system's reason below it and
            // the code on a line of its own.
            const QString sentence = msg.section(QStringLiteral("\n\n"), 0, 0);
            QVERIFY2(sentence.startsWith(QStringLiteral("ファイル「") + path + QStringLiteral("」に書き込めない")),
                     qPrintable(msg));
            QVERIFY2(sentence.contains(QStringLiteral("別のフォルダーを選んでください")), qPrintable(msg));
            QVERIFY2(!sentence.contains(QLatin1Char('$')), qPrintable(msg));
            QVERIFY2(msg.contains(QStringLiteral("\n\n理由: ")), qPrintable(msg));
            QVERIFY2(msg.endsWith(QStringLiteral("\n\nエラーコード: $80004005")), qPrintable(msg));
            // The facts the words come from: the writer's file could not be opened, for the
            // system's reason.
            const auto *run = dynamic_cast<const EGraphFailure *>(&e);
            QVERIFY(run);
            QCOMPARE(int(run->Facts().kind), int(TGraphFailureKind::StartFailed));
            QCOMPARE(QString::fromStdString(run->Facts().file), path);
            QVERIFY(run->Facts().reported && run->Facts().fromWriter);
            QCOMPARE(QString::fromStdString(run->Facts().systemReason), QString::fromUtf8(g_strerror(ENOENT)));
        }
        QVERIFY(rig.graph.Active());
        rig.graph.Stop(); // nothing is running: no second error
        rig.graph.SetActive(false);
        QVERIFY(!QFile::exists(path));
    }

    void clearGraphKeepsOnlyTheComponents()
    {
        Rig rig;
        QVERIFY(rig.ChooseCamera());
        QVERIFY(rig.ChooseMicrophone());
        rig.graph.SetActive(true);
        const QStringList components = mediatest::GraphElements(rig.graph);
        QVERIFY(rig.RenderPreview());
        QVERIFY(rig.RenderCapture());
        QVERIFY(mediatest::GraphElements(rig.graph).size() > components.size());
        rig.graph.ClearGraph();
        QCOMPARE(mediatest::GraphElements(rig.graph), components);
        // Unconnected again: the same streams can be connected anew.
        QVERIFY(rig.RenderPreview());
        QVERIFY(rig.RenderCapture());
    }

    void renderStreamRefusals()
    {
        Rig rig;
        QVERIFY(rig.ChooseCamera());
        QVERIFY(rig.ChooseMicrophone());
        rig.graph.SetActive(true);
        ICaptureGraphBuilder2 *b = rig.graph.AsCaptureGraphBuilder2();
        IBaseFilter *cam = rig.VideoFilter.AsBaseFilter();
        IBaseFilter *mic = rig.AudioFilter.AsBaseFilter();
        IBaseFilter *grabber = rig.SampleGrabber1.AsBaseFilter();
        IBaseFilter *window = rig.VideoWindow1->AsBaseFilter();
        IBaseFilter *writer = rig.ASFWriter1.AsBaseFilter();
        QVERIFY(!b->RenderStream(&PIN_CATEGORY_CAPTURE, nullptr, writer, nullptr, window)); // no output
        QVERIFY(!b->RenderStream(&PIN_CATEGORY_CAPTURE, nullptr, nullptr, nullptr, writer));
        QVERIFY(!b->RenderStream(&PIN_CATEGORY_CAPTURE, &MEDIATYPE_Audio, cam, nullptr, writer));
        QVERIFY(!b->RenderStream(&FORMAT_VideoInfo, nullptr, cam, nullptr, writer));
        QVERIFY(!b->RenderStream(&PIN_CATEGORY_PREVIEW, nullptr, cam, grabber, grabber));
        // The graph is left as it was by the refusals above.
        QVERIFY(b->RenderStream(&PIN_CATEGORY_PREVIEW, &MEDIATYPE_Video, cam, grabber, window));
        // The window's input is taken now.
        QVERIFY(!b->RenderStream(&PIN_CATEGORY_PREVIEW, nullptr, mic, nullptr, window));
        QVERIFY(b->RenderStream(&PIN_CATEGORY_CAPTURE, nullptr, mic, nullptr, writer));
    }
};

MEDIA_TEST_MAIN(TstMediaGraph)
#include "tst_media_graph.moc"
