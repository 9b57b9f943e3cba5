/*
 * Puts together the app's update engine from a feed address, a public key and an installer, and
 * gives null when one of them can't be had. Values from the identity's development settings go
 * before those compiled in. The installer is chosen last, so a build without a usable feed never
 * asks whether the package helper is available.
 */
#include "app/shell/desktop_update_engine.hpp"

#include <QDebug>

#include "app/shell/feed_update_engine.hpp"
#include "app/shell/pkexec_update_installer.hpp"
#include "shared/connectionstate/core_services.hpp"

namespace qm {
namespace {

// Reads the package like the helper would and keeps nothing: a development
// build installs nothing, it only shows the way through.
class LoggedUpdateInstaller : public RecordingUpdateInstaller {
public:
    void install(int descriptor, const SignedUpdate& offer, Done done) override {
        // The base class does the reading and recording; this wrapper only adds a log line and
        // hands the outcome on unchanged.
        RecordingUpdateInstaller::install(descriptor, offer, [&offer, done](std::optional<QString> error) {
            qInfo().noquote() << "update" << QString::fromStdString(offer.manifest.version)
                              << "checked and recorded; a development build installs nothing";
            done(std::move(error));
        });
    }
};

}  // namespace

std::shared_ptr<UpdateEngine> makeDesktopUpdateEngine(CoreServices& services, QtExecutor executor) {
    const auto& development = services.identity().development;
    const std::string feedText = development.updateFeed.value_or(QUILLMERE_UPDATE_FEED);
    const std::string keyText = development.updateKey.value_or(QUILLMERE_UPDATE_PUBLIC_KEY);
    // An empty feed means that no updates are wanted, so it ends without the warning that a
    // malformed one gets below.
    if (feedText.empty()) return nullptr;
    const auto feed = Url::parse(feedText);
    const auto key = base64::decode(keyText);
    // The length is that of the decoded key: 32 bytes, which is 44 characters of padded base64.
    if (!feed || feed->scheme() != "https" || !key || key->size() != 32) {
        qWarning().noquote() << "the update feed or its key is not usable; updates stay off";
        return nullptr;
    }
    std::shared_ptr<UpdateInstaller> installer;
    // Tested before the package helper, so a development build only records, even on a machine
    // where the helper is available.
    if (QUILLMERE_DEVELOPMENT_BUILD) {
        installer = std::make_shared<LoggedUpdateInstaller>();
    } else if (PkexecUpdateInstaller::available()) {
        installer = std::make_shared<PkexecUpdateInstaller>();
    } else {
        return nullptr;  // not a package install: the package manager updates it
    }
    UpdateFeedSettings feedSettings;
    feedSettings.feed = *feed;
    feedSettings.publicKey = *key;
    feedSettings.anchors = services.trust();
    // The values are matched by position, so their order must follow the fields of Settings.
    FeedUpdateEngine::Settings settings{UpdateFeed(HttpsClient(services.runtime()), std::move(feedSettings)),
                                        update::RunningVersion::own(),
                                        services.identity().places.cachesDirectory / "updates",
                                        {},
                                        std::move(installer)};
    return std::make_shared<FeedUpdateEngine>(executor, std::move(settings));
}

}  // namespace qm
