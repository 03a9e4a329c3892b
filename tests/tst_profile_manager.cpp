// SPDX-License-Identifier: GPL-2.0-or-later
// The profile manager: system profiles by GUID, the two-call save, and the parser's refusals.

#include "records/FrameFormat.h"
#include "records/ProfileManager.h"

#include <QDomDocument>
#include <QtTest>

#include <functional>

namespace {

QDomElement child(const QDomElement &e, int i)
{
    QDomElement c = e.firstChildElement();
    while (!c.isNull() && i-- > 0)
        c = c.nextSiblingElement();
    return c;
}

std::u16string saved(IWMProfileManager &manager, const IWMProfile &profile)
{
    uint32_t length = 0;
    if (!manager.SaveProfile(profile, nullptr, &length) || length == 0)
        return {};
    std::u16string buffer(length, u'x');
    if (!manager.SaveProfile(profile, buffer.data(), &length))
        return {};
    return buffer;
}

// The 56Video text with the builder's rewrite applied, then `edit` on the document.
QString edited(const std::function<void(QDomDocument &)> &edit, int w = 640, int h = 480)
{
    auto manager = WMCreateProfileManager();
    auto p = manager->LoadProfileByID(WMProfile_V80_56Video);
    QDomDocument doc;
    doc.setContent(QString::fromStdU16String(p->Text()).trimmed());
    QDomElement root = doc.documentElement();
    child(root, 0).setAttribute("bitrate", "18360");
    child(root, 1).setAttribute("bitrate", "343466");
    QDomElement vih = child(child(child(root, 1), 1), 0);
    vih.setAttribute("dwbitrate", "343466");
    for (int i : {0, 1}) {
        child(vih, i).setAttribute("right", QString::number(w));
        child(vih, i).setAttribute("bottom", QString::number(h));
    }
    child(vih, 2).setAttribute("biwidth", QString::number(w));
    child(vih, 2).setAttribute("biheight", QString::number(h));
    if (edit)
        edit(doc);
    return doc.toString();
}

QDomElement videoInfo(QDomDocument &d)
{
    return child(child(child(d.documentElement(), 1), 1), 0);
}

} // namespace

class TestProfileManager : public QObject {
    Q_OBJECT

private slots:
    void systemProfiles_data()
    {
        QTest::addColumn<int>("which");
        QTest::addColumn<int>("width");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("videoBitrate");
        QTest::addColumn<int>("audioBitrate");
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::newRow("56Video") << 0 << 176 << 144 << 32000 << 24000 << 16000 << 1;
        QTest::newRow("255VideoPDA") << 1 << 208 << 160 << 223000 << 32000 << 22050 << 2;
    }
    void systemProfiles()
    {
        QFETCH(int, which);
        const TGUID id = which == 0 ? WMProfile_V80_56Video : WMProfile_V80_255VideoPDA;
        auto manager = WMCreateProfileManager();
        auto p = manager->LoadProfileByID(id);
        QVERIFY(p);
        const WMProfileSettings &s = p->Settings();
        QTEST(s.Width, "width");
        QTEST(s.Height, "height");
        QTEST(s.VideoBitrate, "videoBitrate");
        QTEST(s.AudioBitrate, "audioBitrate");
        QTEST(s.AudioSampleRate, "rate");
        QTEST(s.AudioChannels, "channels");
        QCOMPARE(s.FpsNumerator(), 30);
        QCOMPARE(s.FpsDenominator(), 1);
        QCOMPARE(s.VideoCodec, QString("wmv2"));
        QCOMPARE(s.AudioCodec, QString("wmav2"));
        QCOMPARE(p->ProfileID().Data1, id.Data1);

        // Two calls: the length counts the NUL; the text comes with it, indented, ending in a
        // line break; the structure sits where the builder looks for it.
        uint32_t length = 0;
        QVERIFY(manager->SaveProfile(*p, nullptr, &length));
        QCOMPARE(length, uint32_t(p->Text().size() + 1));
        std::u16string small(length - 1, u'x');
        uint32_t smallLength = length - 1;
        QVERIFY(!manager->SaveProfile(*p, small.data(), &smallLength));
        QCOMPARE(smallLength, length);
        const std::u16string text = saved(*manager, *p);
        QCOMPARE(text.size(), size_t(length));
        QCOMPARE(text.back(), u'\0');
        QCOMPARE(text[text.size() - 2], u'\n');
        QVERIFY(text.find(u"\n    <streamconfig") != std::u16string::npos);

        QDomDocument doc;
        QVERIFY(doc.setContent(QString::fromStdU16String(text.substr(0, text.size() - 1)).trimmed()));
        const QDomElement root = doc.documentElement();
        QCOMPARE(root.tagName(), QString("profile"));
        QCOMPARE(child(root, 0).attribute("majortype"), QString("{73647561-0000-0010-8000-00AA00389B71}"));
        QCOMPARE(child(root, 0).attribute("bitrate").toInt(), s.AudioBitrate);
        QCOMPARE(child(root, 1).attribute("bitrate").toInt(), s.VideoBitrate);
        QCOMPARE(child(child(root, 1), 0).tagName(), QString("videomediaprops"));
        const QDomElement vih = child(child(child(root, 1), 1), 0);
        QCOMPARE(vih.tagName(), QString("videoinfoheader"));
        QCOMPARE(vih.attribute("dwbitrate").toInt(), s.VideoBitrate);
        QCOMPARE(vih.attribute("avgtimeperframe"), QString("333333"));
        QCOMPARE(child(vih, 0).tagName(), QString("rcsource"));
        QCOMPARE(child(vih, 1).tagName(), QString("rctarget"));
        QCOMPARE(child(vih, 1).attribute("right").toInt(), s.Width);
        QCOMPARE(child(vih, 2).tagName(), QString("bitmapinfoheader"));
        QCOMPARE(child(vih, 2).attribute("biheight").toInt(), s.Height);
        QCOMPARE(child(vih, 2).attribute("bicompression"), QString("WMV2"));
    }

