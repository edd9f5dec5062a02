// TLS over OpenSSL, driven through a BIO pair so the socket keeps its own
// deadlines and Close() from another thread.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <mutex>

#include "internal/net/tls.h"

namespace orvid::net {

namespace {

// Empties the thread's OpenSSL error queue, oldest first, joined by "; ". The fallback is used
// when the queue holds nothing.
std::string SslErrors(const char* fallback) {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? fallback : out;
}

// OpenSSL never touches the socket. It reads and writes ciphertext at the inner end of the BIO
// pair; FlushLocked carries what appears at net_ to the socket, and Fill brings socket data back.
// Handshake must succeed before Read or Write.
class OpenSslConn final : public Conn {
 public:
  explicit OpenSslConn(Socket sock) : sock_(std::move(sock)) {}
  ~OpenSslConn() override {
    // Each pointer stays null until Handshake creates it, so a handshake that stopped halfway is
    // released here as well.
    if (ssl_) SSL_free(ssl_);  // frees the inner BIO too
    if (net_) BIO_free(net_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  base::Status Handshake(const base::Context& ctx, const std::string& name, const TlsOptions& opts) {
    ERR_clear_error();
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return base::Fail("tls: " + SslErrors("cannot create context"));
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    SSL_CTX_set_default_verify_paths(ctx_);
    if (!opts.ca_file.empty() && SSL_CTX_load_verify_locations(ctx_, opts.ca_file.c_str(), nullptr) != 1)
      return base::Fail("tls: cannot load CA file " + opts.ca_file + ": " + SslErrors("bad file"));
    // A client does not insist on a valid chain by default; this makes a bad one fail the
    // handshake.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // SSL_write may return after one record, so Write can flush between records: 40000 bytes go
    // out as 16384, 16384 and 7232.
    SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE);
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return base::Fail("tls: " + SslErrors("cannot create session"));
    BIO* inner = nullptr;
    if (BIO_new_bio_pair(&inner, 0, &net_, 0) != 1) return base::Fail("tls: cannot create BIO pair");
    // One BIO serves both directions, and ssl_ now owns it.
    SSL_set_bio(ssl_, inner, inner);
    // SNI carries host names only, so an address is just matched against the certificate's IP
    // entries. For a name, SNI lets the server choose a certificate and SSL_set1_host checks it.
    if (IsIPLiteral(name)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl_, name.c_str());
      SSL_set1_host(ssl_, name.c_str());
    }
    SSL_set_connect_state(ssl_);
    // Only ctx limits the handshake.
    Deadline dl = kNoDeadline;
    for (;;) {
      int rc, err;
      {
        std::lock_guard wl(write_mu_);
        {
          std::lock_guard sl(ssl_mu_);
          rc = SSL_do_handshake(ssl_);
          err = SSL_get_error(ssl_, rc);
        }
        // Flushes before looking at rc: the server must get our message before we wait for its
        // reply, and the last one is still pending when rc is 1.
        if (auto f = FlushLocked(ctx, dl); !f) return base::FailWrap("tls: handshake", f.error());
      }
      if (rc == 1) return base::Ok();
      if (err == SSL_ERROR_WANT_READ) {
        auto r = Fill(ctx, dl);
        if (!r) return base::FailWrap("tls: handshake", r.error());
        if (*r == 0) return base::Fail("tls: handshake: EOF from " + sock_.RemoteAddress());
        continue;
      }
      // A certificate problem gets its own text, as the queued errors would not name the cause as
      // clearly.
      long vr = SSL_get_verify_result(ssl_);
      if (vr != X509_V_OK) {
        ERR_clear_error();
        return base::Fail(std::string("tls: failed to verify certificate for ") + name + ": " +
                          X509_verify_cert_error_string(vr));
      }
      return base::Fail("tls: handshake with " + name + ": " + SslErrors("handshake failed"));
    }
  }

