// The Linux tunnel network in a network namespace of its own: a TUN device,
// its addresses, the policy rules and the private table, read back from the
// kernel; revisions applied as a difference; the release and the clean-up
// of a dead run's leftovers; packets through the device both ways.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "platform/netconfig/linux_tunnel_network.hpp"
#include "platform/netconfig/netlink_settings_applier.hpp"
#include "platform/netconfig/recording_link_dns.hpp"
#include "platform/netconfig/tun_packet_flow.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/support/netlink_read_back.hpp"
#include "devservice/peers/network_namespace.hpp"
#include "tests/support/wait.hpp"

namespace qm {
namespace {

using Routes = std::set<std::string>;
// The routing table and the priority of its rules share one number, and the reads below expect
// both as 7119.
constexpr PolicyTable table{7119, 7119};

// The base settings of these tests. Two excluded addresses matter: the tunnel's remote address,
// and one host inside the included IPv6 network, which shows that a more specific exclusion goes
// in beside the wider route.
TunnelNetworkSettings servicesSettings() {
    TunnelNetworkSettings settings;
    settings.tunnelRemoteAddress = "198.51.100.10";
    settings.mtu = 1280;
    settings.ipv4Settings = IPv4Settings{{"10.77.0.2"},
                                         {"255.255.255.255"},
                                         std::vector<IPv4Route>{{"203.0.113.0", "255.255.255.0"},
                                                                {"10.77.0.1", "255.255.255.255"}},
                                         std::vector<IPv4Route>{{"198.51.100.10", "255.255.255.255"}}};
    settings.ipv6Settings = IPv6Settings{{"fd00:77::2"},
                                         {128},
                                         std::vector<IPv6Route>{{"2001:db8:1::", 48}},
                                         std::vector<IPv6Route>{{"2001:db8:1::10", 128}}};
    settings.dnsSettings = DNSSettings{{"10.77.0.1"}, std::vector<std::string>{"cats.example"}, true};
    return settings;
}

// Turns the callback of apply into a plain call. Passing no settings releases what was applied,
// and an empty result means success. The callback holds a reference to the local promise, so it
// must run before this function returns.
std::optional<Error> applyNow(NetworkSettingsApplier& applier, std::optional<TunnelNetworkSettings> settings) {
    std::promise<std::optional<Error>> done;
    auto future = done.get_future();
    applier.apply(std::move(settings), [&done](std::optional<Error> error) { done.set_value(std::move(error)); });
    return test::awaitFuture(future);
}

// Gives a test its own TUN device inside a network namespace, so the addresses, rules and routes
// it sets do not touch the machine's own.
class TunnelNetworkNs : public ::testing::Test {
protected:
    void SetUp() override {
        // Comes before anything is opened, so that no device is made where the namespace is
        // lacking.
        QM_REQUIRE_NETWORK_NAMESPACE();
        runtime_ = std::make_unique<Runtime>(2);
        // The kernel replaces %d with the first free number, so the tests ask the flow for its
        // name and index.
        flow_ = TunPacketFlow::open(runtime_->executor(), "qmtest%d");
    }
    void TearDown() override {
        // The flow can be null if SetUp ended early. It is closed and dropped before the runtime
        // because it was opened on that runtime's executor.
        if (flow_) flow_->close();
        flow_.reset();
        runtime_.reset();
    }

