#include "lib/http/tls.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace quorvel::http {

namespace {

// OpenSSL's reason for `code`, and the library it comes from.
std::string describe(unsigned long code) {
    if (code == 0) return "unexpected end of the TLS stream";
    const char* reason = ERR_reason_error_string(code);
    if (reason == nullptr) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        return buf;
    }
    std::string text(reason);
    if (const char* lib = ERR_lib_error_string(code)) text.append(" (").append(lib).append(")");
    return text;
}

// True when one of the ':'-separated directories holds a certificate under
// its subject hash ("1a2b3c4d.0"), the way c_rehash and Debian's
// update-ca-certificates leave them.
bool has_hashed_certificates(std::string_view dirs) {
    while (!dirs.empty()) {
        const auto colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
        dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
        std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
        if (!d) continue;
        while (const dirent* e = ::readdir(d.get())) {
            const std::string_view name = e->d_name;
            if (name.size() == 10 && name.substr(8) == ".0" && name.find_first_not_of("0123456789abcdef") == 8)
                return true;
        }
    }
    return false;
}

// The certificates of a PEM file, added to `store`: how many, or -1 with
// the system's error in `err` when the file cannot be read.
int add_pem_certificates(const std::string& path, X509_STORE* store, int& err) {
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f) {
        err = errno;
        return -1;
    }
    std::string pem;
    char buf[16 * 1024];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, f.get())) pem.append(buf, n);
    if (std::ferror(f.get())) {
        err = errno;  // a directory: EISDIR
        return -1;
    }
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    int added = 0;
    // Certificates one after the other; anything between them (text, a key)
    // is passed over, as OpenSSL's own loading does.
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
    }
    ERR_clear_error();
    return added;
}

}  // namespace

// The system's roots. OpenSSL's default paths parse the whole bundle file
// up front, over a megabyte of heap for each client's context. The hashed
// certificate directory gives the same roots, each read when a handshake
// first needs it. The bundle is used as OpenSSL would when SSL_CERT_FILE
// asks for it or no directory has hashed certificates.
void trust_system_roots(SSL_CTX* ctx) {
    const char* dir = std::getenv(X509_get_default_cert_dir_env());
    if (dir == nullptr) dir = X509_get_default_cert_dir();
    if (std::getenv(X509_get_default_cert_file_env()) == nullptr && has_hashed_certificates(dir))
        SSL_CTX_load_verify_dir(ctx, dir);
    else
        SSL_CTX_set_default_verify_paths(ctx);
}

void ContextFree::operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }

Context verifying_client_context(const std::string& ca_file, std::string& error) {
    Context ctx(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(ctx.get(), SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    if (ca_file.empty()) {
        trust_system_roots(ctx.get());
        return ctx;
    }
    int err = 0;
    const int added = add_pem_certificates(ca_file, SSL_CTX_get_cert_store(ctx.get()), err);
    if (added > 0) return ctx;
    error = added < 0 ? "cannot read " + ca_file + ": " + std::strerror(err) : ca_file + " holds no certificate";
    return nullptr;
}

std::string handshake_failure(SSL* ssl, const std::string& why) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
    return why;
}

// The BIO under the SSL object: writes append to out_, reads take from the
// bytes received. It never blocks; "nothing yet" is a read to retry.
int Tls::bio_write(BIO* bio, const char* data, int len) {
    BIO_clear_retry_flags(bio);
    static_cast<Tls*>(BIO_get_data(bio))->out_.append(data, static_cast<std::size_t>(len));
    return len;
}

int Tls::bio_read(BIO* bio, char* data, int len) {
    BIO_clear_retry_flags(bio);
    auto* t = static_cast<Tls*>(BIO_get_data(bio));
    const std::size_t n = std::min(t->in_end_ - t->in_begin_, static_cast<std::size_t>(len));
    if (n == 0) {
        BIO_set_retry_read(bio);
        return -1;
    }
    std::memcpy(data, t->in_.get() + t->in_begin_, n);
    t->in_begin_ += n;
    return static_cast<int>(n);
}

long Tls::bio_ctrl(BIO* bio, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_PENDING: {
            auto* t = static_cast<Tls*>(BIO_get_data(bio));
            return static_cast<long>(t->in_end_ - t->in_begin_);
        }
        default:
            return 0;
    }
}

