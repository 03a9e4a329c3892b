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

// What became of the last recording's file, as the writer found it once the file was closed.
enum class TRecordedFile {
    None,       // nothing recorded since the writer was made
    Whole,      // complete under its name (after a failed write: finished with what reached the disk)
    Unfinished, // a write failed and the file's end could not be written either: its header is the
                // one written at the start, so players may not find its length or seek in it
    Gone,       // deleted while recording (the file or its folder): nothing of it is left
    Moved,      // moved or renamed while recording: whole, under a name the writer does not know
    Replaced,   // another file was put under its name while recording; that file was left alone
    Damaged,    // emptied or cut short from outside while recording: part of it is missing or zeros
    Empty,      // nothing but its header could be written, and the file (new to this recording)
                // was removed
    Kept,       // nothing but its header could be written, and the file that was under the name
                // before (which the recording was to replace) is left as it was
};

struct TASFWriterPrivate;

class TASFWriter : public TLinkedComponent {
public:
    explicit TASFWriter(const QString &name, TFilterGraph *graph = nullptr);
    ~TASFWriter() override;

    TWMPofiles Profile = wmp_V80_255VideoPDA; // applied when the writer filter is created

    QString FileName() const;
    // Stores the name; the writer takes it when a run begins (a run under way keeps its file).
    // Never opens a file.
    void SetFileName(const QString &name);

    // The writer filter's configuration; raises EIntfCastError("IConfigAsfWriter") when the graph
    // is inactive.
    IConfigAsfWriter *AsConfigAsfWriter();

    // Video frames lost in the last recording (the camera's or the writer's drops, and pictures
    // missing at its end); set when the graph stops, 0 while none were lost.
    quint64 FramesLost() const;
    // The last recording's file once the graph has stopped (see TRecordedFile).
    TRecordedFile RecordedFile() const;

protected:
    IBaseFilter *CurrentFilter() const override;
    void CreateFilter(media::GraphContext &ctx) override;
    void ReleaseFilter(media::GraphContext &ctx) override;

private:
    std::unique_ptr<TASFWriterPrivate> d;
};