    std::unique_ptr<Runtime> runtime_;
    std::shared_ptr<TunPacketFlow> flow_;
    // Records the DNS calls instead of making them, so a test can count them and read the current
    // settings of a link.
    std::shared_ptr<RecordingLinkDns> dns_ = std::make_shared<RecordingLinkDns>();
};

// Takes one applier through four steps, first settings, a revision, a full tunnel and the release,
// and reads the kernel's state after each. The steps build on each other, so their order matters.
TEST_F(TunnelNetworkNs, AppliesRevisesAndReleasesSettings) {
    NetlinkSettingsApplier applier(flow_->interfaceIndex(), dns_, table);
    ASSERT_EQ(applyNow(applier, servicesSettings()), std::nullopt);

    auto state = test::readKernelState(table.table, flow_->interfaceIndex());
    EXPECT_TRUE(state.up);
    EXPECT_EQ(state.mtu, 1280);
    EXPECT_EQ(state.addresses, (std::set<std::string>{"10.77.0.2/32", "fd00:77::2/128"}));
    // A multiset, so that a rule added twice would show as two entries.
    EXPECT_EQ(state.rules, (std::multiset<std::string>{"v4 table=7119 priority=7119", "v6 table=7119 priority=7119"}));
    // Included networks point to the device. Excluded ones are throw routes, which end the lookup
    // in this table and let the kernel go on to the next rule.
    EXPECT_EQ(state.tableRoutes, (Routes{"203.0.113.0/24 dev", "10.77.0.1/32 dev", "198.51.100.10/32 throw",
                                         "2001:db8:1::/48 dev", "2001:db8:1::10/128 throw"}));
    ASSERT_EQ(dns_->calls().size(), 1u);
    EXPECT_EQ(dns_->current(flow_->interfaceIndex()),
              (LinkDnsSettings{{"10.77.0.1"}, {"cats.example"}, true, false}));

    // A revision: one network more, one less, the DNS unchanged.
    auto revised = servicesSettings();
    revised.ipv4Settings->includedRoutes = std::vector<IPv4Route>{{"192.0.2.0", "255.255.255.0"},
                                                                  {"10.77.0.1", "255.255.255.255"}};
    ASSERT_EQ(applyNow(applier, revised), std::nullopt);
    state = test::readKernelState(table.table, flow_->interfaceIndex());
    EXPECT_EQ(state.tableRoutes, (Routes{"192.0.2.0/24 dev", "10.77.0.1/32 dev", "198.51.100.10/32 throw",
                                         "2001:db8:1::/48 dev", "2001:db8:1::10/128 throw"}));
    // Still one rule for each family: a revision must not add them again.
    EXPECT_EQ(state.rules.size(), 2u);
    // The count stays at one because unchanged DNS settings are not sent a second time.
    EXPECT_EQ(dns_->calls().size(), 1u);

    // A full tunnel: the default routes go in, local ranges are thrown.
    auto full = servicesSettings();
    full.ipv4Settings->includedRoutes = std::vector<IPv4Route>{IPv4Route::defaultRoute()};
    full.ipv4Settings->excludedRoutes = std::vector<IPv4Route>{{"10.0.0.0", "255.0.0.0"},
                                                               {"198.51.100.10", "255.255.255.255"}};
    // The IPv6 half changes in the same revision, so the old 2001:db8:1:: routes, the included
    // network and the excluded host, must both disappear.
    full.ipv6Settings->includedRoutes = std::vector<IPv6Route>{IPv6Route::defaultRoute()};
    full.ipv6Settings->excludedRoutes = std::vector<IPv6Route>{{"fe80::", 10}};
    full.dnsSettings = DNSSettings{{"1.1.1.1"}, std::vector<std::string>{""}, true};
    ASSERT_EQ(applyNow(applier, full), std::nullopt);
    state = test::readKernelState(table.table, flow_->interfaceIndex());
    EXPECT_EQ(state.tableRoutes,
              (Routes{"0.0.0.0/0 dev", "10.0.0.0/8 throw", "198.51.100.10/32 throw", "::/0 dev", "fe80::/10 throw"}));
    // The match domain arrives as ".", the root of all names, and the last flag is now true where
    // it was false for cats.example.
    EXPECT_EQ(dns_->current(flow_->interfaceIndex()), (LinkDnsSettings{{"1.1.1.1"}, {"."}, true, true}));

    // The release must take back everything the earlier steps left: routes, rules, addresses and
    // the link's DNS.
    ASSERT_EQ(applyNow(applier, std::nullopt), std::nullopt);
    state = test::readKernelState(table.table, flow_->interfaceIndex());
    EXPECT_TRUE(state.tableRoutes.empty());
    EXPECT_TRUE(state.rules.empty());
    EXPECT_TRUE(state.addresses.empty());
    EXPECT_EQ(dns_->current(flow_->interfaceIndex()), std::nullopt);
    // The DNS is undone by an explicit revert, which must be the last call made.
    EXPECT_EQ(dns_->calls().back().kind, RecordingLinkDns::Call::Kind::revert);
}

// The settings still hold an IPv6 half. Applying them must succeed and leave nothing of that half
// behind, neither address, rule nor route.
TEST_F(TunnelNetworkNs, AMachineWithoutIpv6GetsTheIpv4HalfOnly) {
    // IPv6 switched off on every device of this namespace: the kernel would
    // refuse the device's IPv6 address, so that half is left out.
    for (const auto& device : {std::string("lo"), flow_->name()}) {
        // The temporary stream is closed at the end of the statement, so the value has reached the
        // kernel before the applier is made.
        std::ofstream("/proc/sys/net/ipv6/conf/" + device + "/disable_ipv6") << "1";
    }
    NetlinkSettingsApplier applier(flow_->interfaceIndex(), dns_, table);
    ASSERT_EQ(applyNow(applier, servicesSettings()), std::nullopt);
    auto state = test::readKernelState(table.table, flow_->interfaceIndex());
    EXPECT_EQ(state.addresses, (std::set<std::string>{"10.77.0.2/32"}));
    EXPECT_EQ(state.rules, (std::multiset<std::string>{"v4 table=7119 priority=7119"}));
    EXPECT_EQ(state.tableRoutes, (Routes{"203.0.113.0/24 dev", "10.77.0.1/32 dev", "198.51.100.10/32 throw"}));

    // Releasing must not fail either, though there is no IPv6 half to take back.
    ASSERT_EQ(applyNow(applier, std::nullopt), std::nullopt);
    state = test::readKernelState(table.table, flow_->interfaceIndex());
    EXPECT_TRUE(state.tableRoutes.empty());
    EXPECT_TRUE(state.rules.empty());
    EXPECT_TRUE(state.addresses.empty());
}

// One bad address in otherwise good settings must stop the whole change, including the IPv6 half,
// before the kernel or the DNS is touched.
TEST_F(TunnelNetworkNs, InvalidSettingsChangeNothing) {
    NetlinkSettingsApplier applier(flow_->interfaceIndex(), dns_, table);
    auto settings = servicesSettings();
    // A valid address followed by further words, so a parser that stopped at the first space would
    // wrongly accept it.
    settings.ipv4Settings->excludedRoutes = std::vector<IPv4Route>{{"198.51.100.10 dev lo", "255.255.255.255"}};
    const auto error = applyNow(applier, settings);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), EINVAL);
    const auto state = test::readKernelState(table.table, flow_->interfaceIndex());
    EXPECT_TRUE(state.tableRoutes.empty());
    EXPECT_TRUE(state.rules.empty());
    EXPECT_TRUE(dns_->calls().empty());
}

