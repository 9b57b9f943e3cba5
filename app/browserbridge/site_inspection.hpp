#pragma once

// The bridge's "inspect" action: where the site lives. The addresses this
// device's resolver gives for the domain (at most 12 distinct ones, in the
// resolver's order, within 5 seconds), each with its country from the
// IP-country tables and the country's Russian name.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/core/json_codec.hpp"
#include "platform/net/site_resolver.hpp"
#include "platform/runtime/timer_service.hpp"

namespace qm {

class SiteInspection {
public:
    static constexpr double timeoutSeconds = 5.0;
    static constexpr std::size_t maximumAddresses = 12;
    static constexpr std::string_view sourceText = "DNS этого устройства · DB-IP Lite";
    static constexpr std::string_view failedText = "Не удалось определить IP сайта";
    static constexpr std::string_view timeoutText = "DNS не ответил вовремя";
    // The tables' place among the resources.
    static constexpr std::string_view tableFolder = "BrowserGeoIP";

    // The tables are looked for under `resourceDirectory`/BrowserGeoIP, each
    // on the first lookup of its address family, once for the object's life
    // (a failed load is remembered too).
    SiteInspection(boost::asio::any_io_executor executor, TimerService& timers, std::shared_ptr<SiteResolver> resolver,
                   std::filesystem::path resourceDirectory);
    ~SiteInspection();

    // The site report for a normalised domain; "ok" is true in every case:
    // {"ok", "addresses", "source"} when resolved, or {"ok", "addresses": [],
    // "dnsError"} when the lookup failed or did not answer within 5 seconds
    // (its later answer is dropped). Never throws.
    boost::asio::awaitable<json::Json> inspect(std::string domain);

    // The two-letter code of a numeric address, from the IPv4 table for a
    // dotted quad and the IPv6 table for any colon form (IPv4-mapped ones
    // included); none for other text (a zone suffix, say) or no range.
    std::optional<std::string> countryCode(const std::string& address) const;

    // The region's name in Russian ("ru_RU"), or the code itself when the
    // locale data has none.
    static std::string countryName(const std::string& code);

private:
    struct Tables;
    boost::asio::any_io_executor executor_;
    TimerService& timers_;
    std::shared_ptr<SiteResolver> resolver_;
    std::shared_ptr<Tables> tables_;
};

}  // namespace qm
