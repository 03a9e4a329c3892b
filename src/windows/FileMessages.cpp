// SPDX-License-Identifier: GPL-2.0-or-later
#include "windows/FileMessages.h"

#include <cerrno>
#include <cstring>

QString SystemReasonText(int error)
{
    switch (error) {
    case ENOSPC:
        return QStringLiteral("ディスクの空きがありません");
#ifdef EDQUOT
    case EDQUOT:
        return QStringLiteral("ディスクの使用量の上限に達しました");
#endif
    case EFBIG:
        return QStringLiteral("ファイルの大きさの上限に達しました");
    case EROFS:
        return QStringLiteral("読み取り専用の場所です");
    case EACCES:
    case EPERM:
        return QStringLiteral("書き込みが許可されていません");
    case ENAMETOOLONG:
        return QStringLiteral("名前が長すぎます");
    case EBUSY:
#ifdef ETXTBSY
    case ETXTBSY:
#endif
        return QStringLiteral("ほかのプログラムが使用中です");
    case EIO:
        return QStringLiteral("保存先の読み書きでエラーが起きました");
    case ENODEV:
    case ENXIO:
        return QStringLiteral("保存先の装置が見つかりません");
#ifdef ENOTCONN
    case ENOTCONN:
        return QStringLiteral("保存先との接続が切れました");
#endif
    case ENOENT:
        return QStringLiteral("フォルダーまたはファイルがありません");
    case ENOTDIR:
        return QStringLiteral("途中の名前がフォルダーではありません");
    case EISDIR:
        return QStringLiteral("フォルダーです");
    case EEXIST:
        return QStringLiteral("同じ名前のファイルがすでにあります");
    default:
        return {};
    }
}

int ErrorOfSystemText(const QString &text)
{
    if (text.isEmpty())
        return 0;
    const QString trimmed = text.trimmed();
    for (int e = 1; e < 256; ++e)
        if (trimmed == QString::fromLocal8Bit(std::strerror(e)))
            return e;
    return 0;
}

QString ReasonForUser(int error, const QString &systemText)
{
    if (!error)
        error = ErrorOfSystemText(systemText);
    const QString ja = SystemReasonText(error);
    return ja.isEmpty() ? systemText : ja;
}

namespace {
// What the user can do about a file the system would not open or write, by the system's reason.
QString StartAdvice(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return QStringLiteral("保存先のフォルダーがあるか確かめるか、別のフォルダーを選んでください。");
    case EACCES:
    case EPERM:
    case EROFS:
        return QStringLiteral("書き込みできる別のフォルダーを選んでください。");
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
        return QStringLiteral("ディスクの空きを増やすか、別の保存先を選んでください。");
    case EFBIG:
        return QStringLiteral("別の保存先を選んでください。");
    case ENAMETOOLONG:
        return QStringLiteral("ファイル名やフォルダー名を短くしてください。");
    case EBUSY:
#ifdef ETXTBSY
    case ETXTBSY:
#endif
        return QStringLiteral("ほかのプログラムがこのファイルを使っていないか確かめるか、別のファイル名を選んでください。");
    case EIO:
    case ENODEV:
    case ENXIO:
#ifdef ENOTCONN
    case ENOTCONN:
#endif
        return QStringLiteral("保存先の装置がつながっているか確かめるか、別の保存先を選んでください。");
    default:
        return QStringLiteral("保存先のフォルダーがあり書き込みできるか確かめるか、別のフォルダーを選んでください。");
    }
}
} // namespace

