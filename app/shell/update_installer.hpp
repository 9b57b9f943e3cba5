#pragma once

// Where a downloaded, checked update goes: the installer takes the package
// as an open descriptor (never a path) with the offer's signed texts, and
// answers once, on the Qt thread: no error when installed, else the text for
// the user.
//
// The installers: PkexecUpdateInstaller (a Debian-package install: the root
// helper through polkit) and RecordingUpdateInstaller (a development build
// and the tests: it reads the package, keeps what it got, and "installs" it).

#include <QObject>
#include <QString>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/update/update_feed.hpp"

namespace qm {

class UpdateInstaller {
public:
    using Done = std::function<void(std::optional<QString> error)>;

    virtual ~UpdateInstaller() = default;
    // `descriptor` stays open until `done` has been called.
    virtual void install(int descriptor, const SignedUpdate& offer, Done done) = 0;
};

class RecordingUpdateInstaller : public UpdateInstaller {
public:
    struct Installed {
        std::string version;
        std::string package;  // the bytes read from the descriptor
    };

    void install(int descriptor, const SignedUpdate& offer, Done done) override {
        Installed installed{offer.manifest.version, {}};
        char buffer[65536];
        ssize_t got = 0;
        while ((got = ::pread(descriptor, buffer, sizeof buffer, static_cast<off_t>(installed.package.size()))) > 0) {
            installed.package.append(buffer, static_cast<std::size_t>(got));
        }
        if (failWith_) {
            done(*failWith_);
            return;
        }
        installs_.push_back(std::move(installed));
        done(std::nullopt);
    }

    // The next installs fail with this text (none: they succeed).
    void failWith(std::optional<QString> text) { failWith_ = std::move(text); }
    const std::vector<Installed>& installs() const noexcept { return installs_; }

private:
    std::optional<QString> failWith_;
    std::vector<Installed> installs_;
};

}  // namespace qm
