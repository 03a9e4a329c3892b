#include "Unit1.h"

#include "U_SelectAudioDevice.h"
#include "U_SelectComp.h"
#include "U_SelectVideoDevice.h"
#include "app/Fonts.h"
#include "app/Image.h"
#include "app/ListBox.h"
#include "app/TApplication.h"
#include "logic/Bitrate.h"
#include "logic/FileNames.h"
#include "logic/ProfileRewrite.h"
#include "records/Bitmap.h"
#include "records/ProfileManager.h"
#include "ui_Unit1.h"

#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <stdexcept>

TF_Main *F_Main = nullptr;

TF_Main::TF_Main(QWidget *parent) : QWidget(parent), ui(std::make_unique<Ui::TF_Main>())
{
    ui->setupUi(this);
    setWindowIcon(QIcon(QStringLiteral(":/icons/mainicon.png")));
    SetFontThroughout(this, TahomaFont(11));

    Panel1 = ui->Panel1;
    VideoWindow1 = ui->VideoWindow1;
    Panel2 = ui->Panel2;
    B_Start = ui->B_Start;
    B_Stop = ui->B_Stop;
    Label1 = ui->Label1;
    Memo1 = ui->Memo1;
    Image1 = ui->Image1;
    Button1 = ui->Button1;

    // Non-visual components, owned by the window.
    FilterGraph1 = new TFilterGraph(this);
    FilterGraph1->setObjectName(QStringLiteral("FilterGraph1"));
    FilterGraph1->SetMode(gmCapture);
    VideoFilter = new TFilter(QStringLiteral("VideoFilter"), FilterGraph1);
    AudioFilter = new TFilter(QStringLiteral("AudioFilter"), FilterGraph1);
    SampleGrabber1 = new TSampleGrabber(QStringLiteral("SampleGrabber1"), FilterGraph1);
    ASFWriter1 = new TASFWriter(QStringLiteral("ASFWriter1"), FilterGraph1);
    ASFWriter1->Profile = wmp_V80_255VideoPDA;
    ASFWriter1->SetFileName(QStringLiteral("sample.wmv"));
    VideoWindow1->SetComponentName(QStringLiteral("VideoWindow1"));
    VideoWindow1->SetFilterGraph(FilterGraph1);
    SaveDialog1 = new TSaveDialog(this);
    XMLDocument1 = new TXMLDocument();

    // The strip keeps its height and the preview takes what is left, down to nothing: placed by
    // hand (resizeEvent), since a layout would give the window a minimum height.
    delete ui->MainLayout;
    Panel2->setMinimumHeight(0);

    // Labels size themselves to their text from their top left corner.
    Label1->adjustSize();

    Image1->Proportional = true;
    Image1->Stretch = true;
    Image1->Center = false;

    connect(B_Start, &QPushButton::clicked, this, [this] { Guarded([this] { B_StartClick(B_Start); }); });
    connect(B_Stop, &QPushButton::clicked, this, [this] { Guarded([this] { B_StopClick(B_Stop); }); });
    connect(Button1, &QPushButton::clicked, this, [this] { Guarded([this] { Button1Click(Button1); }); });

    // Queued: the notice arrives while the graph handles its bus, and the handler stops the graph.
    connect(FilterGraph1, &TFilterGraph::RecordingFailed, this,
            [this](const QString &file, const QString &reason) { Guarded([&] { RecordingFailed(file, reason); }); },
            Qt::QueuedConnection);
    connect(FilterGraph1, &TFilterGraph::DiskSpaceLow, this,
            [this](const QString &file, int secondsLeft) { DiskSpaceLow(file, secondsLeft); },
            Qt::QueuedConnection);

    Guarded([this] { FormCreate(this); });
}

void TF_Main::resizeEvent(QResizeEvent *event)
{
    constexpr int kStripHeight = 172;
    const int w = event->size().width();
    const int h = event->size().height();
    Panel2->setGeometry(0, h - kStripHeight, w, kStripHeight);
    Panel1->setGeometry(0, 0, w, std::max(0, h - kStripHeight));
    QWidget::resizeEvent(event);
}

