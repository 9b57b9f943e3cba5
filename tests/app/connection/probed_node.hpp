#pragma once

// A node of a catalog at a public address, served by a fake node on loopback
// that the test drives by hand: the server list's probes reach it through a
// probe stream that redirects its address (see redirectProbes).

#include <map>
#include <memory>
#include <string>

#include "devservice/peers/catalog_fixture.hpp"
#include "devservice/peers/fake_node.hpp"
#include "devservice/peers/test_pki.hpp"
#include "platform/net/tls_stream.hpp"
#include "shared/controlplane/node_probe.hpp"
#include "shared/controlplane/node_site.hpp"
#include "shared/controlplane/vpn_node.hpp"

namespace qm::test {

// What a node answers to a probe.
inline const std::string nodeAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n" + std::string(NodeSite::testNodeText);

struct ProbedNode {
    ProbedNode(std::string id, std::string address) : host(std::move(address)), node(options(host)) {
        entry = makeNode(std::move(id), host);
        entry.port = node.port();
        entry.certificate = node.certificate().der;
    }
    static FakeNodeOptions options(const std::string& host) {
        FakeNodeOptions options;
        CertificateOptions certificate;
        certificate.ipAddresses = {host};
        options.certificate = makeSelfSigned(certificate);
        options.script = FakeNodeScript::manual();
        return options;
    }
    std::string host;
    FakeNode node;
    VPNNode entry;
};

// Node host → loopback port of its fake node.
using ProbeRedirects = std::shared_ptr<std::map<std::string, std::uint16_t>>;

// Probe connections for public catalog hosts: every probe dials loopback, a
// host in `redirects` its fake node, any other a closed port.
inline NodeProbe::StreamFactory redirectProbes(ProbeRedirects redirects) {
    return [redirects](const SerialQueue& queue, TlsStreamParameters parameters) {
        const auto found = redirects->find(parameters.host);
        parameters.port = found == redirects->end() ? 1 : found->second;
        parameters.host = "127.0.0.1";
        return std::shared_ptr<ByteStream>(TlsStream::create(queue, std::move(parameters)));
    };
}

}  // namespace qm::test