    void unknownIdGivesNothing()
    {
        auto manager = WMCreateProfileManager();
        TGUID other = WMProfile_V80_56Video;
        other.Data4[7] ^= 1;
        QVERIFY(!manager->LoadProfileByID(other));
        QVERIFY(!manager->LoadProfileByID(TGUID{}));
    }

    void rewrittenTextLoads()
    {
        auto manager = WMCreateProfileManager();
        const QString text = edited({});
        auto p = manager->LoadProfileByData(text.toStdU16String());
        QVERIFY(p);
        QCOMPARE(p->Settings().Width, 640);
        QCOMPARE(p->Settings().Height, 480);
        QCOMPARE(p->Settings().VideoBitrate, 343466);
        QCOMPARE(p->Settings().AudioBitrate, 18360);
        QCOMPARE(p->Settings().AudioSampleRate, 16000);
        QCOMPARE(p->Settings().FpsNumerator(), 30);
        QCOMPARE(p->ProfileID().Data1, 0u);
        QCOMPARE(p->ProfileID().Data2, 0);
        QCOMPARE(QString::fromStdU16String(p->Text()), text);
    }

    void frameRateFromAvgTimePerFrame_data()
    {
        QTest::addColumn<qint64>("avgTime");
        QTest::addColumn<int>("num");
        QTest::addColumn<int>("den");
        QTest::newRow("30") << qint64(333333) << 30 << 1;
        QTest::newRow("30 rounded up") << qint64(333334) << 30 << 1;
        QTest::newRow("29.97") << qint64(333667) << 30000 << 1001;
        QTest::newRow("25") << qint64(400000) << 25 << 1;
        QTest::newRow("15") << qint64(666667) << 15 << 1;
        QTest::newRow("odd") << qint64(350000) << 200 << 7; // 10^7 / 350000 reduced
    }
    void frameRateFromAvgTimePerFrame()
    {
        QFETCH(qint64, avgTime);
        WMProfileSettings s;
        s.AvgTimePerFrame = avgTime;
        QTEST(s.FpsNumerator(), "num");
        QTEST(s.FpsDenominator(), "den");
    }

    // The one rule the profiles and the media type records share, at its ends: no duration, rates
    // above the usual ones, and durations whose fraction does not fit.
    void frameRateOfEdges_data()
    {
        QTest::addColumn<qint64>("avgTime");
        QTest::addColumn<int>("num");
        QTest::addColumn<int>("den");
        QTest::newRow("zero") << qint64(0) << 0 << 1;
        QTest::newRow("negative") << qint64(-333333) << 0 << 1;
        QTest::newRow("1 fps") << qint64(10000000) << 1 << 1;
        QTest::newRow("300 fps") << qint64(33333) << 300 << 1;
        QTest::newRow("59.94") << qint64(166833) << 60000 << 1001;
        QTest::newRow("one in 1000 s") << qint64(10000000000) << 1 << 1000;
        QTest::newRow("too long to fit") << qint64(10000000) * 4096 + 1 << 0 << 1;
    }
    void frameRateOfEdges()
    {
        QFETCH(qint64, avgTime);
        const FrameRate r = FrameRateOf(avgTime);
        QTEST(r.num, "num");
        QTEST(r.den, "den");
    }

