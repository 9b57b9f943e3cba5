#pragma once

// What the support chat tests share: the community model fixture (the fake
// community service over pinned HTTPS on loopback, virtual time, the Qt
// thread's executor) with a chat model over it, in a fixed time zone (UTC+3),
// with a scripted device access and a recorded push delegate.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QTimeZone>

#include "app/community/views/pim_remote_photos.hpp"
#include "app/shell/photo_sources.hpp"
#include "app/shell/recording_push_delegate.hpp"
#include "app/support/pim_support_chat_model.hpp"
#include "platform/core/osta_error.hpp"
#include "tests/app/community/views/community_model_fixture.hpp"
#include "tests/app/support/virtual_time_pump.hpp"

namespace qm::test {

// `count` messages "s1" ... from support, a minute apart, from `from`.
inline std::vector<FakeSupportMessage> supportThread(int count, int from = 1) {
    std::vector<FakeSupportMessage> messages;
    for (int i = from; i < from + count; ++i) {
        FakeSupportMessage message;
        message.id = "s" + std::to_string(i);
        message.text = "Ответ " + std::to_string(i);
        message.at = "2026-05-28T10:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + ":00Z";
        messages.push_back(message);
    }
    return messages;
}

class SupportChatFixture : public CommunityModelFixture {
public:
    SupportChatFixture() : photos(api(), mainActor.get_executor()) {
        chat.use(services());
        chat.setActive(true);
    }

    PimSupportChatModel::Services services() {
        PimSupportChatModel::Services made{.api = api(), .executor = mainActor.get_executor()};
        made.timers = &runtime.timers();
        made.ensureAccess = [this]() -> boost::asio::awaitable<DeviceAccess> {
            ++accessAsks;
            if (accessFailure) throw *accessFailure;
            co_return DeviceAccess{};
        };
        made.pendingStatusText = [this] { return pendingStatus; };
        made.push = push;
        made.photos = &photos;
        made.files = &files;
        made.now = [time = time] { return time->now(); };
        made.calendar = SupportCalendar(QTimeZone(3 * 3600));
        return made;
    }

    std::vector<std::string> shownIDs() {
        std::vector<std::string> ids;
        for (const auto& message : chat.messages()->items()) ids.push_back(message.id);
        return ids;
    }
    // The support pages asked for, each as its query text.
    std::vector<std::string> pageQueries() const {
        std::vector<std::string> queries;
        for (const auto& request : plane.requests(std::string(FakeCommunity::base) + "support")) {
            if (request.method != "GET") continue;
            const auto mark = request.target.find('?');
            queries.push_back(mark == std::string::npos ? "" : request.target.substr(mark + 1));
        }
        return queries;
    }
    // Lets virtual time pass with the Qt thread turning.
    void pass(double seconds) { ASSERT_TRUE(advanceProcessing(*time, seconds)); }
    // Lets `step` seconds pass at a time until `condition` holds (at most
    // four steps): a loop that is still finishing a request when time moves
    // sleeps from its own later start.
    bool passUntil(double step, const std::function<bool()>& condition) {
        for (int round = 0; round < 4; ++round) {
            if (!advanceProcessing(*time, step)) return false;
            if (processUntil(condition, 1000)) return true;
        }
        return false;
    }

    std::optional<Error> accessFailure;
    int accessAsks = 0;
    std::optional<std::string> pendingStatus;
    std::shared_ptr<RecordingPushDelegate> push = std::make_shared<RecordingPushDelegate>();
    PimRemotePhotos photos;
    PhotoSources files;
    PimSupportChatModel chat;
};

}  // namespace qm::test
