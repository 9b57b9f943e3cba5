#pragma once

// The one translation of Asio's, OpenSSL's and Beast's error codes into our
// network errors: every socket, TLS stream and HTTPS exchange classifies its
// failures here.

#include <string_view>

#include <boost/system/error_code.hpp>

#include "platform/core/error.hpp"

namespace qm {

// The stream ended: an orderly end, or a peer that closed TCP without
// close_notify (the frames above carry their own lengths, so nothing is
// silently cut).
bool isEndOfStream(const boost::system::error_code& ec) noexcept;

// No route to the peer: the network or host is unreachable or down (a path
// that may come back, unlike a refusal).
bool isUnreachable(const boost::system::error_code& ec) noexcept;

// An HTTP answer could not be read whole because the connection went: the
// server stopped early, or the socket or TLS layer failed under the parser.
bool isHttpConnectionLoss(const boost::system::error_code& ec) noexcept;

// A TLS peer that ended the connection without close_notify, where the
// ending matters (a server cutting a protected session short): the network
// domain with code -9816, the platform's number for that condition. The
// tunnel reports such an ending of its session with this error, and the app
// tells it apart by isClosedWithoutNotify(); an ordinary read that meets it
// stays an end of stream (above).
inline constexpr std::int64_t closedWithoutNotifyCode = -9816;
Error closedWithoutNotifyError(std::string_view what);
bool isClosedWithoutNotify(const Error& error) noexcept;

// The network error for `ec`, with the text "<what>: <system text>";
// operation_aborted is the cancellation error.
Error networkError(const boost::system::error_code& ec, std::string_view what);

}  // namespace qm
