#pragma once

// What the updater relies on of the engine that finds, downloads and installs
// new versions of the app: it is made unstarted and started later, offers a
// check the user asks for, says whether it can check now, and calls its
// delegate before it installs, before it relaunches (which the delegate may
// postpone until the tunnel is down) and when an update is given up.
//
// The engines: FeedUpdateEngine (the signed feed, its download and the
// installer), ScriptedUpdateEngine (tests and builds without a feed).

#include <QObject>
#include <QString>
#include <functional>

namespace qm {

// Lives on the Qt thread; every call of the delegate comes there too.
class UpdateWindow;

class UpdateEngine : public QObject {
    Q_OBJECT

public:
    class Delegate {
    public:
        virtual ~Delegate() = default;
        // An update is about to be installed.
        virtual void willInstallUpdate() = 0;
        // The update is installed and the app is to relaunch: answering true
        // postpones the relaunch until `relaunch` is called.
        virtual bool shouldPostponeRelaunch(std::function<void()> relaunch) = 0;
        // The update was given up (`error`: why; not shown by the delegate).
        virtual void didAbortUpdate(const QString& error) = 0;
    };

    using QObject::QObject;

    void setDelegate(Delegate* delegate) { delegate_ = delegate; }
    // Until started the engine checks nothing by itself and cannot check.
    virtual void start() = 0;
    virtual bool canCheckForUpdates() const = 0;
    // The check the user asked for, with the engine's own windows.
    virtual void checkForUpdates() = 0;
    // The engine's own window, when it has one.
    virtual UpdateWindow* window() const { return nullptr; }

signals:
    void canCheckForUpdatesChanged();
    // An update is installed: the program is to start its new build in
    // place of this one (the app's main quits, then starts it).
    void relaunchRequested();

protected:
    Delegate* delegate() const noexcept { return delegate_; }

private:
    Delegate* delegate_ = nullptr;
};

// An engine whose steps a test (or a build without an update feed) drives:
// it can check only once started and when `available`; a check is counted.
class ScriptedUpdateEngine : public UpdateEngine {
    Q_OBJECT

public:
    explicit ScriptedUpdateEngine(bool available, QObject* parent = nullptr)
        : UpdateEngine(parent), available_(available) {}

    void start() override {
        started_ = true;
        emit canCheckForUpdatesChanged();
    }
    bool canCheckForUpdates() const override { return started_ && available_ && !busy_; }
    void checkForUpdates() override { ++checks_; }

    bool started() const noexcept { return started_; }
    int checks() const noexcept { return checks_; }
    // The engine is busy (a check or a download runs) and cannot check.
    void setBusy(bool busy) {
        busy_ = busy;
        emit canCheckForUpdatesChanged();
    }
    // The delegate's calls, as the engine makes them.
    void announceInstall() { delegate()->willInstallUpdate(); }
    // True when the delegate postponed; `relaunched` counts the relaunches.
    bool finishInstall() {
        return delegate()->shouldPostponeRelaunch([this] { ++relaunches_; });
    }
    void abort(const QString& error) { delegate()->didAbortUpdate(error); }
    int relaunches() const noexcept { return relaunches_; }

private:
    bool available_;
    bool started_ = false;
    bool busy_ = false;
    int checks_ = 0;
    int relaunches_ = 0;
};

}  // namespace qm
