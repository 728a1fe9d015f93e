/*
 * Opens each connection socket with the family, type and protocol libcurl asks for, first noting
 * every IP connection attempt's numeric address and port through xfer_facts_note_attempt. Also
 * sorts a connect's system error into refused, unreachable, timed out or other, using Winsock
 * codes on Windows and errno values elsewhere.
 */
#include "velta_client/src/xfer_facts/xfer_sockets.h"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <cerrno>
#include <netdb.h>
#include <sys/socket.h>
#endif

#include <cstdlib>

#include "velta_client/src/xfer_facts/xfer_facts.h"

curl_socket_t xfer_open_socket(void* /*clientp*/, curlsocktype purpose, struct curl_sockaddr* address) {
  if (!address) return CURL_SOCKET_BAD;
  if (purpose == CURLSOCKTYPE_IPCXN) {
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    // Numeric flags avoid a reverse lookup; if conversion fails the attempt goes unnoted, but the
    // socket still opens.
    if (getnameinfo(&address->addr, static_cast<socklen_t>(address->addrlen), host, sizeof(host), service,
                    sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
      xfer_facts_note_attempt(host, std::atoi(service));
    }
  }
  return socket(address->family, address->socktype, address->protocol);
}

int xfer_connect_error_kind(long os_errno) {
#ifdef _WIN32
  switch (os_errno) {
    case WSAECONNREFUSED:
      return XFER_CONNECT_ERROR_REFUSED;
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
      return XFER_CONNECT_ERROR_UNREACHABLE;
    case WSAETIMEDOUT:
      return XFER_CONNECT_ERROR_TIMED_OUT;
    default:
      return XFER_CONNECT_ERROR_OTHER;
  }
#else
  switch (os_errno) {
    case ECONNREFUSED:
      return XFER_CONNECT_ERROR_REFUSED;
    case ENETUNREACH:
    case EHOSTUNREACH:
      return XFER_CONNECT_ERROR_UNREACHABLE;
    case ETIMEDOUT:
      return XFER_CONNECT_ERROR_TIMED_OUT;
    default:
      return XFER_CONNECT_ERROR_OTHER;
  }
#endif
}