TF_Main::~TF_Main()
{
    if (!destroyed_) {
        destroyed_ = true;
        Guarded([this] { FormDestroy(this); });
    }
    // The components go before the widgets they are linked to.
    delete ASFWriter1;
    delete SampleGrabber1;
    delete AudioFilter;
    delete VideoFilter;
    VideoWindow1->SetFilterGraph(nullptr);
    delete FilterGraph1;
    delete SaveDialog1;
    delete XMLDocument1;
    if (F_Main == this)
        F_Main = nullptr;
}

void TF_Main::AppendLog(const QString &line)
{
    Memo1->appendPlainText(line);
}

void TF_Main::FormCreate(QObject *)
{
    VideoMediaTypes = new TEnumMediaType();
    AudioMediaTypes = new TEnumMediaType();
}

void TF_Main::FormDestroy(QObject *)
{
    delete VideoDevices;
    VideoDevices = nullptr;
    delete VideoMediaTypes;
    VideoMediaTypes = nullptr;
    delete AudioDevices;
    AudioDevices = nullptr;
    delete AudioMediaTypes;
    AudioMediaTypes = nullptr;
    FilterGraph1->ClearGraph();
    FilterGraph1->Stop();
    FilterGraph1->SetActive(false);
}

// ---- devices ------------------------------------------------------------------------------

void TF_Main::GetVideoDevides(TSysDevEnum *&vd)
{
    delete vd;
    vd = nullptr;
    vd = new TSysDevEnum(CLSID_VideoInputDeviceCategory);
}

void TF_Main::GetAudioDevices(TSysDevEnum *&ad)
{
    delete ad;
    ad = nullptr;
    ad = new TSysDevEnum(CLSID_AudioInputDeviceCategory);
}

// ---- media-type catalog -------------------------------------------------------------------

namespace {
// Opens the device at `selected` through the graph and copies the media types of its first pin.
// Returns the pin list, which still holds the device's pins until it is released.
TPinList ListFirstPin(TFilterGraph *graph, TFilter *filter, TSysDevEnum *devices, int32_t selected,
                      TEnumMediaType *types)
{
    if (!devices)
        throw std::runtime_error("No device list: the devices have not been enumerated.");
    if (graph->Active())
        graph->SetActive(false);
    filter->SetFilterGraph(graph);
    filter->BaseFilter.SetMoniker(devices->GetMoniker(selected));
    graph->SetActive(true);
    TPinList pins(filter->AsBaseFilter());
    types->Assign(pins.First());
    graph->SetActive(false);
    return pins;
}

void Describe(const TEnumMediaType *types, TStrings &stl)
{
    stl.Clear();
    for (int i = 0; i < types->Count(); ++i)
        stl.Add(types->MediaDescription(i));
}
} // namespace

void TF_Main::GetVideoMediaTypes(int32_t Selected, TStrings &stl)
{
    TPinList pins = ListFirstPin(FilterGraph1, VideoFilter, VideoDevices, Selected, VideoMediaTypes);
    int i = 0;
    while (i < VideoMediaTypes->Count()) {
        if (VideoMediaTypes->Items(i).FormatType() == FORMAT_VideoInfo)
            ++i;
        else
            VideoMediaTypes->Delete(i);
    }
    pins.Release();
    Describe(VideoMediaTypes, stl);
}

void TF_Main::GetAudioMediaTypes(int32_t Selected, TStrings &stl)
{
    TPinList pins = ListFirstPin(FilterGraph1, AudioFilter, AudioDevices, Selected, AudioMediaTypes);
    pins.Release();
    Describe(AudioMediaTypes, stl);
}

// ---- profile builder ----------------------------------------------------------------------

