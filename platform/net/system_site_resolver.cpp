#include "platform/net/system_site_resolver.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <thread>
#include <utility>

namespace qm {

void SystemSiteResolver::resolve(std::string host, Completion done) {
    std::thread([host = std::move(host), done = std::move(done)] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = 0;
        hints.ai_flags = 0;
        addrinfo* list = nullptr;
        SiteResolution resolution;
        resolution.status = getaddrinfo(host.c_str(), "443", &hints, &list);
        if (resolution.status == 0) {
            for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
                if (!entry->ai_addr || entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
                SocketAddress address;
                std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
                address.length = entry->ai_addrlen;
                resolution.addresses.push_back(address);
            }
            freeaddrinfo(list);
        }
        done(std::move(resolution));
    }).detach();
}

}  // namespace qm
