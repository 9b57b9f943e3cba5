/*
 * Opens a TUN device with the largest set of offloads the kernel accepts, stepping down on
 * refusal. It tries virtio headers with TCP and UDP segmentation, then TCP alone on the same
 * descriptor, and at last a new device without headers. The returned offloads tell users of the
 * descriptor whether a virtio header precedes each packet, so they must match what was really set.
 */
#include "platform/netconfig/tun_offloads.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/core/error.hpp"

namespace qm {

namespace {

// UDP segmentation came with Linux 6.2; older kernel headers lack its bits.
constexpr unsigned tunUdpSegmentation4 = 0x20;
constexpr unsigned tunUdpSegmentation6 = 0x40;
constexpr unsigned tunTcp = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;

// Opens /dev/net/tun and creates the device; -1 with errno set when the
// kernel refuses.
int create(const std::string& namePattern, bool header, std::string& name) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    // Throws instead of returning -1: the plain device needs the same node, so there is nothing to
    // fall back to.
    if (fd < 0) throw fileError(errno, "Cannot open /dev/net/tun");
    ifreq request{};
    request.ifr_flags = static_cast<short>(IFF_TUN | IFF_NO_PI | (header ? IFF_VNET_HDR : 0));
    // Copies at most IFNAMSIZ - 1 characters into the zeroed request, which keeps the terminator;
    // a longer name is cut.
    std::strncpy(request.ifr_name, namePattern.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) < 0) {
        const int code = errno;
        ::close(fd);
        // close() may change errno, which openTunDescriptor() reports when the plain device fails
        // too.
        errno = code;
        return -1;
    }
    // The kernel writes the chosen name back, so a pattern like "qmtun%d" becomes, say, "qmtun0".
    name.assign(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
    return fd;
}

}  // namespace

std::optional<TunOffloadMode> parseTunOffloadMode(std::string_view text) {
    if (text == "off") return TunOffloadMode::off;
    if (text == "tcp") return TunOffloadMode::tcp;
    if (text == "on") return TunOffloadMode::all;
    return std::nullopt;
}

std::string TunOffloads::text() const {
    if (tcp && udp) return "TCP and UDP segmentation";
    if (tcp) return "TCP segmentation";
    return "none";
}

TunDescriptor openTunDescriptor(const std::string& namePattern, TunOffloadMode mode) {
    TunDescriptor device;
    if (mode != TunOffloadMode::off) {
        const int fd = create(namePattern, true, device.name);
        if (fd >= 0) {
            // The kernel refuses the whole set over one unknown bit, so a failure here still
            // leaves TCP alone to try.
            if (mode == TunOffloadMode::all &&
                ::ioctl(fd, TUNSETOFFLOAD, tunTcp | tunUdpSegmentation4 | tunUdpSegmentation6) == 0) {
                device.descriptor = fd;
                device.offloads = {true, true, true};
                return device;
            }
            if (::ioctl(fd, TUNSETOFFLOAD, tunTcp) == 0) {
                device.descriptor = fd;
                device.offloads = {true, true, false};
                return device;
            }
            // Without TCP segmentation the header buys nothing: the plain
            // device instead (this one goes away with its descriptor).
            ::close(fd);
        }
    }
    device.descriptor = create(namePattern, false, device.name);
    if (device.descriptor < 0) throw fileError(errno, "Cannot create the tunnel device");
    return device;
}

}  // namespace qm