void TF_Main::SetWMVProfile(int32_t w, int32_t h)
{
    const std::shared_ptr<IWMProfile> profile = BuildRecordingProfile(
        *XMLDocument1, w, h, F_Comp->TB_VideoComp->value(), F_Comp->TB_AudioComp->value(),
        [](const QString &asLoaded) { QGuiApplication::clipboard()->setText(asLoaded); });

    FilterGraph1->SetActive(true);
    IConfigAsfWriter *config = ASFWriter1->AsConfigAsfWriter();
    if (profile)
        config->ConfigureFilterUsingProfile(profile);
    else
        config->ConfigureFilterUsingProfileGuid(WMProfile_V80_56Video);
}

// ---- recording controller -----------------------------------------------------------------

namespace {
const TMediaType &ChosenType(TEnumMediaType *types, TListBox *list)
{
    return types->Items(list->ItemIndex());
}

void ApplyMediaType(TFilter *filter, const TMediaType &mt)
{
    TPinList pins(filter->AsBaseFilter());
    pins.First().AsStreamConfig()->SetFormat(mt);
    pins.Release();
}
} // namespace

void TF_Main::B_StartClick(QObject *)
{
    // 1. Reset the graph.
    FilterGraph1->Stop();
    if (FilterGraph1->Active())
        FilterGraph1->SetActive(false);

    // 2. Clear the dialogs' lists.
    F_SelectVideo->LB_VideoDevice->clear();
    F_SelectVideo->LB_VideoMediaType->clear();
    F_SelectAudio->LB_AudioDevice->clear();
    F_SelectAudio->LB_AudioMediaType->clear();

    // 3. Enumerate both categories afresh, video first.
    delete VideoDevices;
    VideoDevices = nullptr;
    delete AudioDevices;
    AudioDevices = nullptr;
    GetVideoDevides(VideoDevices);
    GetAudioDevices(AudioDevices);

    // 4, 5.
    if (VideoDevices->CountFilters() == 0) {
        ShowMessage(QStringLiteral("有効なカメラがありません"));
        return;
    }
    if (AudioDevices->CountFilters() == 0) {
        ShowMessage(QStringLiteral("有効なオーディオでデバイスがありません"));
        return;
    }

    // 6.
    for (int i = 0; i < VideoDevices->CountFilters(); ++i)
        F_SelectVideo->LB_VideoDevice->addItem(VideoDevices->Filters(i).FriendlyName);
    for (int i = 0; i < AudioDevices->CountFilters(); ++i)
        F_SelectAudio->LB_AudioDevice->addItem(AudioDevices->Filters(i).FriendlyName);

    // 7.
    if (F_SelectVideo->ShowModal() != mrOk)
        return;
    if (F_SelectAudio->ShowModal() != mrOk)
        return;

    // 8-10.
    FilterGraph1->SetMode(gmCapture);
    FilterGraph1->SetActive(true);
    ApplyMediaType(VideoFilter, ChosenType(VideoMediaTypes, F_SelectVideo->LB_VideoMediaType));
    ApplyMediaType(AudioFilter, ChosenType(AudioMediaTypes, F_SelectAudio->LB_AudioMediaType));

    // 11, 12.
    const SaveDialogPreset preset = PresetFromLastFileName(SaveDialog1->FileName, SaveDialog1->InitialDir);
    SaveDialog1->InitialDir = preset.InitialDir;
    SaveDialog1->FileName = preset.FileName;
    if (!SaveDialog1->Execute()) {
        FilterGraph1->SetActive(false);
        return;
    }

    // 13.
    ASFWriter1->SetFileName(SaveDialog1->FileName);

    // 14.
    const VIDEOINFOHEADER *vih = ChosenType(VideoMediaTypes, F_SelectVideo->LB_VideoMediaType).AMMediaType.VideoInfo();
    if (!vih)
        throw std::runtime_error("The chosen video media type has no video info header.");
    const int32_t w = vih->bmiHeader.biWidth;
    const int32_t h = vih->bmiHeader.biHeight;

    // 15, 16.
    F_Comp->ww = w;
    F_Comp->hh = h;
    F_Comp->ShowVideoBitrate();
    F_Comp->ShowAudioBitrate();
    if (F_Comp->ShowModal() != mrOk) {
        FilterGraph1->SetActive(false);
        return;
    }

    // 17.
    SetWMVProfile(w, h);

    // 18.
    ICaptureGraphBuilder2 *builder = FilterGraph1->AsCaptureGraphBuilder2();
    builder->RenderStream(&PIN_CATEGORY_PREVIEW, nullptr, VideoFilter->AsBaseFilter(),
                          SampleGrabber1->AsBaseFilter(), VideoWindow1->AsBaseFilter());
    builder->RenderStream(&PIN_CATEGORY_CAPTURE, nullptr, VideoFilter->AsBaseFilter(), nullptr,
                          ASFWriter1->AsBaseFilter());
    builder->RenderStream(&PIN_CATEGORY_CAPTURE, nullptr, AudioFilter->AsBaseFilter(), nullptr,
                          ASFWriter1->AsBaseFilter());

    // 19, 20.
    FilterGraph1->Play();
    B_Start->setEnabled(false);
    B_Stop->setEnabled(true);
    // Focus would fall to the read-only log; the next thing to press is Stop.
    B_Stop->setFocus(Qt::OtherFocusReason);
    AppendLog(QStringLiteral("録画開始"));
}