QString StartFileErrorText(TTargetRefusal refusal, const QString &file, int error, const QString &systemText)
{
    switch (refusal) {
    case TTargetRefusal::InUse:
        return QStringLiteral("「%1」は別の録画が書き込み中のため、録画できません。別のファイル名を選んでください。").arg(file);
    case TTargetRefusal::NotRegular:
        return QStringLiteral("「%1」は通常のファイルではない（パイプやデバイスなど）ため、録画先にできません。"
                              "別のファイル名を選んでください。")
            .arg(file);
    case TTargetRefusal::Folder:
        return QStringLiteral("「%1」はフォルダーのため、録画先にできません。別のファイル名を選んでください。").arg(file);
    case TTargetRefusal::None:
        break;
    }
    if (!error)
        error = ErrorOfSystemText(systemText);
    QString text = QStringLiteral("ファイル「%1」に書き込めないため、録画を開始できませんでした。").arg(file) + StartAdvice(error);
    const QString reason = ReasonForUser(error, systemText);
    if (!reason.isEmpty())
        text += QStringLiteral("\n\n理由: %1").arg(reason);
    return text;
}

QString WriteFailedText(const QString &file, const QString &systemText, TRecordedFile outcome)
{
    const QString reason = ReasonForUser(0, systemText);
    const QString ended = reason.isEmpty()
                              ? QStringLiteral("「%1」に書き込めなくなったため、録画を終了しました。").arg(file)
                              : QStringLiteral("「%1」に書き込めなくなったため、録画を終了しました（%2）。").arg(file, reason);
    switch (outcome) {
    case TRecordedFile::Whole:
        return ended + QStringLiteral("ここまでの録画は保存されています。");
    case TRecordedFile::Empty:
        return ended + QStringLiteral("何も記録できなかったため、ファイルは残していません。");
    case TRecordedFile::Kept:
        return ended + QStringLiteral("何も記録できなかったため、元のファイルをそのまま残しています。");
    case TRecordedFile::None:
    case TRecordedFile::Unfinished:
        return ended + QStringLiteral("ファイルの終わりも書き込めなかったため、ここまでの録画は再生できないか、"
                                      "長さが分からずシークできないことがあります。");
    case TRecordedFile::Gone:
    case TRecordedFile::Moved:
    case TRecordedFile::Replaced:
    case TRecordedFile::Damaged:
        return ended + RecordedFileProblemText(file, outcome);
    }
    return ended;
}

QString RecordedFileProblemText(const QString &file, TRecordedFile outcome)
{
    switch (outcome) {
    case TRecordedFile::Gone:
        return QStringLiteral("録画中に「%1」が削除されたため、この録画は保存されていません。").arg(file);
    case TRecordedFile::Moved:
        return QStringLiteral("録画中に「%1」が移動されたか名前を変えられたため、その名前では見つかりません。"
                              "録画は移動先に保存されています。")
            .arg(file);
    case TRecordedFile::Replaced:
        return QStringLiteral("録画中に「%1」が別のファイルに置き換えられたため、この録画は保存されていません"
                              "（置き換えられたファイルには手を付けていません）。")
            .arg(file);
    case TRecordedFile::Damaged:
        return QStringLiteral("録画中に「%1」がほかのプログラムによって切り詰められたか書き換えられたため、"
                              "録画の一部が失われています。")
            .arg(file);
    case TRecordedFile::Unfinished:
        return QStringLiteral("「%1」の終わりを書き込めませんでした。この録画は再生できないか、"
                              "長さが分からずシークできないことがあります。")
            .arg(file);
    case TRecordedFile::Empty:
        return QStringLiteral("「%1」には何も記録できなかったため、ファイルは残していません。").arg(file);
    case TRecordedFile::Kept:
        return QStringLiteral("「%1」には何も記録できなかったため、元のファイルをそのまま残しています。").arg(file);
    case TRecordedFile::None:
    case TRecordedFile::Whole:
        break;
    }
    return {};
}

QString FileSizeLimitNearText(const QString &file, int secondsLeft, qint64 limitBytes)
{
    const double gib = double(limitBytes) / (1024.0 * 1024.0 * 1024.0);
    return QStringLiteral("「%1」の保存先のファイルシステム（FAT）では 1 つのファイルが %2 GB までのため、"
                          "あと約%3秒でこの録画は終わります。長く録画するには NTFS や exFAT の保存先を選んでください。")
        .arg(file)
        .arg(qRound(gib))
        .arg(secondsLeft);
}
