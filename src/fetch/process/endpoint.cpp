// SPDX-License-Identifier: MIT
#include "fetch/process/endpoint.h"

#include "fetch/protocol.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>

namespace CurlEndpoint {

namespace {

std::optional<Endpoint> read(const std::string &address, unsigned flags,
                             uint16_t (*defaultPort)(std::string_view scheme))
{
    CURLU *url = curl_url();
    char *scheme = nullptr;
    char *host = nullptr;
    char *port = nullptr;
    std::optional<Endpoint> endpoint;
    // The host as libcurl looks it up: an international name in its ASCII form.
    if (url && curl_url_set(url, CURLUPART_URL, address.c_str(), flags) == CURLUE_OK
        && curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK
        && curl_url_get(url, CURLUPART_HOST, &host, CURLU_PUNYCODE) == CURLUE_OK) {
        curl_url_get(url, CURLUPART_PORT, &port, 0);
        endpoint = Endpoint {scheme, host, port ? port : std::to_string(defaultPort(scheme))};
        // Names, IPv6 addresses too, are the same in any case; QUrl writes them in lower case.
        std::ranges::transform(endpoint->host, endpoint->host.begin(),
                               [](unsigned char c) { return char(std::tolower(c)); });
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(url);
    return endpoint;
}

bool isIpAddress(const std::string &host)
{
    in_addr ipv4;
    return host.starts_with('[') || inet_pton(AF_INET, host.c_str(), &ipv4) == 1;
}

} // namespace

std::optional<Endpoint> ofAddress(const std::string &address)
{
    return read(address, 0, &FetchProtocol::defaultPortOf);
}

std::optional<Endpoint> ofProxy(const std::string &proxy)
{
    const bool schemeNamed = proxy.find("://") != proxy.npos;
    return read(schemeNamed ? proxy
                            : std::string(FetchProtocol::ProxyDefaultScheme) + "://" + proxy,
                CURLU_NON_SUPPORT_SCHEME, &FetchProtocol::proxyDefaultPortOf);
}

std::string serverOf(const std::string &address)
{
    const auto endpoint = ofAddress(address);
    return endpoint ? endpoint->scheme + "://" + endpoint->host + ':' + endpoint->port
                    : std::string();
}

curl_slist *resolveEntries(const std::string &address, const std::string &proxy,
                           const std::string &peer)
{
    if (peer.empty())
        return nullptr;
    const auto endpoint = proxy.empty() ? ofAddress(address) : ofProxy(proxy);
    if (!endpoint || endpoint->host.empty() || isIpAddress(endpoint->host))
        return nullptr;
    const std::string to = peer.find(':') == peer.npos ? peer : '[' + peer + ']';
    return curl_slist_append(nullptr, (endpoint->host + ':' + endpoint->port + ':' + to).c_str());
}

} // namespace CurlEndpoint