// Rules and throw routes are not bound to a device, so they outlive it. A later run has to find
// them by the table and priority alone.
TEST_F(TunnelNetworkNs, CleanUpRemovesWhatADeadRunLeft) {
    {
        // A run that dies without releasing: its applier and device vanish.
        NetlinkSettingsApplier applier(flow_->interfaceIndex(), dns_, table);
        ASSERT_EQ(applyNow(applier, servicesSettings()), std::nullopt);
    }
    flow_->close();
    flow_.reset();
    // The index is 0 since the device is gone. These two checks make sure that something was
    // really left, or the clean-up below would prove nothing.
    EXPECT_FALSE(test::readKernelState(table.table, 0).rules.empty());
    EXPECT_FALSE(test::readKernelState(table.table, 0).tableRoutes.empty());

    // A new object that shares no record of the earlier routes; the table passed here is its link
    // to them.
    LinuxTunnelNetwork network(*runtime_, dns_, table);
    network.removeLeftovers();
    const auto state = test::readKernelState(table.table, 0);
    EXPECT_TRUE(state.rules.empty());
    EXPECT_TRUE(state.tableRoutes.empty());
    network.removeLeftovers();  // nothing left is no failure
}

// The header of an IPv4 UDP packet with its addresses and ports swapped, as
// a node echoes it; the header checksum survives the swap.
Bytes echoed(Bytes packet) {
    // The low four bits of the first byte give the header length in 32-bit words: 0x45 means 5 × 4
    // = 20 bytes, and the UDP ports begin there.
    const std::size_t header = (packet[0] & 0x0F) * 4;
    // The source address is at bytes 12 to 15 and the destination at 16 to 19.
    for (int i = 0; i < 4; ++i) std::swap(packet[12 + i], packet[16 + i]);
    for (int i = 0; i < 2; ++i) std::swap(packet[header + i], packet[header + 2 + i]);
    packet[header + 6] = packet[header + 7] = 0;  // no UDP checksum
    return packet;
}

