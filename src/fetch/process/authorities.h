// SPDX-License-Identifier: MIT
#pragma once

#include <curl/curl.h>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using X509_STORE = struct x509_store_st;
using SSL_CTX = struct ssl_ctx_st;

// The certificate authorities https trusts, in memory: once confined, the process opens no file,
// so the system's bundle is read before, and a request's own authorities are parsed from its
// text. libcurl is told of no file, and every handshake is given one of these stores.
class Authorities
{
public:
    using Store = std::shared_ptr<X509_STORE>;

    // Reads the system's bundle (SSL_CERT_FILE's when set, libcurl's own otherwise) and sets up
    // what OpenSSL would load on the first handshake.
    Authorities();

    // The system's store for an empty text, otherwise one made from the PEM text. The system's
    // bundle is parsed at the first call that needs it: a forum over http never needs it.
    Store storeFor(const std::string &pem);

    // Gives a handshake's context the store, in place of libcurl's own, empty: it was told of no
    // file. An error when there is none.
    static CURLcode use(const Store &store, SSL_CTX *context);

private:
    // The last few texts' stores: the program sends the same few again and again.
    static constexpr std::size_t KeptStores = 4;

    std::string m_systemText;
    Store m_system;
    std::vector<std::pair<std::string, Store>> m_stores;
};
