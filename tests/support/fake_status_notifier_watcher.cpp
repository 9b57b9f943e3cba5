/*
 * Acts as the tray's watcher on a test bus and also as the host that looks at the registered
 * items. An item announces itself through answerRegisterItem, which stores the bus name to reach
 * it by, and the test takes that name from registrations(). It then passes the name to
 * toolTipTitle, title, iconPixmaps or activate, which call back into the item over the same peer
 * connection. The property readers share getProperty and must release the reply it gives them.
 */
#include "tests/support/fake_status_notifier_watcher.hpp"

#include <systemd/sd-bus.h>

namespace qm::test {
namespace {

constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* watcherPath = "/StatusNotifierWatcher";
constexpr const char* itemInterface = "org.kde.StatusNotifierItem";
constexpr const char* itemPath = "/StatusNotifierItem";
// Five seconds, in the microseconds sd_bus_call expects, so an item that never answers fails the
// query instead of hanging the test.
constexpr std::uint64_t callTimeoutMicroseconds = 5'000'000;

int onRegisterItem(sd_bus_message* message, void* userdata, sd_bus_error*) {
    return static_cast<FakeStatusNotifierWatcher*>(userdata)->answerRegisterItem(message);
}

int onRegisterHost(sd_bus_message* message, void*, sd_bus_error*) { return sd_bus_reply_method_return(message, ""); }

// sd-bus takes a "b" argument as an int, hence 1. The getters append just the bare value, since
// sd-bus wraps it in the variant itself.
int hostRegistered(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 1);
}

int protocolVersion(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "i", 0);
}

// The 0 is the element count, so this property reads as an empty list whatever has registered.
int registeredItems(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "as", 0);
}

const sd_bus_vtable watcherTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("RegisterStatusNotifierItem", "s", "", onRegisterItem, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RegisterStatusNotifierHost", "s", "", onRegisterHost, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_PROPERTY("IsStatusNotifierHostRegistered", "b", hostRegistered, 0, 0),
    SD_BUS_PROPERTY("ProtocolVersion", "i", protocolVersion, 0, 0),
    SD_BUS_PROPERTY("RegisteredStatusNotifierItems", "as", registeredItems, 0, 0),
    SD_BUS_SIGNAL("StatusNotifierItemRegistered", "s", 0),
    SD_BUS_SIGNAL("StatusNotifierHostRegistered", "", 0),
    SD_BUS_VTABLE_END,
};

// Reads the item's property `name` of type `type` into `reply`.
bool getProperty(sd_bus* bus, const std::string& item, const char* name, const char* type, sd_bus_message** reply) {
    sd_bus_message* call = nullptr;
    if (sd_bus_message_new_method_call(bus, &call, item.c_str(), itemPath, "org.freedesktop.DBus.Properties", "Get") <
        0) {
        return false;
    }
    sd_bus_message_append(call, "ss", itemInterface, name);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    const int r = sd_bus_call(bus, call, callTimeoutMicroseconds, &error, reply);
    sd_bus_message_unref(call);
    sd_bus_error_free(&error);
    if (r < 0) return false;
    // Get returns its value inside a variant. Entering it with the expected type rejects a
    // property of another type, and on success leaves the reply positioned at the value, with the
    // caller owning the reference.
    if (sd_bus_message_enter_container(*reply, 'v', type) < 0) {
        sd_bus_message_unref(*reply);
        *reply = nullptr;
        return false;
    }
    return true;
}

}  // namespace

FakeStatusNotifierWatcher::FakeStatusNotifierWatcher(const std::string& address) : peer_(address) {
    if (!peer_.connected()) return;
    // The object is exported before the name is requested, so an item that reacts to the name can
    // register at once.
    available_ = peer_.with([this](sd_bus* bus) {
        return sd_bus_add_object_vtable(bus, &slot_, watcherPath, watcherName, watcherTable, this) >= 0 &&
               sd_bus_request_name(bus, watcherName, 0) >= 0;
    });
    if (available_) peer_.start();
}

FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher() {
    // The peer stops before the slot is released, because the registration handler works on this
    // object.
    peer_.stop();
    sd_bus_slot_unref(slot_);
}

int FakeStatusNotifierWatcher::answerRegisterItem(sd_bus_message* message) {
    const char* service = nullptr;
    const int r = sd_bus_message_read(message, "s", &service);
    if (r < 0) return r;
    // A path alone names an object of the caller.
    std::string item = service;
    // A caller ":1.7" that passes "/StatusNotifierItem" is stored as ":1.7", while a bus name is
    // stored as given. The path itself is dropped, since later calls use itemPath.
    if (item.starts_with('/')) item = sd_bus_message_get_sender(message);
    // Repeats are kept, so an item that registers again after comeBack() shows up twice.
    registrations_.push_back(item);
    sd_bus_emit_signal(sd_bus_message_get_bus(message), watcherPath, watcherName, "StatusNotifierItemRegistered", "s",
                       item.c_str());
    return sd_bus_reply_method_return(message, "");
}

