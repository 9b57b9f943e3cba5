// quillmere-perf-start: starts a measured tunnel the way the app does. It
// saves a configuration for one node (a catalog with that node alone, signed
// by a key made here) in the running ferrowin daemon, starts it with a
// direct bootstrap and waits until the daemon reports it connected; the
// tunnel stays with the daemon when this program ends.
//
//   quillmere-perf-start --socket /run/ferrowin.sock --node 198.18.0.2:443
//       --certificate node.der [--quic]
//
// With --quic the node's catalog entry offers QUIC on the same port.

#include <arpa/inet.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/tunnelhost/tunnel_manager_client.hpp"
#include "devservice/peers/catalog_fixture.hpp"
#include "tests/support/coroutine.hpp"
#include "tunnel/provider/packet_tunnel_provider.hpp"

namespace {

using namespace std::chrono_literals;

// The defaults double as "not given": parse rejects empty strings, and the port is set only
// together with the node's address, so a port of 0 never leaves parse.
struct Arguments {
    std::string socket;
    std::string nodeAddress;
    std::uint16_t nodePort = 0;
    std::string certificate;
    bool quic = false;
};

// Exits with 2, apart from the 1 that main returns for a failed start. Being noreturn, it lets the
// checks in parse go on without an else branch.
[[noreturn]] void usage(const std::string& why) {
    std::cerr << "quillmere-perf-start: " << why << "\n"
              << "usage: quillmere-perf-start --socket PATH --node IPV4:PORT --certificate DER-FILE [--quic]\n";
    std::exit(2);
}

// Takes the options in any order; when one is repeated, the last value wins.
Arguments parse(int argc, char** argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string flag = argv[i];
        // Handled before the check for a value, as this flag has none and may be the last
        // argument.
        if (flag == "--quic") {
            arguments.quic = true;
            continue;
        }
        if (i + 1 >= argc) usage("missing value of " + flag);
        const std::string value = argv[++i];
        if (flag == "--socket") {
            arguments.socket = value;
        } else if (flag == "--node") {
            const auto colon = value.rfind(':');
            if (colon == std::string::npos) usage("--node needs IPV4:PORT");
            arguments.nodeAddress = value.substr(0, colon);
            const std::string port = value.substr(colon + 1);
            // The length and digit checks come first, so std::stoi sees at most 99999 and can
            // neither throw nor overflow. 65536 is refused, while 00443 passes as 443.
            if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(port) < 1 || std::stoi(port) > 65535) {
                usage("not a port: " + port);
            }
            arguments.nodePort = static_cast<std::uint16_t>(std::stoi(port));
        } else if (flag == "--certificate") {
            arguments.certificate = value;
        } else {
            usage("unknown option " + flag);
        }
    }
    // The parsed address is thrown away; inet_pton serves only to check the text, and it also
    // refuses the empty string left when --node is missing.
    in_addr unused{};
    if (arguments.socket.empty() || arguments.certificate.empty() ||
        inet_pton(AF_INET, arguments.nodeAddress.c_str(), &unused) != 1) {
        usage("every option is required, the node as IPV4:PORT");
    }
    return arguments;
}

// Reads raw bytes with no newline translation or skipped whitespace, as DER needs. A file that
// cannot be opened throws, which main reports; an empty one gives empty bytes.
qm::Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return qm::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    const Arguments arguments = parse(argc, argv);
    try {
        // Declared before the client, which uses its executor, and so destroyed after it.
        qm::Runtime runtime(1);
        qm::TunnelManagerClient client(runtime.executor(), arguments.socket);
        // Runs one client call to its end and hands back its result, so the steps below happen
        // strictly one after another.
        auto run = [&](auto work) { return qm::test::runCoroutine(runtime.executor(), std::move(work)); };

        const qm::Bytes certificate = readFile(arguments.certificate);
        // The key pair lasts for this run only; its public half travels in the configuration
        // beside the catalog it signed.
        qm::test::CatalogSigner signer;
        auto node = qm::test::makeNode("perf-1", arguments.nodeAddress);
        node.port = arguments.nodePort;
        // The same bytes go into the catalog entry and the provider configuration, so the two
        // agree on the node's certificate.
        node.certificate = certificate;
        if (arguments.quic) node.quicPort = arguments.nodePort;

        qm::TunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = std::string(qm::ferrowinProviderIdentifier);
        protocol.serverAddress = arguments.nodeAddress;
        protocol.passwordReference = qm::Bytes{0x11, 0x22, 0x33};
        protocol.providerConfiguration = qm::PropertyList{
            {"certificate", certificate},
            {"port", std::int64_t{arguments.nodePort}},
            {"nodeCatalog", signer.sign(qm::test::makeCatalog({node}, qm::Clock::system()->now()))},
            {"catalogKey", signer.publicKey()},
        };
        qm::TunnelProviderManager manager;
        manager.protocolConfiguration = protocol;
        manager.localizedDescription = "Квиллмир";
        manager.isEnabled = true;
        // The identifier comes from the saved configuration, so saving must come before the start
        // and the status calls that use it.
        const auto id = run(client.saveToPreferences(manager)).identifier;
        // A made-up device token of the form both transports take (43 characters).
        const qm::PropertyList options{{"com.quillmere.direct.bootstrap",
                                        qm::toBytes(R"({"token":"device_)" + std::string(36, 'P') +
                                                    R"(","settings":{"kind":"direct-sync"}})")}};
        run(client.startVPNTunnel(id, options));

        // A steady clock, so a change of the system time cannot stretch or cut the wait.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            // The start call's return does not show that the tunnel is up, so the status is
            // polled, with a pause of 100 ms and thus about 300 times at most. Any status but
            // connected, a failed one included, is simply asked for again until the deadline.
            const auto status = run(client.fetchStatus(id));
            if (status == qm::tunnelhost::TunnelStatus::connected) {
                std::cout << "connected" << std::endl;
                return 0;
            }
            std::this_thread::sleep_for(100ms);
        }
        std::cerr << "quillmere-perf-start: the tunnel did not connect within 30 s" << std::endl;
    } catch (const std::exception& error) {
        std::cerr << "quillmere-perf-start: " << error.what() << std::endl;
    }
    // Reached both after the timeout and after a caught error, so a script sees 1 for either.
    return 1;
}
