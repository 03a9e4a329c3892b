// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A PipeWire sound server with its PulseAudio server, run for one test as ordinary processes under a
// runtime directory of their own, and microphones on it that a test plugs in and pulls out.

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <map>
#include <vector>
#include <memory>

namespace testapp {

class SoundServer {
public:
    // Starts pipewire and pipewire-pulse, and with a session manager WirePlumber too (which needs
    // a message bus: it runs under dbus-run-session), which links streams to their sources.
    explicit SoundServer(bool withSessionManager);
    ~SoundServer();
    SoundServer(const SoundServer &) = delete;
    SoundServer &operator=(const SoundServer &) = delete;

    // Why the server is not running ("pipewire-pulse is not installed", ...); empty when it runs.
    QString unavailable() const { return unavailable_; }
    // The environment that reaches this server and no other.
    QProcessEnvironment environment() const;
    // Points this process at the server, for providers started after the call.
    void useInThisProcess() const;

    // A microphone of that node name and description (no spaces or quotes), offering a tone of
    // `hz`; true once the server lists it.
    bool plugMicrophone(const QString &nodeName, const QString &description, int hz);
    // Ends that microphone's node: the device is gone.
    void pullMicrophone(const QString &nodeName);
    // Whether the server has a node of that name now.
    bool hasNode(const QString &nodeName) const;
    // Loads a module of the server's PulseAudio side (pactl load-module ARGS...); returns its
    // index, empty when it failed. unloadModule() takes it out again.
    QString loadModule(const QStringList &args) const;
    void unloadModule(const QString &index) const;

private:
    QProcess *launch(const QString &program, const QStringList &args);
    static void end(QProcess *p);

    QTemporaryDir runtime_;
    QString unavailable_;
    std::vector<std::unique_ptr<QProcess>> servers_;
    QString run(const QString &program, const QStringList &args) const;
    struct Microphone {
        QString module; // the server's module that makes the node
        std::unique_ptr<QProcess> player;
    };
    std::map<QString, Microphone> microphones_;
};

} // namespace testapp
