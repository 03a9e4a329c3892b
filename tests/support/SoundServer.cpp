// SPDX-License-Identifier: GPL-2.0-or-later
#include "SoundServer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

#include <csignal>
#include <functional>
#include <unistd.h>

namespace testapp {

namespace {

bool WaitFor(const std::function<bool()> &done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QThread::msleep(50);
    }
    return true;
}

} // namespace

SoundServer::SoundServer(bool withSessionManager)
{
    QStringList needed{QStringLiteral("pipewire"), QStringLiteral("pipewire-pulse"), QStringLiteral("pw-cli"),
                       QStringLiteral("pw-link"), QStringLiteral("pactl"), QStringLiteral("gst-launch-1.0")};
    if (withSessionManager)
        needed << QStringLiteral("wireplumber") << QStringLiteral("dbus-run-session");
    for (const QString &program : needed) {
        if (QStandardPaths::findExecutable(program).isEmpty()) {
            unavailable_ = program + QStringLiteral(" is not installed");
            return;
        }
    }
    if (!runtime_.isValid()) {
        unavailable_ = QStringLiteral("no temporary folder for the runtime directory");
        return;
    }
    launch(QStringLiteral("pipewire"), {});
    if (!WaitFor([this] { return QFileInfo::exists(runtime_.filePath(QStringLiteral("pipewire-0"))); }, 10000)) {
        unavailable_ = QStringLiteral("pipewire did not start");
        return;
    }
    if (withSessionManager)
        launch(QStringLiteral("dbus-run-session"), {QStringLiteral("--"), QStringLiteral("wireplumber")});
    launch(QStringLiteral("pipewire-pulse"), {});
    if (!WaitFor([this] { return QFileInfo::exists(runtime_.filePath(QStringLiteral("pulse/native"))); }, 10000))
        unavailable_ = QStringLiteral("pipewire-pulse did not start");
}

SoundServer::~SoundServer()
{
    for (auto &[name, m] : microphones_)
        end(m.player.get());
    // The clients before the server.
    for (auto it = servers_.rbegin(); it != servers_.rend(); ++it)
        end(it->get());
}

QProcessEnvironment SoundServer::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime_.path());
    for (const char *name : {"PULSE_SERVER", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"})
        env.remove(QString::fromLatin1(name));
    return env;
}

void SoundServer::useInThisProcess() const
{
    qputenv("XDG_RUNTIME_DIR", runtime_.path().toLocal8Bit());
    for (const char *name : {"PULSE_SERVER", "PIPEWIRE_REMOTE", "PIPEWIRE_RUNTIME_DIR"})
        qunsetenv(name);
}

QProcess *SoundServer::launch(const QString &program, const QStringList &args)
{
    auto p = std::make_unique<QProcess>();
    p->setProcessEnvironment(environment());
    p->setWorkingDirectory(runtime_.path());
    p->setStandardOutputFile(QProcess::nullDevice());
    p->setStandardErrorFile(runtime_.filePath(QFileInfo(program).fileName() + QStringLiteral(".log")));
    // A session of its own, so that ending it ends what it started (dbus-run-session's bus).
    p->setChildProcessModifier([] { ::setsid(); });
    p->start(program, args);
    p->waitForStarted(5000);
    QProcess *raw = p.get();
    servers_.push_back(std::move(p));
    return raw;
}

void SoundServer::end(QProcess *p)
{
    if (!p || p->state() == QProcess::NotRunning)
        return;
    ::kill(-pid_t(p->processId()), SIGTERM);
    if (!p->waitForFinished(3000)) {
        ::kill(-pid_t(p->processId()), SIGKILL);
        p->waitForFinished(3000);
    }
}

bool SoundServer::hasNode(const QString &nodeName) const
{
    QProcess ls;
    ls.setProcessEnvironment(environment());
    ls.start(QStringLiteral("pw-cli"), {QStringLiteral("ls"), QStringLiteral("Node")});
    if (!ls.waitForFinished(5000))
        return false;
    return QString::fromUtf8(ls.readAllStandardOutput()).contains(QStringLiteral("node.name = \"%1\"").arg(nodeName));
}

QString SoundServer::run(const QString &program, const QStringList &args) const
{
    QProcess p;
    p.setProcessEnvironment(environment());
    p.start(program, args);
    if (!p.waitForFinished(5000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return {};
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

QString SoundServer::loadModule(const QStringList &args) const
{
    if (!unavailable_.isEmpty())
        return {};
    return run(QStringLiteral("pactl"), QStringList{QStringLiteral("load-module")} + args);
}

void SoundServer::unloadModule(const QString &index) const
{
    run(QStringLiteral("pactl"), {QStringLiteral("unload-module"), index});
}

bool SoundServer::plugMicrophone(const QString &nodeName, const QString &description, int hz)
{
    if (!unavailable_.isEmpty())
        return false;
    // A virtual source, as virtual microphones are made: a node of the server's own that passes on
    // what is played into it. A player linked to its input gives it the tone.
    Microphone m;
    m.module = run(QStringLiteral("pactl"), {QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                                             QStringLiteral("sink_name=") + nodeName,
                                             QStringLiteral("sink_properties=device.description=") + description,
                                             QStringLiteral("media.class=Audio/Source/Virtual"),
                                             QStringLiteral("channel_map=mono")});
    if (m.module.isEmpty())
        return false;
    m.player = std::make_unique<QProcess>();
    m.player->setProcessEnvironment(environment());
    m.player->setStandardOutputFile(QProcess::nullDevice());
    m.player->setStandardErrorFile(QProcess::nullDevice());
    m.player->setChildProcessModifier([] { ::setsid(); });
    // gst-launch-1.0 joins its arguments into one description, so the names a test gives have no
    // spaces or quotes.
    const QString player = nodeName + QStringLiteral("_tone");
    m.player->start(QStringLiteral("gst-launch-1.0"),
                    {QStringLiteral("-q"), QStringLiteral("audiotestsrc"), QStringLiteral("is-live=true"),
                     QStringLiteral("freq=%1").arg(hz), QStringLiteral("!"), QStringLiteral("audio/x-raw,channels=1"),
                     QStringLiteral("!"), QStringLiteral("pipewiresink"),
                     QStringLiteral("stream-properties=props,node.name=%1,node.autoconnect=(string)false").arg(player)});
    if (!m.player->waitForStarted(5000))
        return false;
    microphones_[nodeName] = std::move(m);
    const QString out = player + QStringLiteral(":output_MONO");
    if (!WaitFor([&] { return run(QStringLiteral("pw-link"), {QStringLiteral("-o")}).contains(out); }, 10000))
        return false;
    run(QStringLiteral("pw-link"), {out, nodeName + QStringLiteral(":input_MONO")});
    return WaitFor([&] { return hasNode(nodeName); }, 10000);
}

void SoundServer::pullMicrophone(const QString &nodeName)
{
    auto it = microphones_.find(nodeName);
    if (it == microphones_.end())
        return;
    run(QStringLiteral("pactl"), {QStringLiteral("unload-module"), it->second.module});
    end(it->second.player.get());
    microphones_.erase(it);
    WaitFor([&] { return !hasNode(nodeName); }, 5000);
}

} // namespace testapp
