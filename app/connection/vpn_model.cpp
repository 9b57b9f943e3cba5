#include "app/connection/vpn_model.hpp"

#include <QDebug>

#include <boost/asio/co_spawn.hpp>

#include "shared/connectionstate/core_services.hpp"
#include "shared/controlplane/vpn_data_consent.hpp"

namespace qm {

VPNModel::VPNModel(CoreServices& services, QtExecutor executor, QObject* parent)
    : QObject(parent), services_(services), executor_(executor.boundTo(this)) {}

boost::asio::awaitable<void> VPNModel::loadSavedState() {
    // Without the consent nothing below may reach the service, and the model stays idle.
    if (!hasVPNDataConsent(services_.defaults())) {
        emit savedStateLoaded();
        co_return;
    }
    // Seam: the connection control's start-up steps (the stored access, the
    // tunnel configuration and its status, the updater, the resume after an
    // update) go here.
    emit savedStateLoaded();
}

void VPNModel::startLoadSavedState() {
    boost::asio::co_spawn(executor_, loadSavedState(), [](std::exception_ptr failure) {
        // loadSavedState() publishes its own failures; anything escaping it is a fault.
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            qCritical() << "The start-up step failed:" << e.what();
        }
    });
}

}  // namespace qm
