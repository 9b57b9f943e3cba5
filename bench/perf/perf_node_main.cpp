// quillmere-perf-node: the fake node as the far end of a measured tunnel. It
// listens for the tunnel's TLS stream, welcomes the client with the given
// device address, and forwards the tunnel's packets through a TUN device of
// its own (given an address and brought up here) until SIGTERM or SIGINT.
//
//   quillmere-perf-node --listen 198.18.0.2:443 --tun-addr 198.19.0.2/30
//       --client-addr 198.19.0.1 --certificate-out node.der [--transport quic]
//
// With --transport quic the packets go over the QUIC node on the same port
// (UDP); the TLS node still answers there over TCP (the client's node probes
// and a fallback), echoing instead of forwarding.
//
// The node's certificate is made at start (self-signed, the listen address
// as IP SAN) and written in DER form for the client's configuration.

#include <arpa/inet.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "devservice/peers/fake_node.hpp"
#include "devservice/peers/fake_quic_node.hpp"
#include "devservice/peers/test_tun_device.hpp"
#include "platform/netconfig/tun_packet_flow.hpp"

namespace {

constexpr int tunnelMtu = 1280;

struct Arguments {
    std::string listenAddress;
    std::uint16_t listenPort = 0;
    std::string tunAddress;
    int tunPrefix = 0;
    std::string clientAddress;
    std::string certificateOut;
    bool quic = false;
};

[[noreturn]] void usage(const std::string& why) {
    std::cerr << "quillmere-perf-node: " << why << "\n"
              << "usage: quillmere-perf-node --listen IPV4:PORT --tun-addr IPV4/PREFIX --client-addr IPV4 "
                 "--certificate-out FILE [--transport tls|quic]\n";
    std::exit(2);
}

in_addr ipv4(const std::string& text, const char* what) {
    in_addr address{};
    if (inet_pton(AF_INET, text.c_str(), &address) != 1) usage(std::string("not an IPv4 address: ") + what);
    return address;
}

int number(const std::string& text, int low, int high, const char* what) {
    std::size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(text, &used);
    } catch (const std::exception&) {
        usage(std::string("not a number: ") + what);
    }
    if (used != text.size() || value < low || value > high) usage(std::string("out of range: ") + what);
    return value;
}

Arguments parse(int argc, char** argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        if (i + 1 >= argc) usage("missing value of " + flag);
        const std::string value = argv[++i];
        if (flag == "--listen") {
            const auto colon = value.rfind(':');
            if (colon == std::string::npos) usage("--listen needs IPV4:PORT");
            arguments.listenAddress = value.substr(0, colon);
            arguments.listenPort = static_cast<std::uint16_t>(number(value.substr(colon + 1), 1, 65535, "port"));
        } else if (flag == "--tun-addr") {
            const auto slash = value.find('/');
            if (slash == std::string::npos) usage("--tun-addr needs IPV4/PREFIX");
            arguments.tunAddress = value.substr(0, slash);
            arguments.tunPrefix = number(value.substr(slash + 1), 1, 32, "prefix");
        } else if (flag == "--client-addr") {
            arguments.clientAddress = value;
        } else if (flag == "--certificate-out") {
            arguments.certificateOut = value;
        } else if (flag == "--transport") {
            if (value != "tls" && value != "quic") usage("--transport is tls or quic");
            arguments.quic = value == "quic";
        } else {
            usage("unknown option " + flag);
        }
    }
    if (arguments.listenAddress.empty() || arguments.tunAddress.empty() || arguments.clientAddress.empty() ||
        arguments.certificateOut.empty()) {
        usage("every option is required");
    }
    ipv4(arguments.listenAddress, "--listen");
    ipv4(arguments.tunAddress, "--tun-addr");
    ipv4(arguments.clientAddress, "--client-addr");
    return arguments;
}

}  // namespace

int main(int argc, char** argv) {
    const Arguments arguments = parse(argc, argv);
    // The node's threads inherit the blocked signals; this thread waits for them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    try {
        qm::test::FakeNodeOptions options;
        options.address = arguments.listenAddress;
        options.port = arguments.listenPort;
        // The node's device takes the kernel's offloads as the daemon's does
        // (FERROWIN_TUN_OFFLOADS=off|tcp|on chooses both, default on), read
        // and written in batches through its packet flow, over either
        // transport.
        auto offloads = qm::TunOffloadMode::all;
        if (const char* text = std::getenv("FERROWIN_TUN_OFFLOADS")) {
            offloads = qm::parseTunOffloadMode(text).value_or(qm::TunOffloadMode::all);
        }
        const auto device =
            qm::test::openTunDevice("qmnode%d", arguments.tunAddress, arguments.tunPrefix, tunnelMtu, offloads);
        std::cout << "device " << device.name << ", offloads: " << device.offloads.text() << std::endl;
        auto welcome = qm::test::FakeNode::welcome();
        welcome["ipv4"] = arguments.clientAddress;
        // No tunnel DNS: the measured client leaves the machine's resolver alone.
        welcome.erase("dnsServer");
        welcome.erase("domainRules");
        auto packetFlow = [device](const boost::asio::any_io_executor& executor) -> std::shared_ptr<qm::PacketFlow> {
            return qm::TunPacketFlow::adopt(executor, device.descriptorWithOffloads());
        };
        if (!arguments.quic) options.packetFlow = packetFlow;
        options.script.afterAnswer = {qm::test::FakeNode::frame(welcome.dump())};
        options.script.recordFrames = false;
        qm::test::FakeNode node(options);
        std::unique_ptr<qm::test::FakeQuicNode> quicNode;
        if (arguments.quic) {
            qm::test::FakeQuicNodeOptions quicOptions;
            quicOptions.address = arguments.listenAddress;
            quicOptions.port = node.port();
            quicOptions.certificate = node.certificate();
            quicOptions.packetFlow = packetFlow;
            quicOptions.script.welcome = welcome.dump();
            quicOptions.script.record = false;
            quicNode = std::make_unique<qm::test::FakeQuicNode>(quicOptions);
        }

        // Renamed into place whole, so a reader never sees a part of it.
        const auto& der = node.certificate().der;
        const std::string partial = arguments.certificateOut + ".part";
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
        out.close();
        if (!out || std::rename(partial.c_str(), arguments.certificateOut.c_str()) != 0) {
            throw std::runtime_error("cannot write " + arguments.certificateOut);
        }
        std::cout << "listening on " << node.address() << ":" << node.port() << std::endl;

        int signal = 0;
        sigwait(&signals, &signal);
        std::cout << "stopping on signal " << signal << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "quillmere-perf-node: " << error.what() << std::endl;
        return 1;
    }
    return 0;
}
