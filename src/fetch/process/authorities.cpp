// SPDX-License-Identifier: MIT
#include "fetch/process/authorities.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace {

// The certificates of a PEM text; anything else in it is skipped.
Authorities::Store storeOf(const std::string &pem)
{
    Authorities::Store store(X509_STORE_new(), X509_STORE_free);
    if (!store)
        return store;
    // As libcurl sets its own: a certificate in the store is trusted even when it is not a root.
    X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    BIO *text = BIO_new_mem_buf(pem.data(), int(std::min<std::size_t>(pem.size(), INT32_MAX)));
    STACK_OF(X509_INFO) *items
        = text ? PEM_X509_INFO_read_bio(text, nullptr, nullptr, nullptr) : nullptr;
    for (int i = 0; items && i < sk_X509_INFO_num(items); ++i) {
        if (X509 *certificate = sk_X509_INFO_value(items, i)->x509)
            X509_STORE_add_cert(store.get(), certificate);
    }
    sk_X509_INFO_pop_free(items, X509_INFO_free);
    BIO_free(text);
    // A text with a bad certificate after good ones leaves an error that the next handshake
    // would take for its own.
    ERR_clear_error();
    return store;
}

std::string systemBundle()
{
    if (const char *file = std::getenv("SSL_CERT_FILE"); file && *file)
        return file;
    const curl_version_info_data *curl = curl_version_info(CURLVERSION_NOW);
    if (curl->age >= CURLVERSION_SEVENTH && curl->cainfo && *curl->cainfo)
        return curl->cainfo;
    return "/etc/ssl/certs/ca-certificates.crt";
}

} // namespace

Authorities::Authorities()
{
    const std::string bundle = systemBundle();
    std::ifstream file(bundle, std::ios::binary);
    m_systemText.assign(std::istreambuf_iterator<char>(file), {});
    if (!file)
        std::fprintf(stderr, "velquin-fetch: cannot read the certificate authorities in %s\n",
                     bundle.c_str());

    // What OpenSSL sets up on first use, providers and random generator, is set up now, while
    // it may still read its files.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    if (SSL_CTX *context = SSL_CTX_new(TLS_client_method())) {
        SSL_free(SSL_new(context));
        SSL_CTX_free(context);
    }
    unsigned char byte;
    RAND_bytes(&byte, 1);
    ERR_clear_error();
    // Checking a certificate's dates converts times through the C library, which reads the time
    // zone's file on its first conversion.
    tzset();
}

Authorities::Store Authorities::storeFor(const std::string &pem)
{
    if (pem.empty()) {
        if (!m_system) {
            m_system = storeOf(m_systemText);
            m_systemText = std::string();
        }
        return m_system;
    }
    const auto found = std::find_if(m_stores.begin(), m_stores.end(),
                                    [&pem](const auto &entry) { return entry.first == pem; });
    if (found != m_stores.end()) {
        std::rotate(found, found + 1, m_stores.end());
        return m_stores.back().second;
    }
    if (m_stores.size() == KeptStores)
        m_stores.erase(m_stores.begin());
    m_stores.emplace_back(pem, storeOf(pem));
    return m_stores.back().second;
}

CURLcode Authorities::use(const Store &store, SSL_CTX *context)
{
    if (!store)
        return CURLE_SSL_CACERT_BADFILE;
    SSL_CTX_set1_cert_store(context, store.get());
    return CURLE_OK;
}
