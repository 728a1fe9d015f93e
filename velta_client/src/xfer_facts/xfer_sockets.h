// The sockets of a transfer's connections, opened as libcurl would open
// them, so that each address the first hop's name led to is noted even
// when no connection to it was made.
#pragma once
#include <curl/curl.h>

curl_socket_t xfer_open_socket(void* clientp, curlsocktype purpose, struct curl_sockaddr* address);

// The kind of a connect's system error (XFER_CONNECT_ERROR_*).
int xfer_connect_error_kind(long os_errno);
