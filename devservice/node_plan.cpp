/*
 * Builds the node list once, carries it through JSON and derives from each node what a client gets
 * to see. make() fills the plan, toJson() and fromJson() mirror each other key by key, and the
 * checks on reading keep every later address computation in range. catalogEntry() and welcome()
 * read only the node itself, so both sides of the JSON arrive at the same values.
 */
#include "devservice/node_plan.hpp"

#include <arpa/inet.h>

#include "platform/core/error.hpp"
#include "platform/core/json_codec.hpp"

namespace qm::devservice {
namespace {

constexpr std::string_view planDomain = "com.quillmere.devservice";

[[noreturn]] void malformed(const std::string& what) { throw Error(std::string(planDomain), 1, "node plan: " + what); }

// inet_pton takes only the full four-part decimal form, so a host name, an empty string or a short
// form such as "10.1" is refused.
bool isIPv4(const std::string& text) {
    in_addr parsed{};
    return inet_pton(AF_INET, text.c_str(), &parsed) == 1;
}

}  // namespace

std::string NodePlan::Node::network(Carrier carrier) const {
    return std::string(carrier == Carrier::tls ? "10.77." : "10.78.") + std::to_string(index) + ".";
}

// Only the DER certificate goes into the entry; the private key stays in the plan. TCP and QUIC
// share the one port.
VPNNode NodePlan::Node::catalogEntry() const {
    VPNNode node;
    node.id = id;
    node.host = address;
    node.port = port;
    node.certificate = certificate.der;
    node.state = "active";
    node.quicPort = port;
    return node;
}

std::string NodePlan::Node::welcome(Carrier carrier) const {
    const std::string net = network(carrier);
    json::Json welcome;
    welcome["version"] = 1;
    welcome["ipv4"] = net + "2";
    // The IPv6 address depends on the index alone, so both carriers of node 2 announce fd77:2::2,
    // unlike their IPv4 addresses.
    welcome["ipv6"] = "fd77:" + std::to_string(index) + "::2";
    welcome["mtu"] = 1280;
    welcome["routes"] = json::Json::array({{{"address", "203.0.113.0"}, {"prefix", 24}}});
    welcome["policyVersion"] = "services-1";
    // The one resolver address a welcome may name (nothing answers there:
    // the daemon's namespace records link DNS instead of applying it).
    welcome["dnsServer"] = "10.77.0.1";
    welcome["domainRules"] = json::Json::array({"example.com", "cats.example.org"});
    return welcome.dump();
}

NodePlan NodePlan::make() {
    NodePlan plan;
    const std::pair<const char*, const char*> nodes[] = {
        {"nl-1", "198.51.100.11"}, {"de-1", "198.51.100.12"}, {"fi-1", "198.51.100.13"}};
    int index = 0;
    for (const auto& [id, address] : nodes) {
        Node node;
        node.id = id;
        node.address = address;
        // Incremented before use, so the first node gets 1; fromJson() refuses 0.
        node.index = ++index;
        test::CertificateOptions options;
        options.commonName = std::string(id) + ".nodes.quillmere.test";
        options.ipAddresses = {address};
        node.certificate = test::makeSelfSigned(options);
        plan.nodes.push_back(std::move(node));
    }
    return plan;
}

std::string NodePlan::toJson() const {
    json::Json out;
    out["nodes"] = json::Json::array();
    for (const auto& node : nodes) {
        out["nodes"].push_back({{"id", node.id},
                                {"address", node.address},
                                {"port", node.port},
                                {"index", node.index},
                                {"certificate", node.certificate.certificatePem},
                                {"privateKey", node.certificate.privateKeyPem},
                                {"der", base64::encode(node.certificate.der)}});
    }
    return out.dump(2);
}

NodePlan NodePlan::fromJson(std::string_view text) {
    NodePlan plan;
    // Missing keys and wrong types throw from at() and get(); the catch below turns them into the
    // same Error that the explicit checks raise.
    try {
        const auto parsed = json::parse(text);
        for (const auto& entry : parsed.at("nodes")) {
            Node node;
            node.id = entry.at("id").get<std::string>();
            node.address = entry.at("address").get<std::string>();
            node.port = entry.at("port").get<std::uint16_t>();
            node.index = entry.at("index").get<int>();
            node.certificate.certificatePem = entry.at("certificate").get<std::string>();
            node.certificate.privateKeyPem = entry.at("privateKey").get<std::string>();
            const auto der = base64::decode(entry.at("der").get<std::string>());
            if (!der) malformed("a certificate is not Base64");
            node.certificate.der = *der;
            if (node.id.empty() || !isIPv4(node.address) || node.port == 0 || node.index < 1 || node.index > 250) {
                malformed("a node is out of range");
            }
            plan.nodes.push_back(std::move(node));
        }
    } catch (const nlohmann::json::exception& error) {
        malformed(error.what());
    }
    // An empty "nodes" array passes the loop without an exception, so it is refused here.
    if (plan.nodes.empty()) malformed("no nodes");
    return plan;
}

}  // namespace qm::devservice
