// The client's side of TLS over bytes its connection moves itself. OpenSSL
// writes every record of a write into one buffer, which then leaves in one
// system call however many records it holds; it reads records from the
// bytes the last socket read brought, all of them before anything else
// runs. Nothing here does I/O.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct bio_st BIO;
typedef struct bio_method_st BIO_METHOD;

namespace quorvel::http {

// Trusts the system's roots in `ctx`.
void trust_system_roots(SSL_CTX* ctx);

struct ContextFree {
    void operator()(SSL_CTX* ctx) const;
};
using Context = std::unique_ptr<SSL_CTX, ContextFree>;

// A client context for TLS 1.2 or later that verifies the peer's
// certificate: against the certificates of the PEM file `ca_file` alone, or
// the system's roots when it is empty. Null, with `error` ("cannot read
// <file>: <reason>", "<file> holds no certificate"), when the file does not
// give a certificate to trust.
Context verifying_client_context(const std::string& ca_file, std::string& error);

// Why a handshake that ended in `failed` failed: the certificate's problem
// when its verification failed ("certificate verify failed: Hostname
// mismatch"), else what OpenSSL said (`why`).
std::string handshake_failure(SSL* ssl, const std::string& why);

class Tls {
  public:
    // A client of `ctx`'s trust and options; host name, ALPN and session
    // are set on native_handle() before the handshake.
    explicit Tls(SSL_CTX* ctx);
    ~Tls();
    Tls(const Tls&) = delete;
    Tls& operator=(const Tls&) = delete;

    SSL* native_handle() const { return ssl_; }

    // The name (also sent as server name indication) or the address that
    // the server's certificate must show. False, with error(), when it
    // cannot be set: the connection must not go on then, or it would take
    // any trusted certificate.
    bool expect_peer(const std::string& host);

    enum class Status {
        done,       // the handshake is over / all of the write is in output()
        want_read,  // everything received is used: read more from the peer
        closed,     // the peer said close_notify
        failed,     // see error()
    };

    // Goes on with the handshake as far as the bytes received allow. Its
    // messages are left in output(), also with `failed` (an alert).
    Status handshake();
    // Encrypts all of `plain` into output().
    Status write(std::string_view plain);
    // Decrypts into `buf`: the number of bytes, or 0 with want_read, closed
    // or failed in `status`. Records that need an answer (a key update, an
    // alert) leave it in output().
    std::size_t read(char* buf, std::size_t size, Status& status);

    // Where the socket's next read goes, and how much of it came.
    std::span<char> input_space();
    void received(std::size_t n);
    bool has_input() const { return in_begin_ != in_end_; }

    // Records to send, appended to as they are made.
    std::string& output() { return out_; }

    // What OpenSSL said of the last failure.
    const std::string& error() const { return error_; }

  private:
    static int bio_write(BIO* bio, const char* data, int len);
    static int bio_read(BIO* bio, char* data, int len);
    static long bio_ctrl(BIO* bio, int cmd, long num, void* ptr);
    static int bio_create(BIO* bio);
    static const BIO_METHOD* method();

    Status failure(int ret);

    SSL* ssl_ = nullptr;
    std::string out_;
    // Room for a whole record, and more: one socket read can bring many.
    static constexpr std::size_t kInput = 32 * 1024;
    std::unique_ptr<char[]> in_;
    std::size_t in_begin_ = 0;
    std::size_t in_end_ = 0;
    std::string error_;
    bool failed_ = false;
};

}  // namespace quorvel::http
