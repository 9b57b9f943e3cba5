/*
 * Sorts error codes from Asio, OpenSSL and Beast into the program's own network errors.
 * networkError() runs down a list of tests and the first match decides, so their order is part of
 * the result. It shares two of the predicates here; an ending without close_notify also has an
 * error of its own, which networkError() does not produce.
 */
#include "platform/net/net_error.hpp"

#include <string>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

namespace qm {
namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;

bool isUnreachable(const boost::system::error_code& ec) noexcept {
    return ec == asio::error::network_unreachable || ec == asio::error::host_unreachable ||
           ec == asio::error::network_down;
}

bool isEndOfStream(const boost::system::error_code& ec) noexcept {
    return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

bool isHttpConnectionLoss(const boost::system::error_code& ec) noexcept {
    // Expects a failure code. Of Beast's HTTP codes only these two count, so bad_chunk is no loss;
    // a code from another category, such as connection_reset, is.
    return ec == http::error::end_of_stream || ec == http::error::partial_message ||
           ec == ssl::error::stream_truncated || ec.category() != http::make_error_code(http::error::end_of_stream).category();
}

Error closedWithoutNotifyError(std::string_view what) {
    return Error(std::string(ErrorDomain::net), closedWithoutNotifyCode,
                 std::string(what) + ": the server closed the secure connection without close_notify");
}

bool isClosedWithoutNotify(const Error& error) noexcept { return error.is(ErrorDomain::net, closedWithoutNotifyCode); }

Error networkError(const boost::system::error_code& ec, std::string_view what) {
    const std::string text = std::string(what) + ": " + ec.message();
    if (ec == asio::error::operation_aborted) return cancelledError();
    if (ec == asio::error::connection_refused) return netError(NetCode::cannotConnectToHost, text);
    if (isUnreachable(ec)) return netError(NetCode::notConnectedToInternet, text);
    if (ec == asio::error::timed_out) return netError(NetCode::timedOut, text);
    // stream_truncated belongs to the TLS stream category, so this test must come before the
    // category test below, which would report a cut connection as secureConnectionFailed.
    if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
        ec == asio::error::connection_aborted || isEndOfStream(ec)) {
        return netError(NetCode::networkConnectionLost, text);
    }
    if (ec.category() == asio::error::get_ssl_category() || ec.category() == ssl::error::get_stream_category()) {
        return netError(NetCode::secureConnectionFailed, text);
    }
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again) {
        return netError(NetCode::cannotFindHost, text);
    }
    return netError(NetCode::unknown, text);
}

}  // namespace qm
