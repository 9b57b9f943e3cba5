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
    // The texts the user sees. On Linux the app is installed from its
    // package, and the system allows the tunnel service once the
    // administrator's password is given in the system's prompt.
    static constexpr std::string_view wrongLocationText =
        "Установи Квиллмир из пакета, затем запусти его из меню приложений.";
    static constexpr std::string_view alreadyWaitingText =
        "Дождись разрешения VPN-расширения: введи пароль администратора в открытом окне.";
    static constexpr std::string_view approvalHintText =
        "Разреши расширение Квиллмира: введи пароль администратора, когда система его спросит.";
    static constexpr std::string_view rebootText = "Перезагрузи компьютер, чтобы завершить обновление VPN-расширения.";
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