    // Texts the writer cannot encode give no profile, and never an exception.
    void refusals_data()
    {
        QTest::addColumn<QString>("text");
        auto attr = [](std::function<QDomElement(QDomDocument &)> at, const char *name, const char *value) {
            return edited([=](QDomDocument &d) { at(d).setAttribute(name, value); });
        };
        auto audio = [](QDomDocument &d) { return child(d.documentElement(), 0); };
        auto video = [](QDomDocument &d) { return child(d.documentElement(), 1); };
        auto wfx = [](QDomDocument &d) { return child(child(child(d.documentElement(), 0), 0), 0); };
        auto bih = [](QDomDocument &d) { return child(videoInfo(d), 2); };

        QTest::newRow("empty") << QString();
        QTest::newRow("not xml") << QString("hello");
        QTest::newRow("truncated") << edited({}).left(200);
        QTest::newRow("wrong root") << QString(edited({})).replace("<profile", "<profil").replace("</profile>", "</profil>");
        QTest::newRow("entity declaration")
            << QString("<!DOCTYPE profile [<!ENTITY a \"aaaa\">]>") + edited({}).replace("ja-jp", "&a;");
        QTest::newRow("missing video stream") << edited([](QDomDocument &d) {
            d.documentElement().removeChild(child(d.documentElement(), 1));
        });
        QTest::newRow("extra stream") << edited([](QDomDocument &d) {
            d.documentElement().appendChild(child(d.documentElement(), 1).cloneNode());
        });
        QTest::newRow("streams swapped") << edited([](QDomDocument &d) {
            d.documentElement().appendChild(child(d.documentElement(), 0));
        });
        QTest::newRow("missing rctarget") << edited([](QDomDocument &d) {
            videoInfo(d).removeChild(child(videoInfo(d), 1));
        });
        QTest::newRow("audio bitrate text") << attr(audio, "bitrate", "fast");
        QTest::newRow("audio bitrate zero") << attr(audio, "bitrate", "0");
        QTest::newRow("audio bitrate negative") << attr(audio, "bitrate", "-18360");
        QTest::newRow("video bitrate separators") << attr(video, "bitrate", "343,466");
        QTest::newRow("video bitrate spaces") << attr(video, "bitrate", " 343466");
        QTest::newRow("video bitrate zero") << attr(video, "bitrate", "0");
        QTest::newRow("video bitrate negative") << attr(video, "bitrate", "-343466");
        QTest::newRow("video bitrate overflow") << attr(video, "bitrate", "99999999999");
        QTest::newRow("dwbitrate zero") << attr(videoInfo, "dwbitrate", "0");
        QTest::newRow("width zero") << edited({}, 0, 480);
        QTest::newRow("width odd") << edited({}, 641, 480);
        QTest::newRow("height negative") << edited({}, 640, -480);
        QTest::newRow("height odd") << edited({}, 640, 481);
        QTest::newRow("too wide") << edited({}, 4098, 480);
        QTest::newRow("too tall") << edited({}, 640, 8192);
        QTest::newRow("rect disagrees with bitmap") << attr([](QDomDocument &d) { return child(videoInfo(d), 1); }, "right", "320");
        QTest::newRow("video codec") << attr(bih, "bicompression", "WMV3");
        QTest::newRow("video subtype") << attr([](QDomDocument &d) { return child(child(d.documentElement(), 1), 1); },
                                               "subtype", "{33564D57-0000-0010-8000-00AA00389B71}");
        QTest::newRow("audio codec") << attr(wfx, "wFormatTag", "354");
        QTest::newRow("audio channels") << attr(wfx, "nChannels", "6");
        QTest::newRow("audio rate") << attr(wfx, "nSamplesPerSec", "12345");
        QTest::newRow("no avgtimeperframe") << edited([](QDomDocument &d) { videoInfo(d).removeAttribute("avgtimeperframe"); });
        QTest::newRow("avgtimeperframe zero") << attr(videoInfo, "avgtimeperframe", "0");
        QTest::newRow("avgtimeperframe negative") << attr(videoInfo, "avgtimeperframe", "-333333");
        QTest::newRow("huge text") << edited({}) + QString(70000, QChar(' '));
    }
    void refusals()
    {
        QFETCH(QString, text);
        auto manager = WMCreateProfileManager();
        std::shared_ptr<IWMProfile> p;
        try {
            p = manager->LoadProfileByData(text.toStdU16String());
        } catch (...) {
            QFAIL("LoadProfileByData raised");
        }
        QVERIFY(!p);
    }
};

QTEST_GUILESS_MAIN(TestProfileManager)
#include "tst_profile_manager.moc"
