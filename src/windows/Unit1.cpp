// SPDX-License-Identifier: GPL-2.0-or-later
#include "windows/Unit1.h"

#include "windows/U_SelectAudioDevice.h"
#include "windows/U_SelectComp.h"
#include "windows/U_SelectVideoDevice.h"
#include "windows/FileMessages.h"
#include "controls/Fonts.h"
#include "controls/Image.h"
#include "controls/ListBox.h"
#include "controls/TApplication.h"
#include "app/ShutdownSignals.h"
#include "logic/Bitrate.h"
#include "logic/FileNames.h"
#include "logic/ProfileRewrite.h"
#include "records/Bitmap.h"
#include "records/ProfileManager.h"
#include "ui_Unit1.h"

#include <utility>
#include <QClipboard>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <stdexcept>

TF_Main *F_Main = nullptr;

namespace {
// The layout's widgets exist before the session that links the preview among them.
std::unique_ptr<Ui::TF_Main> SetUpLayout(TF_Main *form)
{
    auto ui = std::make_unique<Ui::TF_Main>();
    ui->setupUi(form);
    return ui;
}
} // namespace

TF_Main::TF_Main(QWidget *parent)
    : QWidget(parent),
      ui(SetUpLayout(this)),
      session_(std::make_unique<CaptureSession>(ui->VideoWindow1)),
      VideoDevices(session_->VideoDevices),
      VideoMediaTypes(session_->VideoMediaTypes),
      AudioDevices(session_->AudioDevices),
      AudioMediaTypes(session_->AudioMediaTypes)
{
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

    // The media components are the session's; the other non-visual ones are the window's own.
    FilterGraph1 = session_->FilterGraph1;
    VideoFilter = session_->VideoFilter;
    AudioFilter = session_->AudioFilter;
    SampleGrabber1 = session_->SampleGrabber1;
    ASFWriter1 = session_->ASFWriter1;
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
    connect(FilterGraph1, &TFilterGraph::FileSizeLimitNear, this,
            [this](const QString &file, int secondsLeft, qint64 limit) { FileSizeLimitNear(file, secondsLeft, limit); },
            Qt::QueuedConnection);
    connect(FilterGraph1, &TFilterGraph::DiskSpaceLow, this,
            [this](const QString &file, int secondsLeft) { DiskSpaceLow(file, secondsLeft); },
            Qt::QueuedConnection);
    // Direct: said while the graph handles its bus, so that Stop knows every loss once it returns.
    connect(FilterGraph1, &TFilterGraph::DeviceLost, this,
            [this](const QString &device, bool video, TDeviceLoss how, qint64 atMs) {
                Guarded([&] { DeviceLost(device, video, how, atMs); });
            });
    connect(FilterGraph1, &TFilterGraph::StorageNotAnswering, this,
            [this](const QString &file) { Guarded([&] { StorageNotAnswering(file); }); });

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
    // The media components go before the widgets they are linked to.
    session_.reset();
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
    session_->CreateMediaTypeLists();
}

void TF_Main::FormDestroy(QObject *)
{
    // The lists go before the graph is touched; a recording in progress ends without a prompt.
    session_->FreeLists();
    session_->ReleaseGraph();
}

// ---- devices ------------------------------------------------------------------------------

void TF_Main::GetVideoDevides(TSysDevEnum *&vd)
{
    CaptureSession::EnumerateDevices(vd, CLSID_VideoInputDeviceCategory);
}

void TF_Main::GetAudioDevices(TSysDevEnum *&ad)
{
    CaptureSession::EnumerateDevices(ad, CLSID_AudioInputDeviceCategory);
}

// ---- media-type catalog -------------------------------------------------------------------

void TF_Main::GetVideoMediaTypes(int32_t Selected, TStrings &stl)
{
    session_->ListVideoMediaTypes(Selected, stl);
}

void TF_Main::GetAudioMediaTypes(int32_t Selected, TStrings &stl)
{
    session_->ListAudioMediaTypes(Selected, stl);
}

// ---- profile builder ----------------------------------------------------------------------

void TF_Main::SetWMVProfile(int32_t w, int32_t h)
{
    const std::shared_ptr<IWMProfile> profile = BuildRecordingProfile(
        *XMLDocument1, w, h, F_Comp->TB_VideoComp->value(), F_Comp->TB_AudioComp->value(),
        [](const QString &asLoaded) { QGuiApplication::clipboard()->setText(asLoaded); });
    session_->ConfigureWriter(profile);
}

// ---- recording controller -----------------------------------------------------------------

namespace {
const TMediaType &ChosenType(TEnumMediaType *types, TListBox *list)
{
    return types->Items(list->ItemIndex());
}
} // namespace

