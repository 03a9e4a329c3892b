// SPDX-License-Identifier: GPL-2.0-or-later
// Start pressed again and again in one process, with every device provider of the system in use:
// with no sound server, and with PipeWire and its PulseAudio server started for the test. The
// descriptors the process holds and its resident memory stay where the first Starts left them, and
// a microphone the server offers through both of its providers is listed once.

#include "SoundServer.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

namespace {

struct Sample {
    int fds = 0;
    long rssKb = 0;
    long heapKb = -1; // what the allocations hold; -1 where the C library does not say
};

struct Cycles {
    QString cameras, microphones;
    std::map<int, Sample> after; // by Start
    QString error;
};

Cycles RunStarts(const QProcessEnvironment &env, int count)
{
    Cycles c;
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(TESSALINE_START_CYCLES), {QString::number(count)});
    if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        c.error = QStringLiteral("start_cycles ended with %1: %2").arg(p.exitCode()).arg(QString::fromUtf8(p.readAllStandardError()));
        return c;
    }
    for (const QString &line : QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("DEVICES "))) {
            const QString lists = line.mid(8);
            c.cameras = lists.section(QStringLiteral(" | "), 0, 0);
            c.microphones = lists.section(QStringLiteral(" | "), 1);
        } else if (line.startsWith(QLatin1String("START "))) {
            const QStringList f = line.split(QLatin1Char(' '));
            if (f.size() == 8)
                c.after[f[1].toInt()] = Sample{f[3].toInt(), f[5].toLong(), f[7].toLong()};
        }
    }
    return c;
}

} // namespace

class TstDeviceDescriptors : public QObject {
    Q_OBJECT
private slots:
    void flatOverStarts_data()
    {
        QTest::addColumn<bool>("soundServer");
        QTest::newRow("no sound server") << false;
        QTest::newRow("PipeWire with its PulseAudio server") << true;
    }
    void flatOverStarts()
    {
        QFETCH(bool, soundServer);
        std::unique_ptr<testapp::SoundServer> server;
        QTemporaryDir emptyRuntime;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (soundServer) {
            server = std::make_unique<testapp::SoundServer>(true);
            if (!server->unavailable().isEmpty())
                QSKIP(qPrintable(server->unavailable()));
            QVERIFY(server->plugMicrophone(QStringLiteral("desk_mic"), QStringLiteral("Desk_Microphone"), 440));
            env = server->environment();
        } else {
            // Nothing to connect to; a server named explicitly is not started on demand either.
            env.insert(QStringLiteral("XDG_RUNTIME_DIR"), emptyRuntime.path());
            env.insert(QStringLiteral("PULSE_SERVER"), QStringLiteral("unix:") + emptyRuntime.filePath(QStringLiteral("none")));
            env.remove(QStringLiteral("PIPEWIRE_REMOTE"));
        }
        const int warmup = 5, starts = 50;
        const Cycles c = RunStarts(env, warmup + starts);
        QVERIFY2(c.error.isEmpty(), qPrintable(c.error));
        QVERIFY2(c.after.count(warmup) && c.after.count(warmup + starts), "not every Start reported");
        if (soundServer) {
            // Offered by PipeWire's provider and by its PulseAudio provider alike: one line.
            QCOMPARE(c.microphones.split(QLatin1Char(';')).count(QStringLiteral("Desk_Microphone")), 1);
        }
        const Sample base = c.after.at(warmup), last = c.after.at(warmup + starts);
        qInfo("after %d Starts: %d descriptors, %ld kB resident, %ld kB allocated; after %d: %d, %ld kB, %ld kB", warmup,
              base.fds, base.rssKb, base.heapKb, warmup + starts, last.fds, last.rssKb, last.heapKb);
        QVERIFY2(last.fds <= base.fds,
                 qPrintable(QStringLiteral("descriptors %1 after %2 Starts, %3 after %4").arg(base.fds).arg(warmup).arg(last.fds).arg(warmup + starts)));
#if !defined(__SANITIZE_ADDRESS__)
        // Under AddressSanitizer memory shows its quarantine of freed blocks, not the program's.
        // Elsewhere what 50 Starts leave allocated stays within 2 MB (each one that probed the
        // providers afresh left about 120 kB behind; now about 2 kB). Resident memory also holds
        // what the allocator keeps for later, such as a new thread's arena on a busy machine (a
        // step of 2 MB seen once): it is bounded more loosely, where the allocations cannot be read.
        if (last.heapKb >= 0 && base.heapKb >= 0)
            QVERIFY2(last.heapKb - base.heapKb <= 2048,
                     qPrintable(QStringLiteral("allocated memory %1 kB -> %2 kB").arg(base.heapKb).arg(last.heapKb)));
        const long residentBoundKb = last.heapKb >= 0 ? 8192 : 2048;
        QVERIFY2(last.rssKb - base.rssKb <= residentBoundKb,
                 qPrintable(QStringLiteral("resident memory %1 kB -> %2 kB").arg(base.rssKb).arg(last.rssKb)));
#endif
    }
};

QTEST_GUILESS_MAIN(TstDeviceDescriptors)
#include "tst_device_descriptors.moc"
