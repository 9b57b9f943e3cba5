/*
 * Creates a TUN interface through openTunDescriptor, then configures it with ioctl calls on a
 * temporary IPv4 socket. All the calls share one ifreq, whose name stays while the rest is
 * rewritten for each. A guard holds the TUN descriptor until the end, so a step that throws closes
 * it.
 */
#include "devservice/peers/test_tun_device.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/core/error.hpp"

namespace qm::test {
namespace {

// Closes the descriptor it holds unless released.
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

[[noreturn]] void refused(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

}  // namespace

TunDevice openTunDevice(const std::string& namePattern, const std::string& address, int prefix, int mtu,
                        TunOffloadMode offloads) {
    in_addr ipv4{};
    if (inet_pton(AF_INET, address.c_str(), &ipv4) != 1 || prefix < 1 || prefix > 32) {
        throw std::runtime_error("not an IPv4 address and prefix: " + address + "/" + std::to_string(prefix));
    }
    TunDescriptor opened;
    try {
        opened = openTunDescriptor(namePattern, offloads);
    } catch (const Error& error) {
        throw std::runtime_error("cannot create the TUN device: " + error.text());
    }
    Descriptor device{opened.descriptor};
    const std::string name = opened.name;
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);

    Descriptor control{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (control.fd < 0) refused("cannot open a control socket");
    auto set = [&](unsigned long call, const char* what) {
        if (::ioctl(control.fd, call, &request) < 0) refused(what);
    };
    auto* socketAddress = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
    socketAddress->sin_family = AF_INET;
    socketAddress->sin_addr = ipv4;
    set(SIOCSIFADDR, "cannot set the device's address");
    // Address, mask, MTU and flags share one union in ifreq, so each is filled in just before its
    // own call.
    socketAddress->sin_family = AF_INET;
    // Prefix 24 shifts by 8 and gives 255.255.255.0. Prefix 0 would shift a 32-bit value by 32,
    // which is undefined, so it is refused above.
    socketAddress->sin_addr.s_addr = htonl(~std::uint32_t{0} << (32 - prefix));
    set(SIOCSIFNETMASK, "cannot set the device's mask");
    request.ifr_mtu = mtu;
    set(SIOCSIFMTU, "cannot set the device's MTU");
    set(SIOCGIFFLAGS, "cannot read the device's flags");
    // The flags were read first so that IFF_UP joins those already set instead of replacing them.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    set(SIOCSIFFLAGS, "cannot bring the device up");
    // From here the caller owns the descriptor, and the guard closes nothing.
    return TunDevice{device.release(), name, opened.offloads};
}

}  // namespace qm::test
