// SPDX-License-Identifier: MIT
#include "tools/kiroru-familyd/TlsIdentity.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

namespace {

/// A certificate chain or a key is a few kilobytes; a file far larger is not one.
constexpr off_t kMaxFile = 1024 * 1024;

// Returns the whole file or throws; a part of it is never passed on. The word in what only serves
// the messages.
std::string ReadFile(const std::string &path, const char *what)
{
    const auto refuse = [&](const std::string &why) {
        return std::runtime_error("the " + std::string(what) + " " + path + " " + why);
    };
    // With O_CLOEXEC a program started from this process does not inherit the open key file.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot read the " + std::string(what) + " " + path + ": " +
                                 std::strerror(errno));
    // The destructor closes the descriptor on every way out, the throws below included.
    const struct Closer
    {
        int fd;
        ~Closer() { close(fd); }
    } closer{fd};
    struct stat status
    {
    };
    // The open descriptor is checked rather than the path, so the file tested is the one that is
    // read, even if the path is replaced meanwhile.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        throw refuse("is not a file");
    // Exactly 1048576 bytes still pass. The limit also keeps the size within the int that
    // MemoryBio casts it to.
    if (status.st_size > kMaxFile)
        throw refuse("is larger than a megabyte");
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t part = read(fd, bytes.data() + got, bytes.size() - got);
        if (part < 0 && errno == EINTR)
            continue;
        // A read of 0 means the file became shorter after its size was taken. That sets no errno,
        // so EIO is reported instead. An empty file never enters the loop and gives an empty
        // string.
        if (part <= 0)
            throw std::runtime_error("cannot read the " + std::string(what) + " " + path + ": " +
                                     std::strerror(part < 0 ? errno : EIO));
        got += static_cast<std::size_t>(part);
    }
    return bytes;
}

std::string OpensslReason()
{
    // The newest error gives the reason, and the queue is then emptied so that a later failure
    // does not report this one. The text brings its own colon, or is empty when there is no
    // reason.
    const char *reason = ERR_reason_error_string(ERR_peek_last_error());
    ERR_clear_error();
    return reason ? std::string(": ") + reason : std::string();
}

struct FreeBio
{
    void operator()(BIO *bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, FreeBio>;

Bio MemoryBio(const std::string &bytes)
{
    // The BIO reads from the string's own memory without copying it, so the string must outlive
    // the BIO.
    return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

/// Never asks for a pass phrase: the relay runs without a terminal.
int NoPassphrase(char *, int, int, void *)
{
    // Zero is the length of the phrase, so none is supplied. Without a callback OpenSSL would
    // prompt on the terminal for an encrypted key.
    return 0;
}

std::chrono::system_clock::time_point NotAfter(const X509 *certificate)
{
    std::tm moment{};
    // A date that cannot be read counts as the farthest time, so a comparison with the present
    // does not show the certificate as expired.
    if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &moment) != 1)
        return std::chrono::system_clock::time_point::max();
    // The fields are in UTC, which timegm expects; mktime would shift them by the local time zone.
    return std::chrono::system_clock::from_time_t(timegm(&moment));
}

std::string Subject(const X509 *certificate)
{
    char text[256] = {};
    // A name longer than the buffer is cut to 255 characters and still ends in a zero.
    X509_NAME_oneline(X509_get_subject_name(certificate), text, sizeof text);
    return text;
}

} // namespace

void TlsIdentity::FreeContext::operator()(ssl_ctx_st *context) const
{
    SSL_CTX_free(context);
}

TlsIdentity LoadTlsIdentity(const std::string &certificateFile, const std::string &keyFile)
{
    // Both files are read before any TLS object is made, so a missing or unreadable one is
    // reported by its path.
    const std::string chain = ReadFile(certificateFile, "certificate");
    const std::string key = ReadFile(keyFile, "key");

    TlsIdentity identity;
    // The identity owns the context from here on, so each throw below frees it.
    identity.context.reset(SSL_CTX_new(TLS_server_method()));
    SSL_CTX *context = identity.context.get();
    if (!context)
        throw std::runtime_error("cannot make a TLS context" + OpensslReason());
    // Clients that offer nothing newer than TLS 1.1 fail the handshake.
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // No renegotiation (a client could make the server redo handshakes at will); a client
    // that closes without a TLS goodbye has only closed.
    SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION | SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Buffers are let go while a member is idle, which most are; the output the relay
    // hands over grows and moves between a write that had to wait and its retry.
    SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE |
                                  SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    {
        const Bio bio = MemoryBio(chain);
        // The first certificate in the file is taken as the server's own, so the order in the file
        // matters.
        X509 *leaf = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr);
        if (!leaf)
            throw std::runtime_error("the certificate " + certificateFile + " holds no PEM certificate" +
                                     OpensslReason());
        identity.notAfter = NotAfter(leaf);
        identity.subject = Subject(leaf);
        // The context takes its own reference, so the leaf is freed whether or not this worked;
        // the date and subject had to be taken from it before that.
        const int used = SSL_CTX_use_certificate(context, leaf);
        X509_free(leaf);
        if (used != 1)
            throw std::runtime_error("the certificate " + certificateFile + " cannot be used" +
                                     OpensslReason());
        // The intermediate certificates that follow it, as certbot's fullchain.pem has them.
        while (X509 *next = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr)) {
            // On success the context takes over the certificate without a new reference, so it is
            // freed here only on failure.
            if (SSL_CTX_add0_chain_cert(context, next) != 1) {
                X509_free(next);
                throw std::runtime_error("the certificate " + certificateFile +
                                         " has a chain that cannot be used" + OpensslReason());
            }
        }
        // The read that ends the loop leaves an error in the queue, which would otherwise show up
        // as the reason for some later failure.
        ERR_clear_error(); // the end of the file
    }
    {
        const Bio bio = MemoryBio(key);
        EVP_PKEY *privateKey = PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr);
        if (!privateKey)
            throw std::runtime_error("the key " + keyFile + " holds no unencrypted PEM private key" +
                                     OpensslReason());
        const int used = SSL_CTX_use_PrivateKey(context, privateKey);
        EVP_PKEY_free(privateKey);
        // The check compares the key with the certificate already in the context, so the
        // certificate has to be loaded first.
        if (used != 1 || SSL_CTX_check_private_key(context) != 1)
            throw std::runtime_error("the key " + keyFile + " does not belong to the certificate " +
                                     certificateFile + OpensslReason());
    }
    return identity;
}

std::string UtcText(std::chrono::system_clock::time_point at)
{
    // Fractions of a second are dropped here. The finished text has 23 characters for a four-digit
    // year and fits the 32 of the buffer.
    const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
    std::tm moment{};
    gmtime_r(&seconds, &moment);
    char text[32] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &moment);
    return text;
}
