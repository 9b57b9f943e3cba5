#pragma once

// The installer of a Debian-package install: runs the root helper through
// polkit,
//
//     pkexec /usr/libexec/quillmere/quillmere-update-helper MANIFEST SIGNATURE
//
// with the package's descriptor as its standard input. polkit asks for the
// administrator's password (action com.quillmere.update); the helper checks
// everything again itself and installs with the package manager.

#include <QObject>
#include <QString>
#include <filesystem>

#include "app/shell/update_installer.hpp"

namespace qm {

class PkexecUpdateInstaller : public QObject, public UpdateInstaller {
    Q_OBJECT

public:
    static constexpr const char* deniedText = "Для установки обновления нужен пароль администратора.";
    static constexpr const char* failedText =
        "Не удалось установить обновление. Попробуйте ещё раз или установите пакет Квиллмира вручную.";

    // Where the package puts the helper, and polkit's pkexec.
    static std::filesystem::path standardHelper();
    static std::filesystem::path standardPkexec() { return "/usr/bin/pkexec"; }
    // Whether this program runs from a Debian-package install with its helper.
    static bool available();

    explicit PkexecUpdateInstaller(std::filesystem::path pkexec = standardPkexec(),
                                   std::filesystem::path helper = standardHelper(), QObject* parent = nullptr);

    void install(int descriptor, const SignedUpdate& offer, Done done) override;

private:
    std::filesystem::path pkexec_;
    std::filesystem::path helper_;
};

}  // namespace qm