void TF_Main::B_StartClick(QObject *)
{
    // Whatever the last run left, the graph starts from nothing.
    session_->Reset();
    lostDevices_.clear();
    storageNotAnswering_.clear();

    // The dialogs' lists are refilled below; the media-type lists keep the last listing.
    F_SelectVideo->LB_VideoDevice->clear();
    F_SelectVideo->LB_VideoMediaType->clear();
    F_SelectAudio->LB_AudioDevice->clear();
    F_SelectAudio->LB_AudioMediaType->clear();

    // Devices plugged in or removed since the last Start count: both kinds afresh, video first.
    session_->FreeDeviceLists();
    GetVideoDevides(VideoDevices);
    GetAudioDevices(AudioDevices);

    // Nothing to record from: say which kind is missing, the camera first.
    if (VideoDevices->CountFilters() == 0) {
        ShowMessage(QStringLiteral("有効なカメラがありません"));
        return;
    }
    if (AudioDevices->CountFilters() == 0) {
        ShowMessage(QStringLiteral("有効なオーディオでデバイスがありません"));
        return;
    }

    // Line i of a device list box is device i of its list.
    for (int i = 0; i < VideoDevices->CountFilters(); ++i)
        F_SelectVideo->LB_VideoDevice->addItem(VideoDevices->Filters(i).FriendlyName);
    for (int i = 0; i < AudioDevices->CountFilters(); ++i)
        F_SelectAudio->LB_AudioDevice->addItem(AudioDevices->Filters(i).FriendlyName);

    // The user picks a device and a media type of each kind; the audio dialog only after the video
    // one. Listing a device stores it in its device filter, and that is the device recorded.
    if (F_SelectVideo->ShowModal() != mrOk)
        return;
    if (F_SelectAudio->ShowModal() != mrOk)
        return;

    // The devices open with the chosen media types; a type a device refuses is simply not applied.
    session_->Activate();
    CaptureSession::ApplyMediaType(VideoFilter, ChosenType(VideoMediaTypes, F_SelectVideo->LB_VideoMediaType));
    CaptureSession::ApplyMediaType(AudioFilter, ChosenType(AudioMediaTypes, F_SelectAudio->LB_AudioMediaType));

    // The save dialog opens where the last recording went, with its bare name preset.
    const SaveDialogPreset preset = PresetFromLastFileName(SaveDialog1->FileName, SaveDialog1->InitialDir);
    SaveDialog1->InitialDir = preset.InitialDir;
    SaveDialog1->FileName = preset.FileName;
    if (!SaveDialog1->Execute()) {
        FilterGraph1->SetActive(false);
        return;
    }

    // The writer takes the confirmed full path at once.
    ASFWriter1->SetFileName(SaveDialog1->FileName);

    // The frame size as the chosen type stores it; a negative height is kept.
    const VIDEOINFOHEADER *vih = ChosenType(VideoMediaTypes, F_SelectVideo->LB_VideoMediaType).AMMediaType.VideoInfo();
    if (!vih)
        throw std::runtime_error("The chosen video media type has no video info header.");
    const int32_t w = vih->bmiHeader.biWidth;
    const int32_t h = vih->bmiHeader.biHeight;

    // The bitrate dialog shows what its sliders give at this frame size; the user confirms.
    F_Comp->ww = w;
    F_Comp->hh = h;
    F_Comp->ShowVideoBitrate();
    F_Comp->ShowAudioBitrate();
    if (F_Comp->ShowModal() != mrOk) {
        FilterGraph1->SetActive(false);
        return;
    }

    SetWMVProfile(w, h);

    // The preview through the grabber, the camera and the microphone into the file; then run.
    session_->ConnectStreams();
    noticesAfterStart_.clear();
    {
        struct Starting {
            bool &flag;
            explicit Starting(bool &f) : flag(f) { flag = true; }
            ~Starting() { flag = false; }
        } starting{starting_};
        FilterGraph1->Play();
    }
    B_Start->setEnabled(false);
    B_Stop->setEnabled(true);
    // Focus would fall to the read-only log; the next thing to press is Stop.
    B_Stop->setFocus(Qt::OtherFocusReason);
    AppendLog(QStringLiteral("録画開始"));
    for (const QString &notice : std::exchange(noticesAfterStart_, {}))
        AppendLog(notice);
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
    // The disabled button and the line are painted before the graph stops, which takes a moment.
    TApplication::ProcessMessages();
    QString fileProblem;
    if (FilterGraph1->Active()) {
        const QString file = ASFWriter1->FileName();
        try {
            session_->StopAndRelease();
        } catch (...) {
            // Never leave the window with both buttons disabled: give Start back before the error
            // shows.
            ReportLostFrames(this, ASFWriter1);
            ReportLostDevices();
            // The error box says what failed; the log keeps what became of the file as well.
            const QString problem = RecordedFileProblemText(file, ASFWriter1->RecordedFile());
            if (!problem.isEmpty())
                AppendLog(problem);
            B_Start->setEnabled(true);
            throw;
        }
        ReportLostFrames(this, ASFWriter1);
        ReportLostDevices();
        // A stop that went well says nothing of a file deleted, replaced or cut while recording.
        fileProblem = RecordedFileProblemText(file, ASFWriter1->RecordedFile());
        if (!fileProblem.isEmpty())
            AppendLog(fileProblem);
    }
    B_Start->setEnabled(true);
    if (focusWidget() == Memo1 || !focusWidget())
        B_Start->setFocus(Qt::OtherFocusReason);
    if (!storageNotAnswering_.isEmpty()) {
        const QString text = QStringLiteral("保存先が応答しないため、「%1」の終わりを書き込めませんでした。"
                                            "ファイルは最後まで記録されていない可能性があります。"
                                            "ディスクやネットワークの接続を確かめてください。")
                                 .arg(storageNotAnswering_);
        storageNotAnswering_.clear();
        AppendLog(text);
        // Told to end (shutdown, logout): no box that would keep the program from ending.
        if (!shutdown::ReceivedSignal())
            ShowMessage(text);
        return;
    }
    AppendLog(QStringLiteral("録画停止"));
    // Once Stop has returned: a program told to end goes on ending rather than wait on the box.
    if (!fileProblem.isEmpty())
        QTimer::singleShot(0, this, [fileProblem] { ShowMessage(fileProblem); });
}

