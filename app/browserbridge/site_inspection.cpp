/*
 * Resolves a domain, adds a country to each address where one is found, and builds the JSON
 * report. The resolver's callback and a timer both try to finish a one-shot box on which the
 * coroutine waits, so the first of them decides the reply. The callback holds the box and the
 * lookup tables by shared pointer and not the inspection object, which may be gone by then.
 */
#include "app/browserbridge/site_inspection.hpp"

#include <arpa/inet.h>

#include <array>
#include <mutex>
#include <set>
#include <utility>

#include <boost/asio/use_awaitable.hpp>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "app/browserbridge/country_table.hpp"
#include "platform/runtime/shared_outcome.hpp"

namespace qm {

// Both tables, each loaded on the first lookup of its family; shared with
// resolver threads that may outlive the inspection that started them.
struct SiteInspection::Tables {
    // Must be set before the first lookup, since the loads read it; the constructor does so.
    std::filesystem::path folder;
    std::once_flag v4Once;
    std::once_flag v6Once;
    std::optional<CountryTable> v4;
    std::optional<CountryTable> v6;

    // Concurrent first lookups wait for a single load. After it the table is no longer written, so
    // reading needs no lock. The returned span points into this object's table and is valid only
    // as long as the object lives.
    std::span<const std::uint8_t> table(bool v6Family) {
        if (v6Family) {
            std::call_once(v6Once, [this] { v6 = CountryTable::open(folder / "country-v6.bin"); });
            return v6 ? v6->bytes() : std::span<const std::uint8_t>{};
        }
        std::call_once(v4Once, [this] { v4 = CountryTable::open(folder / "country-v4.bin"); });
        return v4 ? v4->bytes() : std::span<const std::uint8_t>{};
    }

    std::optional<std::string> countryCode(const std::string& address) {
        std::array<std::uint8_t, 16> key{};
        // The text itself picks the family: a dotted quad parses here and uses the first 4 key
        // bytes, anything else is tried as IPv6 with all 16.
        if (inet_pton(AF_INET, address.c_str(), key.data()) == 1) {
            const auto table = this->table(false);
            if (table.empty()) return std::nullopt;
            return CountryTable::findCountry(std::span<const std::uint8_t>(key.data(), 4), table);
        }
        if (inet_pton(AF_INET6, address.c_str(), key.data()) == 1) {
            const auto table = this->table(true);
            if (table.empty()) return std::nullopt;
            return CountryTable::findCountry(std::span<const std::uint8_t>(key.data(), 16), table);
        }
        return std::nullopt;
    }
};

namespace {

// Failure shows only in "dnsError" and the empty list, so a reader of the report must not take
// "ok" as proof of a lookup.
json::Json failureReply(std::string_view text) {
    json::Json reply = json::Json::object();
    reply["ok"] = true;
    reply["addresses"] = json::Json::array();
    reply["dnsError"] = text;
    return reply;
}

}  // namespace

SiteInspection::SiteInspection(boost::asio::any_io_executor executor, TimerService& timers,
                               std::shared_ptr<SiteResolver> resolver, std::filesystem::path resourceDirectory)
    : executor_(std::move(executor)),
      timers_(timers),
      resolver_(std::move(resolver)),
      tables_(std::make_shared<Tables>()) {
    tables_->folder = resourceDirectory / std::string(tableFolder);
}

SiteInspection::~SiteInspection() = default;

std::optional<std::string> SiteInspection::countryCode(const std::string& address) const {
    return tables_->countryCode(address);
}

std::string SiteInspection::countryName(const std::string& code) {
    icu::UnicodeString name;
    // The locale has a region but no language, as only the region's name is wanted: "DE" gives
    // "Германия".
    icu::Locale("", code.c_str()).getDisplayCountry(icu::Locale("ru", "RU"), name);
    std::string text;
    name.toUTF8String(text);
    return text.empty() ? code : text;
}

boost::asio::awaitable<json::Json> SiteInspection::inspect(std::string domain) {
    // The one-shot box: the first of the resolver's answer and the timeout
    // resumes this inspection; the other finds it used.
    auto box = std::make_shared<SharedOutcome<json::Json>>();
    // The timer is set before the resolver is called, so the time the resolver needs to start
    // counts as well.
    auto timeout = timers_.schedule(executor_, timeoutSeconds,
                                    [box] { box->finish(nullptr, failureReply(timeoutText)); });

    resolver_->resolve(std::move(domain), [box, tables = tables_](SiteResolution resolution) {
        // A lookup that succeeds without addresses is reported like a failed one.
        if (resolution.status != 0 || resolution.addresses.empty()) {
            box->finish(nullptr, failureReply(failedText));
            return;
        }
        json::Json entries = json::Json::array();
        std::set<std::string> seen;
        for (const auto& address : resolution.addresses) {
            // The limit counts entries kept, so duplicates and skipped addresses do not use it up.
            if (entries.size() >= maximumAddresses) break;
            auto text = address.numericHost();
            if (!text) continue;
            // Duplicates are recognised by their text and the first one keeps its place: A, B, A
            // gives A, B.
            if (!seen.insert(*text).second) continue;
            json::Json entry = json::Json::object();
            entry["ip"] = *text;
            // Without a matching range both country keys are left out and the address is still
            // listed.
            if (auto code = tables->countryCode(*text)) {
                entry["countryCode"] = *code;
                entry["country"] = countryName(*code);
            }
            entries.push_back(std::move(entry));
        }
        json::Json reply = json::Json::object();
        reply["ok"] = true;
        reply["addresses"] = std::move(entries);
        reply["source"] = sourceText;
        box->finish(nullptr, std::move(reply));
    });

    auto reply = co_await box->asyncWait(boost::asio::use_awaitable);
    // When the answer came first, this drops the timer that is still pending.
    timeout.cancel();
    co_return reply;
}

}  // namespace qm