int Tls::bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* Tls::method() {
    static BIO_METHOD* const m = [] {
        BIO_METHOD* b = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quorvel-tls");
        BIO_meth_set_write(b, &Tls::bio_write);
        BIO_meth_set_read(b, &Tls::bio_read);
        BIO_meth_set_ctrl(b, &Tls::bio_ctrl);
        BIO_meth_set_create(b, &Tls::bio_create);
        return b;
    }();
    return m;
}

Tls::Tls(SSL_CTX* ctx) : ssl_(SSL_new(ctx)), in_(new char[kInput]) {
    BIO* bio = BIO_new(method());
    BIO_set_data(bio, this);
    SSL_set_bio(ssl_, bio, bio);
    SSL_set_connect_state(ssl_);
}

Tls::~Tls() {
    // OpenSSL takes a session whose connection ends without close_notify
    // for a bad one and spoils it for resumption. Connections end that way
    // whenever the server closes them or we drop them; only a TLS failure
    // says anything against the session.
    if (!failed_) SSL_set_shutdown(ssl_, SSL_get_shutdown(ssl_) | SSL_SENT_SHUTDOWN);
    SSL_free(ssl_);
}

bool Tls::expect_peer(const std::string& host) {
    // A host of a URL holds a ':' only as an IPv6 address; digits and dots
    // alone are an IPv4 address (or nothing a certificate could name).
    const bool address =
        host.find(':') != std::string::npos || host.find_first_not_of("0123456789.") == std::string::npos;
    bool set = !host.empty();
    if (set && address)
        set = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str()) == 1;
    else if (set)
        set = SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1 && SSL_set1_host(ssl_, host.c_str()) == 1;
    if (set) return true;
    ERR_clear_error();
    error_ =
        std::string("cannot check the server's certificate against the ") + (address ? "address " : "name ") + host;
    return false;
}

Tls::Status Tls::failure(int ret) {
    switch (SSL_get_error(ssl_, ret)) {
        case SSL_ERROR_WANT_READ:
            return Status::want_read;
        case SSL_ERROR_ZERO_RETURN:
            return Status::closed;
        default:
            failed_ = true;
            error_ = describe(ERR_peek_last_error());
            ERR_clear_error();
            return Status::failed;
    }
}

Tls::Status Tls::handshake() {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    return r == 1 ? Status::done : failure(r);
}

Tls::Status Tls::write(std::string_view plain) {
    ERR_clear_error();
    while (!plain.empty()) {
        // The BIO takes everything, so each call writes all it is given.
        const int n = static_cast<int>(std::min<std::size_t>(plain.size(), INT_MAX / 2));
        const int r = SSL_write(ssl_, plain.data(), n);
        if (r <= 0) return failure(r);
        plain.remove_prefix(static_cast<std::size_t>(r));
    }
    return Status::done;
}

std::size_t Tls::read(char* buf, std::size_t size, Status& status) {
    ERR_clear_error();
    const int r = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
    if (r > 0) {
        status = Status::done;
        return static_cast<std::size_t>(r);
    }
    status = failure(r);
    return 0;
}

std::span<char> Tls::input_space() {
    // OpenSSL takes every byte received into its own buffer (a record's
    // part, too) before it asks for more, so the buffer is empty whenever
    // the next read is due.
    if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
    return {in_.get() + in_end_, kInput - in_end_};
}

void Tls::received(std::size_t n) { in_end_ += n; }

}  // namespace quorvel::http
