// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Internal to the media layer: the name of the file a writer records to, held in one place. The
// component sets it at any time; the writer bin takes it when a run begins, as that run's file (the
// run keeps writing where it began, and a name set meanwhile is the next run's), and hands it to its
// file sink. Shared by the component and its writer bin; used from the UI thread and the thread that
// starts the run.

#include <QString>

#include <mutex>

namespace media {

class TargetFile {
public:
    explicit TargetFile(QString name = {}) : name_(std::move(name)) {}

    void setName(const QString &name)
    {
        std::lock_guard<std::mutex> lock(m_);
        name_ = name;
    }
    QString name() const
    {
        std::lock_guard<std::mutex> lock(m_);
        return name_;
    }

private:
    mutable std::mutex m_;
    QString name_;
};

} // namespace media
