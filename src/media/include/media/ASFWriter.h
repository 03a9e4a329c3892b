// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The WMV writer: WMV2 video and WMA v2 audio in an ASF file, configured from a profile.

#include "media/FilterGraph.h"
#include "records/ProfileManager.h"

#include <QString>
#include <memory>

enum TWMPofiles { wmp_V80_255VideoPDA, wmp_V80_56Video };
TGUID ProfileGuid(TWMPofiles p);

class IConfigAsfWriter {
public:
    virtual ~IConfigAsfWriter() = default;
    virtual bool ConfigureFilterUsingProfile(const std::shared_ptr<IWMProfile> &profile) = 0;
    virtual bool ConfigureFilterUsingProfileGuid(const TGUID &id) = 0;
    // The settings the writer encodes with now.
    virtual WMProfileSettings CurrentProfile() const = 0;
};

struct TASFWriterPrivate;

class TASFWriter : public TLinkedComponent {
public:
    explicit TASFWriter(const QString &name, TFilterGraph *graph = nullptr);
    ~TASFWriter() override;

    TWMPofiles Profile = wmp_V80_255VideoPDA; // applied when the writer filter is created

    QString FileName() const { return fileName_; }
    // Stores the name; passes it to the writer filter at once when it exists. Never opens a file.
    void SetFileName(const QString &name);

    // The writer filter's configuration; raises EIntfCastError("IConfigAsfWriter") when the graph
    // is inactive.
    IConfigAsfWriter *AsConfigAsfWriter();

    // Video frames lost in the last recording (the camera's or the writer's drops, and pictures
    // missing at its end); set when the graph stops, 0 while none were lost.
    quint64 FramesLost() const;

protected:
    IBaseFilter *CurrentFilter() const override;
    void CreateFilter(media::GraphContext &ctx) override;
    void ReleaseFilter(media::GraphContext &ctx) override;

private:
    QString fileName_ = QStringLiteral("sample.wmv");
    std::unique_ptr<TASFWriterPrivate> d;
};
