// Fuzzes the photo cache's header probe on any bytes: it never reads past
// them, and what it accepts is a complete JPEG or PNG of a size in bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app/community/model/photo_probe.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A copy of exactly the input's size, so that a read past it is caught.
    const qm::Bytes bytes(data, data + size);
    const auto probe = qm::PhotoProbe::of(bytes);
    if (probe.format == qm::PhotoProbe::Format::none) check(!probe.complete);
    if (qm::PhotoProbe::isAcceptable(bytes)) {
        check(probe.format != qm::PhotoProbe::Format::none && probe.complete);
        check(probe.width > 0 && probe.height > 0);
        check(std::uint64_t{probe.width} * probe.height <= qm::PhotoProbe::maximumPixels);
        check(!bytes.empty() && bytes.size() <= qm::PhotoProbe::maximumBytes);
    }
    return 0;
}
