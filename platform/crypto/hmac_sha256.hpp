#pragma once

#include "platform/core/bytes.hpp"

namespace qm {

// The 32-byte HMAC-SHA256 authentication code of `message` under `key` (a key
// of any length, as HMAC allows).
Bytes hmacSHA256(const Bytes& key, const Bytes& message);

}  // namespace qm
