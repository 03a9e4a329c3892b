// SPDX-License-Identifier: GPL-2.0-or-later
#include "windows/ErrorTexts.h"

#include "windows/FileMessages.h"
#include <QStringList>

namespace {
// The code is for whoever looks into the failure, not part of the sentence the user reads.
QString WithCode(const QString &text, uint32_t code)
{
    return text + QStringLiteral("\n\nエラーコード: $") + QString::number(code, 16).toUpper();
}

// The system's reason in Japanese where it is one of the common ones; otherwise the reason as the
// framework gave it, the system's own wording after it where it adds to it.
QString ReasonText(const TGraphFailure &f)
{
    const QString translated = SystemReasonText(f.systemError ? f.systemError
                                                              : ErrorOfSystemText(QString::fromStdString(f.systemReason)));
    if (!translated.isEmpty())
        return translated;
    QString text = QString::fromStdString(f.message);
    const QString cause = QString::fromStdString(f.systemReason);
    if (!cause.isEmpty() && !text.contains(cause))
        text += QStringLiteral(" (%1)").arg(cause);
    return text;
}
} // namespace

QString GraphFailureText(const TGraphFailure &f)
{
    const QString file = QString::fromStdString(f.file);
    QString text;
    switch (f.kind) {
    case TGraphFailureKind::StartFailed:
        // A device that did not answer is named; otherwise the file is named when the writer
        // failed, or when nothing said what failed; what the user can do about it depends on why.
        if (!f.silentDevices.empty()) {
            QStringList names;
            for (const std::string &device : f.silentDevices)
                names << QString::fromStdString(device);
            text = QStringLiteral("「%1」が応答しないため、録画を開始できませんでした。"
                                  "デバイスの接続を確かめるか別のデバイスを選んで、もう一度「録画開始」を押してください。")
                       .arg(names.join(QStringLiteral("」「")));
        } else if (!file.isEmpty() && (f.fromWriter || !f.reported)) {
            const QString target = f.refusal != TTargetRefusal::None ? QString::fromStdString(f.refusedTarget) : file;
            const QString reason = f.reported ? QString::fromStdString(f.systemReason.empty() ? f.message : f.systemReason)
                                              : QString();
            return WithCode(StartFileErrorText(f.refusal, target, f.systemError, reason), f.code);
        } else
            text = QStringLiteral("録画を開始できませんでした。カメラとマイクがつながっているか確かめて、"
                                  "もう一度「録画開始」を押してください。");
        break;
    case TGraphFailureKind::RecordingFailed:
        text = file.isEmpty() ? QStringLiteral("録画中にエラーが起きました。")
                              : QStringLiteral("ファイル「%1」への録画が途中で止まりました。"
                                               "ディスクの空きと保存先を確かめてください。")
                                    .arg(file);
        break;
    case TGraphFailureKind::EndTimedOut:
        text = QStringLiteral("録画の終わりを書き込む前に時間切れになりました。"
                              "ファイル「%1」は最後まで記録されていない可能性があります。")
                   .arg(file);
        break;
    }
    // The system's reason is shown as the system gives it, below the sentence.
    if (f.reported)
        text += QStringLiteral("\n\n理由: %1").arg(ReasonText(f));
    return WithCode(text, f.code);
}

QString DeviceUnavailableText(const EDeviceUnavailable &error)
{
    const QString advice = QStringLiteral("取り外された可能性があります。接続を確かめて、もう一度「録画開始」を押してください。");
    const QString text = error.Device()
                             ? QStringLiteral("デバイス「") + QString::fromStdString(*error.Device())
                                   + QStringLiteral("」を開けませんでした。") + advice
                             : QStringLiteral("デバイスが見つかりません。") + advice;
    // The user reads the sentence alone; the interface is named below it.
    return text + QStringLiteral("\n\n(IBaseFilter)");
}

QString ErrorText(const std::exception &error)
{
    if (const auto *run = dynamic_cast<const EGraphFailure *>(&error))
        return GraphFailureText(run->Facts());
    if (const auto *device = dynamic_cast<const EDeviceUnavailable *>(&error))
        return DeviceUnavailableText(*device);
    return QString::fromUtf8(error.what());
}
