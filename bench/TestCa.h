// SPDX-License-Identifier: MIT
#pragma once
// A CA and a server certificate for the benchmarks that serve TLS on 127.0.0.1.

#include <openssl/ssl.h>

#include <cstdlib>
#include <string>

namespace bench {

/// A CA and a certificate for 127.0.0.1 that it signed, made with the openssl tool in a
/// folder of their own; the server's TLS context holds the certificate.
struct TestCa
{
    TestCa()
    {
        char folder[] = "/tmp/kiroru-bench-tls-XXXXXX";
        if (!mkdtemp(folder))
            return;
        dir = folder;
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        const std::string commands =
            "cd " + dir + " && openssl req -x509" + ec + " -keyout ca.key -out ca.pem -days 2 -subj /CN=bench-ca"
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null"
            " && openssl req" + ec + " -keyout server.key -out server.csr -subj /CN=127.0.0.1 2>/dev/null"
            " && printf 'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > server.ext"
            " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem"
            " -days 2 -extfile server.ext 2>/dev/null";
        if (std::system(commands.c_str()) != 0)
            return;
        context = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_file(context, (dir + "/server.pem").c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, (dir + "/server.key").c_str(), SSL_FILETYPE_PEM) != 1) {
            SSL_CTX_free(context);
            context = nullptr;
        }
    }
    ~TestCa()
    {
        SSL_CTX_free(context);
        if (!dir.empty())
            std::system(("rm -rf " + dir).c_str());
    }
    TestCa(const TestCa &) = delete;
    TestCa &operator=(const TestCa &) = delete;

    std::string Bundle() const { return dir + "/ca.pem"; }
    std::string Certificate() const { return dir + "/server.pem"; }
    std::string Key() const { return dir + "/server.key"; }

    std::string dir;
    SSL_CTX *context = nullptr;
};

} // namespace bench