std::vector<std::string> FakeStatusNotifierWatcher::registrations() {
    return peer_.with([this](sd_bus*) { return registrations_; });
}

std::optional<std::string> FakeStatusNotifierWatcher::toolTipTitle(const std::string& item) {
    // The calling test blocks here until the item replies, so the item must be served from another
    // thread or process.
    return peer_.with([&](sd_bus* bus) -> std::optional<std::string> {
        sd_bus_message* reply = nullptr;
        if (!getProperty(bus, item, "ToolTip", "(sa(iiay)ss)", &reply)) return std::nullopt;
        std::optional<std::string> title;
        const char* icon = nullptr;
        const char* text = nullptr;
        const char* subtitle = nullptr;
        // The fields of the tooltip structure can be read just in order: icon name, pixmaps,
        // title, then text. The pixmaps are skipped to reach the title, and the last string is
        // read but not used.
        if (sd_bus_message_enter_container(reply, 'r', "sa(iiay)ss") >= 0 &&
            sd_bus_message_read(reply, "s", &icon) >= 0 && sd_bus_message_skip(reply, "a(iiay)") >= 0 &&
            sd_bus_message_read(reply, "ss", &text, &subtitle) >= 0) {
            title = text;
        }
        // The strings read above point into the reply, so the title is copied before this releases
        // it.
        sd_bus_message_unref(reply);
        return title;
    });
}

std::optional<std::string> FakeStatusNotifierWatcher::title(const std::string& item) {
    return peer_.with([&](sd_bus* bus) -> std::optional<std::string> {
        sd_bus_message* reply = nullptr;
        if (!getProperty(bus, item, "Title", "s", &reply)) return std::nullopt;
        const char* text = nullptr;
        std::optional<std::string> title;
        if (sd_bus_message_read(reply, "s", &text) >= 0) title = text;
        sd_bus_message_unref(reply);
        return title;
    });
}

std::optional<std::vector<TrayPixmap>> FakeStatusNotifierWatcher::iconPixmaps(const std::string& item) {
    return peer_.with([&](sd_bus* bus) -> std::optional<std::vector<TrayPixmap>> {
        sd_bus_message* reply = nullptr;
        if (!getProperty(bus, item, "IconPixmap", "a(iiay)", &reply)) return std::nullopt;
        std::vector<TrayPixmap> pixmaps;
        bool ok = sd_bus_message_enter_container(reply, 'a', "(iiay)") >= 0;
        // The loop ends when no further structure can be entered or when a pixmap fails to decode.
        // Exiting the structure is part of the success test, because the next one cannot be
        // entered from inside it.
        while (ok && sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
            TrayPixmap pixmap;
            const void* bytes = nullptr;
            std::size_t size = 0;
            ok = sd_bus_message_read(reply, "ii", &pixmap.width, &pixmap.height) >= 0 &&
                 sd_bus_message_read_array(reply, 'y', &bytes, &size) >= 0 && sd_bus_message_exit_container(reply) >= 0;
            if (ok) {
                const auto* begin = static_cast<const std::uint8_t*>(bytes);
                // The bytes belong to the reply message, so they are copied out before it is
                // released.
                pixmap.argb.assign(begin, begin + size);
                pixmaps.push_back(std::move(pixmap));
            }
        }
        sd_bus_message_unref(reply);
        // One undecodable pixmap discards the whole result, whereas an item with an empty list
        // gives an empty vector.
        if (!ok) return std::nullopt;
        return pixmaps;
    });
}

bool FakeStatusNotifierWatcher::activate(const std::string& item, int x, int y) {
    return peer_.with([&](sd_bus* bus) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // Just success or failure matters, so no reply message is requested. This call uses the
        // bus's default timeout, not callTimeoutMicroseconds.
        const int r =
            sd_bus_call_method(bus, item.c_str(), itemPath, itemInterface, "Activate", &error, nullptr, "ii", x, y);
        sd_bus_error_free(&error);
        return r >= 0;
    });
}

// Drops the name alone, as if the watcher had gone. The exported object and the stored
// registrations stay, which is why comeBack() needs only to request the name again.
void FakeStatusNotifierWatcher::leave() {
    peer_.with([](sd_bus* bus) {
        sd_bus_release_name(bus, watcherName);
        sd_bus_flush(bus);
    });
}

void FakeStatusNotifierWatcher::comeBack() {
    peer_.with([](sd_bus* bus) {
        sd_bus_request_name(bus, watcherName, 0);
        // Flushing sends anything still queued on the connection before the test goes on.
        sd_bus_flush(bus);
    });
}

}  // namespace qm::test
