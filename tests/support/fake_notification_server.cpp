/*
 * Plays the desktop notification service over sd-bus so that a test can inspect what a client sent
 * and act as the user. The constructor exports the method table and takes the name before starting
 * the peer, after which answerNotify decodes incoming calls into a log and hands out ids. The test
 * reads that log through calls() and passes an id back to click or close, which build signals in
 * emitSignal. Both sides share the log and the bad-answer flag, so test-side access goes through
 * peer_.with.
 */
#include "tests/support/fake_notification_server.hpp"

#include <systemd/sd-bus.h>

namespace qm::test {
namespace {

constexpr const char* serviceName = "org.freedesktop.Notifications";
constexpr const char* objectPath = "/org/freedesktop/Notifications";
constexpr const char* interfaceName = "org.freedesktop.Notifications";

int onNotify(sd_bus_message* message, void* userdata, sd_bus_error*) {
    return static_cast<FakeNotificationServer*>(userdata)->answerNotify(message);
}

int onServerInformation(sd_bus_message* message, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(message, "ssss", "fake", "quillmere-tests", "1", "1.2");
}

// In the varargs form of "as", the 3 is the number of strings that follow and must change with the
// list.
int onCapabilities(sd_bus_message* message, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(message, "as", 3, "actions", "body", "sound");
}

int onClose(sd_bus_message* message, void*, sd_bus_error*) { return sd_bus_reply_method_return(message, ""); }

// The Notify signature fixes the order in which answerNotify must read: five leading fields
// "susss", the action list "as", the hint map "a{sv}" and the timeout "i". Reads move a cursor
// forward through the message, so none can be left out or swapped.
const sd_bus_vtable notificationsTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", onNotify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetServerInformation", "", "ssss", onServerInformation, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetCapabilities", "", "as", onCapabilities, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CloseNotification", "u", "", onClose, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ActionInvoked", "us", 0),
    SD_BUS_SIGNAL("NotificationClosed", "uu", 0),
    SD_BUS_VTABLE_END,
};

// Reads a{sv}, keeping the entries whose values are strings.
int readHints(sd_bus_message* message, std::map<std::string, std::string>& hints) {
    int r = sd_bus_message_enter_container(message, 'a', "{sv}");
    if (r < 0) return r;
    // Entering returns 0 at the end of the array and a negative value on failure. Both end the
    // loop, and the check after it tells them apart.
    while ((r = sd_bus_message_enter_container(message, 'e', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(message, "s", &key)) < 0) return r;
        const char* contents = nullptr;
        // Peeking reveals the variant's inner type without consuming it. A hint holding a byte
        // gives "y" and is skipped whole, which leaves the cursor at the end of the entry so that
        // it can be exited.
        if ((r = sd_bus_message_peek_type(message, nullptr, &contents)) < 0) return r;
        if (contents && std::string(contents) == "s") {
            const char* value = nullptr;
            if ((r = sd_bus_message_read(message, "v", "s", &value)) < 0) return r;
            hints[key] = value;
        } else if ((r = sd_bus_message_skip(message, "v")) < 0) {
            return r;
        }
        if ((r = sd_bus_message_exit_container(message)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(message);
}

}  // namespace

FakeNotificationServer::FakeNotificationServer(const std::string& address) : peer_(address) {
    if (!peer_.connected()) return;
    // The object is exported before the name is requested, so a client that sees the name appear
    // finds the methods in place.
    available_ = peer_.with([this](sd_bus* bus) {
        return sd_bus_add_object_vtable(bus, &slot_, objectPath, interfaceName, notificationsTable, this) >= 0 &&
               sd_bus_request_name(bus, serviceName, 0) >= 0;
    });
    if (available_) peer_.start();
}

FakeNotificationServer::~FakeNotificationServer() {
    peer_.stop();
    sd_bus_slot_unref(slot_);
}

int FakeNotificationServer::answerNotify(sd_bus_message* message) {
    NotifyCall call;
    const char* application = nullptr;
    const char* icon = nullptr;
    const char* summary = nullptr;
    const char* body = nullptr;
    int r = sd_bus_message_read(message, "susss", &application, &call.replacesId, &icon, &summary, &body);
    if (r < 0) return r;
    call.application = application;
    call.icon = icon;
    call.summary = summary;
    call.body = body;
    // sd_bus_message_read_strv allocates both the array and its strings for the caller, so the
    // strings are freed as they are copied and the array afterwards. The loop also accepts a null
    // array.
    char** actions = nullptr;
    if ((r = sd_bus_message_read_strv(message, &actions)) < 0) return r;
    for (char** action = actions; action && *action; ++action) {
        call.actions.emplace_back(*action);
        free(*action);
    }
    free(actions);
    if ((r = readHints(message, call.stringHints)) < 0) return r;
    if ((r = sd_bus_message_read(message, "i", &call.timeout)) < 0) return r;
    // Ids count up from 1 and replacesId is just recorded: a second call that replaces
    // notification 1 is answered with 2.
    call.id = nextId_++;
    calls_.push_back(call);
    // The call is already logged with its id by now, so calls() shows it even though the client
    // receives a string.
    if (answerBadly_) return sd_bus_reply_method_return(message, "s", "not an id");
    return sd_bus_reply_method_return(message, "u", call.id);
}

std::vector<NotifyCall> FakeNotificationServer::calls() {
    return peer_.with([this](sd_bus*) { return calls_; });
}

void FakeNotificationServer::answerBadly() {
    peer_.with([this](sd_bus*) { answerBadly_ = true; });
}

void FakeNotificationServer::emitSignal(const char* member, const char* types, std::uint32_t id,
                                        const std::string& text) {
    // The meaning of text depends on types: the action for "us", a decimal reason for "uu", and
    // the first of two strings otherwise, where id is unused.
    peer_.with([&](sd_bus* bus) {
        if (std::string(types) == "us") {
            sd_bus_emit_signal(bus, objectPath, interfaceName, member, "us", id, text.c_str());
        } else if (std::string(types) == "uu") {
            // close() made this text with std::to_string, so a reason of 2 travels as "2" and is
            // turned back into the number here.
            sd_bus_emit_signal(bus, objectPath, interfaceName, member, "uu", id,
                               static_cast<std::uint32_t>(std::stoul(text)));
        } else {
            sd_bus_emit_signal(bus, objectPath, interfaceName, member, "ss", text.c_str(), "default");
        }
        sd_bus_flush(bus);
    });
}

void FakeNotificationServer::click(std::uint32_t id, const std::string& action) {
    emitSignal("ActionInvoked", "us", id, action);
}

void FakeNotificationServer::close(std::uint32_t id, std::uint32_t reason) {
    emitSignal("NotificationClosed", "uu", id, std::to_string(reason));
}

void FakeNotificationServer::clickMalformed(const std::string& id) { emitSignal("ActionInvoked", "ss", 0, id); }

// Gives up the name but keeps the connection and the exported object, so calls() still returns the
// log afterwards.
void FakeNotificationServer::leave() {
    peer_.with([](sd_bus* bus) {
        sd_bus_release_name(bus, serviceName);
        sd_bus_flush(bus);
    });
}

}  // namespace qm::test
