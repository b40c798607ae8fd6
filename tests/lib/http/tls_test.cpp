/*
 * Drives the Tls client against a plain OpenSSL server in the same thread and without sockets:
 * what one side puts out, the test carries to the other. Pair sets up both ends, and its
 * handshake() has to succeed before data can pass. After that the client's output() goes into the
 * server's input BIO, and feed() brings the server's output back in pieces. Each Pair makes its
 * own certificate, so a test chooses whether it is trusted and which name is expected.
 */
#include "lib/http/tls.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using quorvel::http::Tls;

// A self-signed certificate for "example.test", made in memory.
struct Identity {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    Identity() {
        // The value 2 stands for X.509 v3, as versions count from zero. Validity starts a minute
        // back, so the certificate already holds when used. It carries no alternative names, which
        // leaves a host check the common name to match.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -60);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("example.test"), -1,
                                   -1, 0);
        // Its own subject as issuer makes the certificate self-signed. Signing comes last because
        // the signature covers the fields set before it.
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key);
        X509_sign(cert, key, EVP_sha256());
    }
    ~Identity() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

// The server's end, on memory BIOs; it offers h2 when the client does.
struct Server {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL* ssl = nullptr;
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    explicit Server(const Identity& id) {
        SSL_CTX_use_certificate(ctx, id.cert);
        SSL_CTX_use_PrivateKey(ctx, id.key);
        SSL_CTX_set_alpn_select_cb(
            ctx,
            [](SSL*, const unsigned char** sel, unsigned char* sel_len, const unsigned char* in, unsigned int in_len,
               void*) {
                // The list format puts a length before each name. The pointer handed back can lie
                // in this list, so it must outlive the callback and is static. Without a match the
                // answer is NOACK, and the handshake goes on with no protocol chosen.
                static const unsigned char h2[] = {2, 'h', '2'};
                unsigned char* chosen = nullptr;
                if (SSL_select_next_proto(&chosen, sel_len, h2, sizeof h2, in, in_len) != OPENSSL_NPN_NEGOTIATED)
                    return SSL_TLSEXT_ERR_NOACK;
                *sel = chosen;
                return SSL_TLSEXT_ERR_OK;
            },
            nullptr);
        ssl = SSL_new(ctx);
        // The SSL takes ownership of both BIOs, so the destructor does not free them itself.
        SSL_set_bio(ssl, in, out);
        SSL_set_accept_state(ssl);
    }
    ~Server() {
        SSL_free(ssl);
        SSL_CTX_free(ctx);
    }
    std::string take_output() {
        std::string s(static_cast<std::size_t>(BIO_ctrl_pending(out)), '\0');
        if (!s.empty()) BIO_read(out, s.data(), static_cast<int>(s.size()));
        return s;
    }
    std::string read_all() {
        std::string got;
        char buf[4096];
        // On an empty memory BIO SSL_read() returns an error instead of blocking, which ends the
        // loop once the records written so far are decrypted.
        for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
        return got;
    }
};

// Hands `bytes` to the client in pieces of at most `piece`, reading after
// each; returns what it decrypted and the status of its last read.
std::string feed(Tls& tls, const std::string& bytes, std::size_t piece, Tls::Status& last) {
    std::string plain;
    char buf[32 * 1024];
    last = Tls::Status::want_read;
    for (std::size_t at = 0; at < bytes.size();) {
        auto space = tls.input_space();
        const std::size_t n = std::min({piece, space.size(), bytes.size() - at});
        std::copy_n(bytes.data() + at, n, space.data());
        tls.received(n);
        at += n;
        // One piece can complete several records, so reads go on until one yields nothing. If the
        // status is then an end or a failure, the remaining bytes are not handed over.
        for (std::size_t got; (got = tls.read(buf, sizeof buf, last)) > 0;) plain.append(buf, got);
        if (last != Tls::Status::want_read) break;
    }
    return plain;
}

struct Pair {
    Identity id;
    Server server{id};
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    Tls client{ctx};

    explicit Pair(bool trusted = true, const std::string& host = "example.test") {
        // In the client's store the self-signed certificate is its own trust anchor. Left out,
        // nothing vouches for it, and SSL_VERIFY_PEER makes the handshake fail.
        if (trusted) X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), id.cert);
        SSL_set_verify(client.native_handle(), SSL_VERIFY_PEER, nullptr);
        named = client.expect_peer(host);
        static const unsigned char alpn[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        SSL_set_alpn_protos(client.native_handle(), alpn, sizeof alpn);
    }
    ~Pair() { SSL_CTX_free(ctx); }
    bool named = false;

    Tls::Status handshake() {
        // The client's output is passed on before its status is looked at, so its last message
        // still reaches the server and both ends can finish. In TLS 1.3 the client is done in the
        // second round. Ten rounds without a result count as failed, so a stall cannot hang the
        // test.
        for (int round = 0; round < 10; ++round) {
            const Tls::Status s = client.handshake();
            BIO_write(server.in, client.output().data(), static_cast<int>(client.output().size()));
            client.output().clear();
            SSL_do_handshake(server.ssl);
            if (s != Tls::Status::want_read) return s;
            const std::string back = server.take_output();
            auto space = client.input_space();
            std::copy(back.begin(), back.end(), space.data());
            client.received(back.size());
        }
        return Tls::Status::failed;
    }
};

