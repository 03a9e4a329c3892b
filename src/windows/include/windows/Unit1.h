// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
#include <vector>
// The main window: preview area, Start and Stop, the status log. It owns the capture session (the
// graph, its components and the device and media-type lists), whose parts it names as fields.

#include "app/CaptureSession.h"
#include "controls/SaveDialog.h"
#include "app/ShutdownSignals.h"
#include "app/Strings.h"
#include "media/ASFWriter.h"
#include "media/FilterGraph.h"
#include "records/MediaTypes.h"
#include "media/VideoWindow.h"
#include "records/XMLDocument.h"

#include <QWidget>
#include <cstdint>
#include <memory>

class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class TImage;

namespace Ui {
class TF_Main;
}

class TF_Main : public QWidget, public shutdown::Recorder {
    Q_OBJECT
public:
    explicit TF_Main(QWidget *parent = nullptr);
    ~TF_Main() override;

private:
    // First, so that the fields below can point into them.
    std::unique_ptr<Ui::TF_Main> ui;
    std::unique_ptr<CaptureSession> session_;

public:
    // Components of the layout; the media components are the session's.
    TFilterGraph *FilterGraph1 = nullptr;
    TFilter *VideoFilter = nullptr;
    TFilter *AudioFilter = nullptr;
    TSampleGrabber *SampleGrabber1 = nullptr;
    TASFWriter *ASFWriter1 = nullptr;
    TSaveDialog *SaveDialog1 = nullptr;
    TXMLDocument *XMLDocument1 = nullptr;
    QFrame *Panel1 = nullptr;
    TVideoWindow *VideoWindow1 = nullptr;
    QFrame *Panel2 = nullptr;
    QPushButton *B_Start = nullptr;
    QPushButton *B_Stop = nullptr;
    QLabel *Label1 = nullptr;
    QPlainTextEdit *Memo1 = nullptr;
    TImage *Image1 = nullptr;
    QPushButton *Button1 = nullptr;

    // Event handlers
    void B_StartClick(QObject *Sender);
    void FormDestroy(QObject *Sender);
    void FormCreate(QObject *Sender);
    void Button1Click(QObject *Sender);
    void B_StopClick(QObject *Sender);

    // Fields: the session's lists themselves, so that freeing or replacing one here does it there.
    TSysDevEnum *&VideoDevices;
    TEnumMediaType *&VideoMediaTypes;
    TSysDevEnum *&AudioDevices;
    TEnumMediaType *&AudioMediaTypes;

    // Methods
    void GetVideoDevides(TSysDevEnum *&vd);
    void GetAudioDevices(TSysDevEnum *&ad);
    void GetVideoMediaTypes(int32_t Selected, TStrings &stl);
    void GetAudioMediaTypes(int32_t Selected, TStrings &stl);
    void SetWMVProfile(int32_t w, int32_t h);

    // Appends one line at the end of the status log.
    void AppendLog(const QString &line);

    // The writer could not go on: the recording ends here and the window says why.
    void RecordingFailed(const QString &file, const QString &reason);
    void DiskSpaceLow(const QString &file, int secondsLeft);
    void FileSizeLimitNear(const QString &file, int secondsLeft, qint64 limitBytes);
    // A device stopped delivering mid-recording: said at once in the log; the recording goes on.
    void DeviceLost(const QString &device, bool video, TDeviceLoss how, qint64 atMs);
    // Stopping could not finish the file because the storage does not answer.
    void StorageNotAnswering(const QString &file);

    // Ending the program ends the recording: Stop on the loop, the graph's stop at exit.
    TFilterGraph &RecordingGraph() override { return *FilterGraph1; }
    void EndRecording() override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    bool destroyed_ = false;
    // What the running recording lost, said again at Stop.
    struct LostDevice {
        QString device;
        bool video;
        qint64 atMs;
        bool neverDelivered; // nothing came from it at all
    };
    std::vector<LostDevice> lostDevices_;
    // A device lost while the run starts is said after 録画開始, not before it.
    bool starting_ = false;
    QStringList noticesAfterStart_;
    QString storageNotAnswering_;
    void ReportLostDevices();
};

extern TF_Main *F_Main;