namespace {
// One line in the log when the recording lost pictures: a starved machine or camera, or a camera
// that went away. The file then ends where its pictures end.
void ReportLostFrames(TF_Main *form, const TASFWriter *writer)
{
    if (const quint64 lost = writer->FramesLost())
        form->AppendLog(QStringLiteral("映像のフレームが %1 枚失われました").arg(lost));
}
} // namespace

void TF_Main::B_StopClick(QObject *)
{
    B_Stop->setEnabled(false);
    AppendLog(QStringLiteral("停止処理中"));
    TApplication::ProcessMessages();
    if (FilterGraph1->Active()) {
        try {
            FilterGraph1->Stop();
            FilterGraph1->SetActive(false);
        } catch (...) {
            // Never leave the window with both buttons disabled: release what is left of the graph
            // (closing the file as far as it can be) and give Start back before the error shows.
            try {
                FilterGraph1->SetActive(false);
            } catch (...) {
            }
            ReportLostFrames(this, ASFWriter1);
            B_Start->setEnabled(true);
            throw;
        }
        ReportLostFrames(this, ASFWriter1);
    }
    B_Start->setEnabled(true);
    if (focusWidget() == Memo1 || !focusWidget())
        B_Start->setFocus(Qt::OtherFocusReason);
    AppendLog(QStringLiteral("録画停止"));
}

void TF_Main::RecordingFailed(const QString &file, const QString &reason)
{
    // Only while recording: a failure during Stop is reported by Stop itself.
    if (!B_Stop->isEnabled())
        return;
    B_Stop->setEnabled(false);
    // The file is already finished; Stop only releases the run and raises what is said below.
    try {
        FilterGraph1->Stop();
    } catch (...) {
    }
    try {
        FilterGraph1->SetActive(false);
    } catch (...) {
    }
    B_Start->setEnabled(true);
    const QString text = QStringLiteral("「%1」に書き込めなくなったため、録画を終了しました（%2）。ここまでの録画は保存されています。")
                             .arg(file, reason);
    AppendLog(text);
    ShowMessage(text);
}

void TF_Main::DiskSpaceLow(const QString &file, int secondsLeft)
{
    if (!B_Stop->isEnabled())
        return;
    AppendLog(QStringLiteral("「%1」の保存先の空き容量が残りわずかです（このままではあと約%2秒で一杯になります）。")
                  .arg(file)
                  .arg(secondsLeft));
}

// ---- snapshot -----------------------------------------------------------------------------

void TF_Main::Button1Click(QObject *)
{
    if (!FilterGraph1->Active())
        return;
    TBitmap &bitmap = Image1->Picture.Bitmap();
    SampleGrabber1->GetBitmap(bitmap);
}
