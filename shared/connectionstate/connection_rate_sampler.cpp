#include "shared/connectionstate/connection_rate_sampler.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace qm {

std::optional<RatePair> ConnectionRateSampler::sample(const std::optional<ConnectionSnapshot>& snapshot) {
    if (!snapshot || !snapshot->ready) {
        previous.reset();
        return std::nullopt;
    }
    const ConnectionSnapshot& s = *snapshot;
    std::optional<ConnectionSnapshot> last = std::move(previous);
    previous = s;
    if (!last) return std::nullopt;
    if (s.session != last->session || s.node != last->node || s.mode != last->mode) return std::nullopt;
    if (s.receivedBytes < last->receivedBytes || s.sentBytes < last->sentBytes) return std::nullopt;
    const double gap = s.sampledAt - last->sampledAt;
    // Written so that a NaN gap fails too.
    if (!(gap >= minimumGap && gap <= maximumGap)) return std::nullopt;
    RatePair rates;
    rates.receive = static_cast<double>(s.receivedBytes - last->receivedBytes) / gap;
    rates.send = static_cast<double>(s.sentBytes - last->sentBytes) / gap;
    return rates;
}

namespace {

// printf's "%.Nf" as the C locale writes it, whatever locale the process runs
// in (std::to_chars is locale-independent and rounds as printf does).
std::string fixed(double value, int precision) {
    std::array<char, 64> buffer{};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, precision);
    return std::string(buffer.data(), result.ptr);
}

}  // namespace

std::string formatByteRate(std::optional<double> bytesPerSecond) {
    if (!bytesPerSecond || !std::isfinite(*bytesPerSecond) || *bytesPerSecond < 0) return "—";
    const double v = *bytesPerSecond;
    if (v >= 1'000'000) {
        // Russian writes the decimal separator as a comma.
        std::string number = fixed(v / 1'000'000, 1);
        for (char& c : number) {
            if (c == '.') c = ',';
        }
        return number + " МБ/с";
    }
    if (v >= 1000) return fixed(v / 1000, 0) + " КБ/с";
    return fixed(v, 0) + " Б/с";
}

}  // namespace qm
