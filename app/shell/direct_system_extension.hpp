#pragma once

// Makes sure the tunnel service is ready before the app configures a tunnel:
// the check of where the app runs from, the one activation request that may
// be waiting, and the texts the user sees.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "app/system/extension_activator.hpp"

namespace qm {

// One per process, built by the app's main and handed to the connection
// model; lives on the Qt thread, where activate() is awaited and where the
// activator delivers its answers.
//
// States: not activated (ready false, nothing pending) → waiting (a request
// submitted, its waiter and progress sink kept) → ready (the activator
// reported completion; lasts for the process) or back to not activated (a
// reboot-pending result, a failure, the waiter's cancellation).
class DirectSystemExtension {
public:
    using Progress = std::function<void(const std::string&)>;

    static constexpr std::string_view extensionIdentifier = "com.quillmere.Ferrowin";
    static constexpr std::string_view wrongLocationText = "Перенеси Квиллмир в «Программы», затем запусти его оттуда.";
    static constexpr std::string_view alreadyWaitingText = "Дождись разрешения VPN-расширения в настройках macOS.";
    static constexpr std::string_view approvalHintText =
        "Разреши расширение Квиллмира в настройках macOS → Основные → Объекты входа и расширения → Сетевые расширения.";
    static constexpr std::string_view rebootText = "Перезагрузи Mac, чтобы завершить обновление VPN-расширения.";
    static constexpr std::string_view failurePrefix = "Не удалось включить VPN-расширение: ";

    // Where the program must run from to install a root service: its
    // executable under the install prefix it was built for. A development
    // build (the build tree that the tests and scripts/run use) runs from
    // anywhere.
    struct Location {
        std::filesystem::path executable;
        std::filesystem::path installPrefix;
        bool developmentBuild = false;
    };
    // This program's: /proc/self/exe and the build's configuration.
    static Location currentLocation();
    // True when `location` may activate: a development build, or an
    // executable whose path lies inside the prefix, compared component by
    // component after both are made absolute and normal ("/usr/local" does
    // not contain "/usr/localx/bin/quillmere").
    static bool isInstalled(const Location& location);

    DirectSystemExtension(std::shared_ptr<ExtensionActivator> activator, Location location);
    ~DirectSystemExtension();
    DirectSystemExtension(const DirectSystemExtension&) = delete;
    DirectSystemExtension& operator=(const DirectSystemExtension&) = delete;

    // Returns at once when ready. Otherwise throws OstaError::message with
    // wrongLocationText (not installed) or alreadyWaitingText (another
    // activation waits); else keeps `progress`, submits the request and waits
    // for its end: returns on completion, throws OstaError::message with
    // rebootText or failurePrefix + the description, or cancelledError() when
    // the awaiting task is cancelled (the request itself runs on). While the
    // user must allow the service, `progress` gets approvalHintText.
    boost::asio::awaitable<void> activate(Progress progress);

    bool ready() const noexcept { return state_->ready; }
    bool waiting() const noexcept { return static_cast<bool>(state_->pending); }

private:
    struct State {
        bool ready = false;
        // Resumes the waiter once: none for success, else the error.
        std::function<void(std::exception_ptr)> pending;
        Progress progress;
    };
    void submit(std::function<void(std::exception_ptr)> resume);

    std::shared_ptr<ExtensionActivator> activator_;
    Location location_;
    // Shared with the activator's callbacks, which may outlive this object.
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qm
