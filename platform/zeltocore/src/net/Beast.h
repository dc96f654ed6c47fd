// Beast.h: the Boost.Beast and Asio names the server and client use, and the
// one place where network errors are reported.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace zelto::net {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;

// True for the ends of a connection that are part of normal life: the peer
// closed or went away, the operation was cancelled by our own close, or a
// timeout we set expired.
bool IsNormalClose(const beast::error_code& ec);

// Reports an unexpected network error on stderr (normal closes are not
// reported). `who` names the side ("server", "client").
void Fail(const char* who, const beast::error_code& ec, const char* what);

}  // namespace zelto::net