TEST(Tls, RecordsOfOneWriteLeaveTogetherAndAnswersAreReadInPiecesOfAnySize) {
    Pair p;
    ASSERT_EQ(p.handshake(), Tls::Status::done) << p.client.error();
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(p.client.native_handle(), &proto, &len);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(proto), len), "h2");

    // Three records' worth in one write: all of it waits in one buffer.
    std::string request(40000, 'q');
    for (std::size_t i = 0; i < request.size(); i += 97) request[i] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(p.client.write(request), Tls::Status::done);
    const std::string wire = p.client.output();
    p.client.output().clear();
    // A record holds at most 16384 bytes of plaintext, so 40000 need three: 16384 + 16384 + 7232.
    // Each starts with five bytes, the last two giving the length, high byte first: 0x40 0x11 is
    // 16401, which moves `at` by 16406.
    std::size_t records = 0;
    for (std::size_t at = 0; at + 5 <= wire.size(); ++records)
        at += 5 + (static_cast<unsigned char>(wire[at + 3]) << 8 | static_cast<unsigned char>(wire[at + 4]));
    EXPECT_GE(records, 3u);
    BIO_write(p.server.in, wire.data(), static_cast<int>(wire.size()));
    EXPECT_EQ(p.server.read_all(), request);

    // The answer in many records, handed over in pieces of every kind of
    // size: whole, a byte at a time, across record boundaries.
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{4096}, std::size_t{20000}, wire.size()}) {
        SCOPED_TRACE(piece);
        // The piece size at the end makes each answer different, so one left over from an earlier
        // round cannot pass.
        const std::string answer = request + std::to_string(piece);
        SSL_write(p.server.ssl, answer.data(), static_cast<int>(answer.size()));
        Tls::Status last;
        EXPECT_EQ(feed(p.client, p.server.take_output(), piece, last), answer);
        EXPECT_EQ(last, Tls::Status::want_read);
        EXPECT_FALSE(p.client.has_input());
    }
}

TEST(Tls, EndsAndFailuresAreTold) {
    {
        SCOPED_TRACE("close_notify");
        Pair p;
        ASSERT_EQ(p.handshake(), Tls::Status::done);
        SSL_write(p.server.ssl, "last", 4);
        SSL_shutdown(p.server.ssl);
        Tls::Status last;
        // The data and the close_notify are fed together; the data must come out before the end is
        // told.
        EXPECT_EQ(feed(p.client, p.server.take_output(), 1 << 20, last), "last");
        EXPECT_EQ(last, Tls::Status::closed);
    }
    {
        SCOPED_TRACE("a record tampered with");
        Pair p;
        ASSERT_EQ(p.handshake(), Tls::Status::done);
        SSL_write(p.server.ssl, "hello", 5);
        std::string wire = p.server.take_output();
        // The flipped bit lies near the end of the last record, past its header, so the length
        // still holds and it is the integrity check that fails.
        wire[wire.size() - 3] ^= 1;
        Tls::Status last;
        EXPECT_EQ(feed(p.client, wire, 1 << 20, last), "");
        EXPECT_EQ(last, Tls::Status::failed);
        EXPECT_FALSE(p.client.error().empty());
        EXPECT_FALSE(p.client.output().empty());  // the alert that says so
    }
    {
        SCOPED_TRACE("a certificate nobody vouches for");
        Pair p(false);
        EXPECT_EQ(p.handshake(), Tls::Status::failed);
        // handshake() also returns failed when its rounds run out, so the verification result and
        // the error text show that the certificate was the cause.
        EXPECT_NE(SSL_get_verify_result(p.client.native_handle()), X509_V_OK);
        EXPECT_NE(p.client.error().find("certificate verify failed"), std::string::npos) << p.client.error();
    }
}

// The name or address the certificate must show is set, or the connection
// cannot go on: it must never shake hands with the name unchecked.
TEST(Tls, ThePeersNameIsCheckedOrNothingGoesOn) {
    struct Case {
        std::string host;
        bool named;      // expect_peer() took it
        bool connected;  // and the handshake with example.test's certificate passed
    };
    const Case cases[] = {
        {"example.test", true, true},
        {"other.test", true, false},
        {"127.0.0.1", true, false},
        {"::1", true, false},
        // An address with a zone, which the socket takes but a certificate
        // check cannot; a name longer than server name indication carries.
        {"fe80::1%eth0", false, false},
        {std::string(300, 'a'), false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // The certificate is trusted in each case, which leaves the name as the thing that decides
        // the handshake.
        Pair p(true, c.host);
        EXPECT_EQ(p.named, c.named);
        if (!p.named) {
            EXPECT_FALSE(p.client.error().empty());
            continue;
        }
        EXPECT_EQ(p.handshake() == Tls::Status::done, c.connected) << p.client.error();
    }
}

}  // namespace
