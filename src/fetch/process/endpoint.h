// SPDX-License-Identifier: MIT
#pragma once

#include <curl/curl.h>
#include <optional>
#include <string>

// The servers of web addresses and proxies as the process reads them, with libcurl's URL API, in
// the form both ends compare servers (FetchProtocol's).
namespace CurlEndpoint {

struct Endpoint
{
    std::string scheme;
    std::string host; // in lower case and ASCII, an IPv6 address in brackets
    std::string port; // its own, or its scheme's
};

// A web address's server; nothing when libcurl cannot read it.
std::optional<Endpoint> ofAddress(const std::string &address);
// A proxy as libcurl reads it: http when it names no scheme, and its scheme's default port for a
// proxy when it names none.
std::optional<Endpoint> ofProxy(const std::string &proxy);
// "scheme://host:port" of a web address; empty when it has none.
std::string serverOf(const std::string &address);

// libcurl's list of resolved names for a request (CURLOPT_RESOLVE), naming the program's peer for
// the one name libcurl looks up: the proxy's when there is one, the address's own otherwise. Null
// when that name is an IP address already.
curl_slist *resolveEntries(const std::string &address, const std::string &proxy,
                           const std::string &peer);

} // namespace CurlEndpoint