void TF_Main::ReportLostDevices()
{
    for (const LostDevice &d : lostDevices_) {
        if (d.neverDelivered) {
            AppendLog(d.video ? QStringLiteral("カメラ「%1」からは映像が届かなかったため、映像は黒い画面です。").arg(d.device)
                              : QStringLiteral("マイク「%1」からは音声が届かなかったため、音声は無音です。").arg(d.device));
            continue;
        }
        const QString at = QString::number(double(std::max<qint64>(d.atMs, 0)) / 1000.0, 'f', 1);
        AppendLog(d.video ? QStringLiteral("カメラ「%1」は録画開始から %2 秒で途切れたため、それ以降の映像は最後の画面のままです。")
                                .arg(d.device, at)
                          : QStringLiteral("マイク「%1」は録画開始から %2 秒で途切れたため、それ以降の音声は無音です。")
                                .arg(d.device, at));
    }
    lostDevices_.clear();
}

void TF_Main::DeviceLost(const QString &device, bool video, TDeviceLoss how, qint64 atMs)
{
    lostDevices_.push_back({device, video, atMs, how == TDeviceLoss::NeverDelivered});
    const auto say = [this](const QString &line) {
        if (starting_)
            noticesAfterStart_ << line;
        else
            AppendLog(line);
    };
    if (how == TDeviceLoss::NeverDelivered) {
        say(video ? QStringLiteral("カメラ「%1」から映像が届きません。録画は続けています（映像は黒い画面、音声はそのまま）。"
                                         "カメラの接続を確かめてください。")
                              .arg(device)
                        : QStringLiteral("マイク「%1」から音声が届きません。録画は続けています（音声は無音、映像はそのまま）。"
                                         "マイクの接続を確かめてください。")
                              .arg(device));
        return;
    }
    QString why;
    switch (how) {
    case TDeviceLoss::Failed:
        why = QStringLiteral("エラーで止まりました");
        break;
    case TDeviceLoss::Ended:
        why = QStringLiteral("送るのをやめました");
        break;
    case TDeviceLoss::Stalled:
    case TDeviceLoss::NeverDelivered:
        why = QStringLiteral("応答しなくなりました");
        break;
    }
    // A line in the log, no box: the recording goes on, and the box would stand in front of it.
    say(video ? QStringLiteral("カメラ「%1」が%2。録画は続けています（映像は最後の画面のまま、音声はそのまま）。"
                                     "カメラの接続を確かめてください。")
                          .arg(device, why)
                    : QStringLiteral("マイク「%1」が%2。録画は続けています（音声は無音、映像はそのまま）。"
                                     "マイクの接続を確かめてください。")
                          .arg(device, why));
}

void TF_Main::StorageNotAnswering(const QString &file)
{
    storageNotAnswering_ = file;
}

void TF_Main::RecordingFailed(const QString &file, const QString &reason)
{
    // Only while recording: a failure during Stop is reported by Stop itself.
    if (!B_Stop->isEnabled())
        return;
    B_Stop->setEnabled(false);
    // The writer has finished the file as far as the medium let it; Stop only releases the run.
    session_->ReleaseQuietly();
    B_Start->setEnabled(true);
    const QString text = WriteFailedText(file, reason, ASFWriter1->RecordedFile());
    AppendLog(text);
    ShowMessage(text);
}

void TF_Main::FileSizeLimitNear(const QString &file, int secondsLeft, qint64 limitBytes)
{
    if (!B_Stop->isEnabled())
        return;
    AppendLog(FileSizeLimitNearText(file, secondsLeft, limitBytes));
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

void TF_Main::EndRecording()
{
    if (B_Stop->isEnabled() && FilterGraph1->Active())
        B_StopClick(B_Stop);
}
