// SPDX-License-Identifier: MIT
#pragma once
// The relay's certificate and key, read from their PEM files into a TLS context that
// serves TLS 1.2 and 1.3.

#include <chrono>
#include <memory>
#include <string>

struct ssl_ctx_st;

struct TlsIdentity
{
    struct FreeContext
    {
        void operator()(ssl_ctx_st *context) const;
    };
    std::unique_ptr<ssl_ctx_st, FreeContext> context;
    std::chrono::system_clock::time_point notAfter;
    std::string subject; ///< the certificate's subject, as the log shows it
};

/// Reads the certificate (with the chain behind it) and its key; throws std::runtime_error
/// with a sentence that names the file that cannot be used, and why.
TlsIdentity LoadTlsIdentity(const std::string &certificateFile, const std::string &keyFile);

/// A moment as the log shows it: "2027-01-03 05:40:00 UTC".
std::string UtcText(std::chrono::system_clock::time_point at);