// Sends datagrams from an ordinary socket, reads them from the device as packets, and writes one
// back as its echo, so both directions and the routing between them are covered.
TEST_F(TunnelNetworkNs, PacketsCrossTheDeviceBothWays) {
    // Opens a second device beside the fixture's, under another name pattern. The settings below
    // are applied to this one.
    LinuxTunnelNetwork network(*runtime_, dns_, table, "qmflow%d");
    auto device = network.openDevice();
    auto settings = servicesSettings();
    ASSERT_EQ(applyNow(*device->settingsApplier(), settings), std::nullopt);

    const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sender, 0);
    // Five seconds at most for the answer, so a lost echo fails the test instead of blocking it
    // for good.
    timeval limit{5, 0};
    ::setsockopt(sender, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(5555);
    inet_pton(AF_INET, "203.0.113.9", &target.sin_addr);
    for (int i = 0; i < 3; ++i) {
        const std::string payload = "cat " + std::to_string(i);
        ASSERT_EQ(::sendto(sender, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&target),
                           sizeof target),
                  static_cast<ssize_t>(payload.size()));
    }

    // The three datagrams arrive through the route into the device, maybe
    // in more than one batch.
    std::vector<Bytes> packets;
    // Counts the wanted datagrams and not the batches, as a batch may hold several of them or
    // none.
    while (packets.size() < 3) {
        // A new promise for each read, since a promise can be given its value just once.
        std::promise<std::pair<std::vector<Bytes>, std::vector<int>>> read;
        auto future = read.get_future();
        device->packetFlow()->readPackets(
            [&read](std::vector<Bytes> batch, std::vector<int> protocols) { read.set_value({batch, protocols}); });
        auto [batch, protocols] = test::awaitFuture(future);
        // Checked before the loop, which uses one index for both lists.
        ASSERT_EQ(batch.size(), protocols.size());
        for (std::size_t i = 0; i < batch.size(); ++i) {
            // The device's own IPv6 chatter (listener reports) comes too.
            EXPECT_EQ(protocols[i], (batch[i][0] >> 4) == 6 ? packetProtocolIPv6 : packetProtocolIPv4);
            // The upper half of the first byte is the IP version, and byte 9 of an IPv4 header is
            // the protocol.
            if ((batch[i][0] >> 4) == 4 && batch[i][9] == IPPROTO_UDP) packets.push_back(batch[i]);
        }
    }
    // The payload is the last five bytes of the packet, after 20 bytes of IPv4 and 8 of UDP
    // header.
    EXPECT_EQ(std::string(packets[0].end() - 5, packets[0].end()), "cat 0");

    // The echo goes back through the device to the sending socket.
    EXPECT_TRUE(device->packetFlow()->writePackets({echoed(packets[1])}, {packetProtocolIPv4}));
    char answer[64] = {};
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    const auto received = ::recvfrom(sender, answer, sizeof answer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    // Five bytes is the length of "cat 1"; stopping here on a timeout keeps the checks below from
    // reading an unfilled answer.
    ASSERT_EQ(received, 5);
    EXPECT_EQ(std::string(answer, 5), "cat 1");
    char fromText[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, fromText, sizeof fromText);
    // The sender of the answer must be the address first written to, which shows that the swapped
    // header passed through the kernel as it was.
    EXPECT_STREQ(fromText, "203.0.113.9");
    ::close(sender);

    device->close();
    // Once the device is closed a write must report failure and not pretend that the packet was
    // sent.
    EXPECT_FALSE(device->packetFlow()->writePackets({echoed(packets[2])}, {packetProtocolIPv4}));
}

}  // namespace
}  // namespace qm
