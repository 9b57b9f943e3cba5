/*
 * Sends link DNS settings to systemd-resolved as D-Bus method calls. Each operation opens its own
 * bus, builds messages with newCall and waits for each reply in call; negative sd-bus results
 * become Errors through busError. The bus and messages are held by owning pointers, so a throw at
 * any step releases them.
 */
#include "platform/netconfig/resolved_link_dns.hpp"

#include <arpa/inet.h>
#include <systemd/sd-bus.h>

#include <memory>
#include <string>

#include "platform/core/error.hpp"
#include "platform/netconfig/routing_plan.hpp"

namespace qm {

namespace {

constexpr const char* destination = "org.freedesktop.resolve1";
constexpr const char* path = "/org/freedesktop/resolve1";
constexpr const char* interface = "org.freedesktop.resolve1.Manager";

struct BusDeleter {
    // Flushes what is still queued before closing the connection.
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

Error busError(int result, const std::string& what, const sd_bus_error* error = nullptr) {
    std::string text = "systemd-resolved: " + what + " failed";
    if (error && error->message) text += ": " + std::string(error->message);
    // sd-bus returns negative errno values; the Error carries the positive number, as the netlink
    // errors do.
    return Error(std::string(netconfigErrorDomain), result < 0 ? -result : result, text);
}

void check(int result, const char* what) {
    if (result < 0) throw busError(result, what);
}

Bus openBus() {
    sd_bus* bus = nullptr;
    check(sd_bus_open_system(&bus), "connecting to the system bus");
    return Bus(bus);
}

Message newCall(sd_bus* bus, const char* member) {
    sd_bus_message* message = nullptr;
    check(sd_bus_message_new_method_call(bus, &message, destination, path, interface, member), member);
    return Message(message);
}

void call(sd_bus* bus, sd_bus_message* message, const char* member) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // Blocks until the reply arrives; a timeout of 0 selects sd-bus's default.
    const int result = sd_bus_call(bus, message, 0, &error, &reply);
    Message owned(reply);
    if (result < 0) {
        // The error's text must be copied into the Error before sd_bus_error_free releases it.
        auto failure = busError(result, member, &error);
        sd_bus_error_free(&error);
        throw failure;
    }
    sd_bus_error_free(&error);
}

}  // namespace

// Three separate calls, for servers, domains and default route. Each list replaces the link's
// previous one, so an empty list clears it.
void ResolvedLinkDns::set(int interfaceIndex, const LinkDnsSettings& settings) {
    auto bus = openBus();

    auto dns = newCall(bus.get(), "SetLinkDNS");
    check(sd_bus_message_append(dns.get(), "i", interfaceIndex), "SetLinkDNS");
    // The list is an array of structs, each with an address family and the raw address bytes.
    // Every container opened must be closed before the message is sent.
    check(sd_bus_message_open_container(dns.get(), 'a', "(iay)"), "SetLinkDNS");
    for (const auto& server : settings.servers) {
        const auto address = parseAddress(server);
        // Thrown while the first message is still being built, so a bad server address leaves the
        // link's DNS untouched.
        if (!address) throw Error(std::string(netconfigErrorDomain), EINVAL, "Invalid DNS server \"" + server + "\"");
        const int family = address->family == RoutingPlan::Family::ipv4 ? AF_INET : AF_INET6;
        check(sd_bus_message_open_container(dns.get(), 'r', "iay"), "SetLinkDNS");
        check(sd_bus_message_append(dns.get(), "i", family), "SetLinkDNS");
        // The array's length must fit the family: 4 bytes for AF_INET, 16 for AF_INET6.
        check(sd_bus_message_append_array(dns.get(), 'y', address->bytes.data(), address->size()), "SetLinkDNS");
        check(sd_bus_message_close_container(dns.get()), "SetLinkDNS");
    }
    check(sd_bus_message_close_container(dns.get()), "SetLinkDNS");
    call(bus.get(), dns.get(), "SetLinkDNS");

    auto domains = newCall(bus.get(), "SetLinkDomains");
    check(sd_bus_message_append(domains.get(), "i", interfaceIndex), "SetLinkDomains");
    check(sd_bus_message_open_container(domains.get(), 'a', "(sb)"), "SetLinkDomains");
    for (const auto& domain : settings.domains) {
        // A routing domain only steers lookups to this link and is not used as a search suffix.
        // The root "." is sent as routing whatever routingOnly says, since it matches every name.
        // It is an int because sd-bus reads a boolean argument as one.
        const int routing = settings.routingOnly || domain == ".";
        check(sd_bus_message_append(domains.get(), "(sb)", domain.c_str(), routing), "SetLinkDomains");
    }
    check(sd_bus_message_close_container(domains.get()), "SetLinkDomains");
    call(bus.get(), domains.get(), "SetLinkDomains");

    auto route = newCall(bus.get(), "SetLinkDefaultRoute");
    check(sd_bus_message_append(route.get(), "ib", interfaceIndex, static_cast<int>(settings.defaultRoute)),
          "SetLinkDefaultRoute");
    call(bus.get(), route.get(), "SetLinkDefaultRoute");
}

// One call drops servers, domains and default route together.
void ResolvedLinkDns::revert(int interfaceIndex) {
    auto bus = openBus();
    auto message = newCall(bus.get(), "RevertLink");
    check(sd_bus_message_append(message.get(), "i", interfaceIndex), "RevertLink");
    call(bus.get(), message.get(), "RevertLink");
}

}  // namespace qm
