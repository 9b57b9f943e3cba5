#pragma once

// Which of the kernel's offloads a TUN device has, and opening one with as
// many of them as the running kernel accepts. With a virtio header before
// every packet the kernel hands over TCP (and, from Linux 6.2, UDP) packets
// of up to 64 KiB with their checksums partial, and takes joined TCP
// segments the same way; a kernel that refuses the header or TCP
// segmentation gets the plain device, one IP packet per read and write.

#include <optional>
#include <string>
#include <string_view>

namespace qm {

// What to ask for: nothing (the plain device), TCP segmentation only, or
// TCP and UDP segmentation where the kernel has them.
enum class TunOffloadMode { off, tcp, all };

// "off", "tcp" or "on"; nothing for any other text.
std::optional<TunOffloadMode> parseTunOffloadMode(std::string_view text);

struct TunOffloads {
    bool header = false;  // every packet behind a virtio header
    bool tcp = false;     // TCP segmentation (IPv4 and IPv6) and partial checksums
    bool udp = false;     // UDP segmentation (IPv4 and IPv6)

    // For the log: "TCP and UDP segmentation", "TCP segmentation", "none".
    std::string text() const;
    bool operator==(const TunOffloads&) const = default;
};

struct TunDescriptor {
    int descriptor = -1;  // non-blocking, close-on-exec; owned by the caller
    std::string name;
    TunOffloads offloads;
};

// Creates a TUN device (IFF_TUN | IFF_NO_PI) named by `namePattern` ("%d"
// lets the kernel number it) with the offloads `mode` asks for that the
// kernel accepts. Throws an Error (file domain, errno) when it cannot.
TunDescriptor openTunDescriptor(const std::string& namePattern, TunOffloadMode mode);

}  // namespace qm