  base::Result<size_t> Read(const base::Context& ctx, Deadline dl, void* buf, size_t n) override {
    if (n == 0) return size_t{0};
    for (;;) {
      int rc, err;
      {
        // Reading can also produce output, such as a key update reply, which must keep its place
        // among the writer's records. The lock is gone before Fill, so a reader waiting for data
        // does not hold up Write.
        std::lock_guard wl(write_mu_);
        {
          std::lock_guard sl(ssl_mu_);
          // SSL_get_error also looks at the thread's error queue; a leftover entry would turn a
          // plain "want read" into a failure.
          ERR_clear_error();
          rc = SSL_read(ssl_, buf, static_cast<int>(std::min<size_t>(n, 1 << 30)));
          err = SSL_get_error(ssl_, rc);
        }
        if (auto f = FlushLocked(ctx, dl); !f) return base::Fail(f.error());
      }
      if (rc > 0) return static_cast<size_t>(rc);
      if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
      if (err != SSL_ERROR_WANT_READ) return base::Fail("tls: read: " + SslErrors("record error"));
      auto r = Fill(ctx, dl);
      if (!r) return base::Fail(r.error());
      if (*r == 0) return size_t{0};  // closed without close_notify: treated as end of stream
    }
  }

  base::Status Write(const base::Context& ctx, Deadline dl, const void* buf, size_t n) override {
    // Held for the whole buffer, so two writers' data cannot mix.
    std::lock_guard wl(write_mu_);
    auto* p = static_cast<const char*>(buf);
    while (n > 0) {
      int rc, err;
      {
        std::lock_guard sl(ssl_mu_);
        ERR_clear_error();
        rc = SSL_write(ssl_, p, static_cast<int>(std::min<size_t>(n, 1 << 30)));
        err = SSL_get_error(ssl_, rc);
      }
      // Also the way out of WANT_WRITE: this empties the full BIO, and the loop repeats SSL_write
      // with the same p and n, as OpenSSL requires.
      if (auto f = FlushLocked(ctx, dl); !f) return f;
      if (rc > 0) {
        p += rc;
        n -= static_cast<size_t>(rc);
      } else if (err != SSL_ERROR_WANT_WRITE) {
        return base::Fail("tls: write: " + SslErrors("record error"));
      }
    }
    return base::Ok();
  }

  // Takes no mutex: a Write stuck in the socket holds write_mu_, and Close has to get past it.
  void Close() override { sock_.Close(); }
  bool Closed() const override { return sock_.Closed(); }
  bool Stale() override { return sock_.Stale(); }
  std::string RemoteAddress() const override { return sock_.RemoteAddress(); }

 private:
  // Moves pending ciphertext to the socket; write_mu_ must be held.
  base::Status FlushLocked(const base::Context& ctx, Deadline dl) {
    char buf[16 * 1024];
    for (;;) {
      int n;
      {
        std::lock_guard sl(ssl_mu_);
        // Locked only for the copy, so Fill can still deliver input while the socket write below
        // waits. A result of 0 or less means the BIO is empty.
        n = BIO_read(net_, buf, sizeof buf);
      }
      if (n <= 0) return base::Ok();
      if (auto w = sock_.Write(ctx, dl, buf, static_cast<size_t>(n)); !w) return w;
    }
  }

  // Feeds ciphertext from the socket into the BIO; 0 at end of stream.
  base::Result<size_t> Fill(const base::Context& ctx, Deadline dl) {
    size_t room;
    {
      std::lock_guard sl(ssl_mu_);
      // Asked before reading the socket: bytes that did not fit into the BIO would be lost and
      // break the stream.
      room = BIO_ctrl_get_write_guarantee(net_);
    }
    char buf[17 * 1024];
    room = std::min(room, sizeof buf);
    if (room == 0) return base::Fail("tls: input buffer full");
    // No lock is held while waiting for the peer.
    auto r = sock_.Read(ctx, dl, buf, room);
    if (!r || *r == 0) return r;
    std::lock_guard sl(ssl_mu_);
    BIO_write(net_, buf, static_cast<int>(*r));
    return r;
  }

  Socket sock_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* net_ = nullptr;
  std::mutex write_mu_;  // before ssl_mu_; held across socket writes to keep records in order
  std::mutex ssl_mu_;
};

}  // namespace

base::Result<std::unique_ptr<Conn>> TlsClient(const base::Context& ctx, Socket sock, const std::string& server_name,
                                              const TlsOptions& opts) {
  // Without a name only the chain could be checked, and a valid certificate for any other host
  // would pass.
  if (server_name.empty()) return base::Fail("tls: no server name to verify");
  auto c = std::make_unique<OpenSslConn>(std::move(sock));
  if (auto h = c->Handshake(ctx, server_name, opts); !h) return base::Fail(h.error());
  return std::unique_ptr<Conn>(std::move(c));
}

}  // namespace orvid::net
