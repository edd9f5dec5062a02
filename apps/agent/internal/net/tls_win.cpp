// TLS over Schannel (SSPI). Certificate checks are done here, against the
// requested host name, so they hold also when the TCP peer is a fallback address.
#define SECURITY_WIN32
#define SCHANNEL_USE_BLACKLISTS  // SCH_CREDENTIALS, for TLS 1.3
#include <windows.h>
#include <subauth.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <fmt/format.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "internal/base/utf.h"
#include "internal/net/tls.h"
#include "internal/net/tls_win.h"

namespace orvid::net {

namespace {

// Maps the Schannel statuses listed here to their symbolic names and puts the hex code after them;
// an unlisted status comes out as the hex code alone. The cast to unsigned matters because
// SECURITY_STATUS is a signed long and failures are negative, while the message should show the
// familiar 0x8009.... form.
std::string StatusText(SECURITY_STATUS st) {
  const char* name = nullptr;
  switch (st) {
    case SEC_E_ILLEGAL_MESSAGE: name = "SEC_E_ILLEGAL_MESSAGE"; break;
    case SEC_E_UNSUPPORTED_FUNCTION: name = "SEC_E_UNSUPPORTED_FUNCTION"; break;
    case SEC_E_ALGORITHM_MISMATCH: name = "SEC_E_ALGORITHM_MISMATCH"; break;
    case SEC_E_WRONG_PRINCIPAL: name = "SEC_E_WRONG_PRINCIPAL"; break;
    case SEC_E_UNTRUSTED_ROOT: name = "SEC_E_UNTRUSTED_ROOT"; break;
    case SEC_E_CERT_EXPIRED: name = "SEC_E_CERT_EXPIRED"; break;
    case SEC_E_INTERNAL_ERROR: name = "SEC_E_INTERNAL_ERROR"; break;
    case SEC_E_DECRYPT_FAILURE: name = "SEC_E_DECRYPT_FAILURE"; break;
    case SEC_E_MESSAGE_ALTERED: name = "SEC_E_MESSAGE_ALTERED"; break;
    case SEC_E_INVALID_TOKEN: name = "SEC_E_INVALID_TOKEN"; break;
    case SEC_E_NO_CREDENTIALS: name = "SEC_E_NO_CREDENTIALS"; break;
    default: break;
  }
  return name ? fmt::format("{} (0x{:08X})", name, static_cast<unsigned>(st))
              : fmt::format("0x{:08X}", static_cast<unsigned>(st));
}

// Turns the policy error that Verify settles on into message text. The CERT_E_ and CRYPT_E_
// constants are signed HRESULTs, so each is cast to DWORD to match e. The host name appears in the
// mismatch message alone, where it tells the user which name was asked for.
std::string ChainErrorText(DWORD e, const std::string& name) {
  switch (e) {
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH): return "x509: certificate is not valid for " + name;
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT): return "x509: certificate signed by unknown authority";
    case static_cast<DWORD>(CERT_E_EXPIRED): return "x509: certificate has expired or is not yet valid";
    case static_cast<DWORD>(CERT_E_WRONG_USAGE): return "x509: certificate specifies an incompatible key usage";
    case static_cast<DWORD>(CRYPT_E_REVOKED): return "x509: certificate has been revoked";
    case static_cast<DWORD>(CERT_E_CHAINING): return "x509: certificate chain could not be built";
    default: return fmt::format("x509: certificate rejected (0x{:08X})", static_cast<unsigned>(e));
  }
}

// A chain trust status as the policy error it amounts to.
DWORD TrustError(DWORD status) {
  // The order of the tests decides which problem is named when several bits are set. A chain that
  // is both expired and without a trusted root comes out as CERT_E_UNTRUSTEDROOT, the one code for
  // which Verify looks at the caller's CA file.
  if (status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN))
    return static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) return static_cast<DWORD>(CERT_E_EXPIRED);
  if (status & CERT_TRUST_IS_REVOKED) return static_cast<DWORD>(CRYPT_E_REVOKED);
  if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return static_cast<DWORD>(CERT_E_WRONG_USAGE);
  // Status bits with no case of their own still have to give a nonzero error, or Verify would take
  // the chain as good.
  return static_cast<DWORD>(CERT_E_CHAINING);
}

// PEM file -> DER certificates.
base::Result<std::vector<std::string>> LoadPemCerts(const std::string& path) {
  // The path is widened for _wfopen so that names outside the ANSI code page open too.
  FILE* f = _wfopen(base::Widen(path).c_str(), L"rb");
  if (!f) return base::Fail("tls: cannot open CA file " + path);
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  std::vector<std::string> out;
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  // Walks the file block by block. Text outside the BEGIN and END markers is skipped, and a BEGIN
  // without its END stops the search, keeping the certificates found so far.
  for (size_t pos = 0;;) {
    size_t b = text.find(begin, pos);
    if (b == std::string::npos) break;
    size_t e = text.find(end, b);
    if (e == std::string::npos) break;
    std::string block = text.substr(b, e + end.size() - b);
    DWORD len = 0;
    // This first call has no output buffer and yields the decoded size in len; the second one
    // fills the buffer. One block that does not decode fails the whole file rather than being left
    // out.
    if (!CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr, &len,
                              nullptr, nullptr))
      return base::Fail("tls: bad certificate in CA file " + path);
    std::string der(len, '\0');
    CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                         reinterpret_cast<BYTE*>(der.data()), &len, nullptr, nullptr);
    // The second call sets len to the bytes it wrote. Trimming to that length matters because
    // Verify later compares these strings with a root's encoding byte for byte.
    der.resize(len);
    out.push_back(std::move(der));
    pos = e + end.size();
  }
  // A file without certificates is an error, so a wrong path or format shows up here and not as an
  // unknown authority later.
  if (out.empty()) return base::Fail("tls: no certificate in CA file " + path);
  return out;
}

}  // namespace

namespace internal {

// Gives a writable reference to one process-wide pointer, which a test sets and must put back to
// nullptr. Nothing guards it, so it must not change while connections are being opened.
CredentialsAcquirer& AcquireCredentialsForTesting() {
  static CredentialsAcquirer fn = nullptr;
  return fn;
}

// TLS 1.3 and 1.2 through SCH_CREDENTIALS (Windows 11, Server 2022); older
// Schannels refuse that structure, and get SCHANNEL_CRED with TLS 1.2.
SECURITY_STATUS AcquireClientCredentials(CredHandle* cred, TimeStamp* expiry, TlsCredKind* used) {
  // The hook stands in for the system call in both attempts below. The lambda captures nothing,
  // which is what lets it convert to the plain function pointer type.
  CredentialsAcquirer acquire = AcquireCredentialsForTesting();
  if (!acquire) acquire = [](void* auth, CredHandle* c, TimeStamp* e) {
    return AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, auth,
                                     nullptr, nullptr, c, e);
  };
  // Chain and name are checked after the handshake, against the requested host.
  const DWORD flags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
  TLS_PARAMETERS tp{};
  // The field lists protocols to turn off, so the mask is inverted: each bit is set except those
  // of the TLS 1.2 and 1.3 clients. Protocols that have other bits are thereby off as well,
  // without being named.
  tp.grbitDisabledProtocols = ~static_cast<DWORD>(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT);
  SCH_CREDENTIALS sc{};
  sc.dwVersion = SCH_CREDENTIALS_VERSION;
  sc.dwFlags = flags;
  sc.cTlsParameters = 1;
  sc.pTlsParameters = &tp;
  // Any failure leads on to the older structure, not just a particular code, since refusals of the
  // new one can differ between systems.
  SECURITY_STATUS st = acquire(&sc, cred, expiry);
  if (st == SEC_E_OK) {
    if (used) *used = TlsCredKind::kTls13And12;
    return st;
  }
  SCHANNEL_CRED old{};
  // In contrast to the structure above, this one lists the protocols to enable, so the TLS 1.2 bit
  // is set directly.
  old.dwVersion = SCHANNEL_CRED_VERSION;
  old.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
  old.dwFlags = flags;
  // The status of this second attempt is the one the caller sees; the first refusal is dropped.
  // When both fail, *used is left untouched.
  st = acquire(&old, cred, expiry);
  if (st == SEC_E_OK && used) *used = TlsCredKind::kTls12;
  return st;
}

}  // namespace internal

namespace {

using internal::AcquireClientCredentials;

// A Conn that keeps TLS state on top of a socket. Handshake must succeed before Read or Write,
// because it creates ctx_ and fills sizes_. Afterwards one reader and one writer can work at the
// same time: read_mu_ and write_mu_ serialise each direction, and ctx_mu_ is held just for the
// SSPI calls, not while waiting on the socket.
class SchannelConn final : public Conn {
 public:
  explicit SchannelConn(Socket sock) : sock_(std::move(sock)) {
    // Both handles start out as invalid so that the destructor can tell which of them a failed
    // Handshake got as far as creating.
    SecInvalidateHandle(&cred_);
    SecInvalidateHandle(&ctx_);
  }
  ~SchannelConn() override {
    // The context goes before the credentials it was made from.
    if (SecIsValidHandle(&ctx_)) DeleteSecurityContext(&ctx_);
    if (SecIsValidHandle(&cred_)) FreeCredentialsHandle(&cred_);
  }

  // Runs the client side of the handshake as a loop: feed the server's bytes to
  // InitializeSecurityContextW, send whatever token it returns, and read more when it asks. It
  // ends with Verify, since the credentials were taken with manual validation and Schannel itself
  // has not judged the certificate.
  base::Status Handshake(const base::Context& ctx, const std::string& name, const TlsOptions& opts) {
    TimeStamp expiry;
    SECURITY_STATUS st = AcquireClientCredentials(&cred_, &expiry);
    if (st != SEC_E_OK) return base::Fail("tls: AcquireCredentialsHandle: " + StatusText(st));

    std::wstring wname = base::Widen(name);
    // Kept in a member because Renegotiate has to pass the same target name long after this call
    // has returned.
    wname_ = wname;
    const DWORD req = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                      ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;
    // Holds server bytes that Schannel has not consumed yet. It carries over between rounds, as
    // one socket read may bring part of a message or several at once.
    std::string in;
    bool first = true, need_read = false;
    for (;;) {
      if (need_read) {
        char buf[16 * 1024];
        // No deadline is passed here, so ctx is what bounds the handshake in time.
        auto r = sock_.Read(ctx, kNoDeadline, buf, sizeof buf);
        if (!r) return base::FailWrap("tls: handshake", r.error());
        if (*r == 0) return base::Fail("tls: handshake: EOF from " + sock_.RemoteAddress());
        in.append(buf, *r);
        need_read = false;
      }
      SecBuffer inb[2] = {{static_cast<unsigned long>(in.size()), SECBUFFER_TOKEN, in.data()}, {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc ind{SECBUFFER_VERSION, 2, inb};
      SecBuffer outb[1] = {{0, SECBUFFER_TOKEN, nullptr}};
      SecBufferDesc outd{SECBUFFER_VERSION, 1, outb};
      DWORD got = 0;
      // The first round has no input and no existing context, and creates ctx_. Later rounds pass
      // ctx_ and the collected bytes instead. The target name also becomes the server name (SNI)
      // sent in the client hello.
      st = InitializeSecurityContextW(&cred_, first ? nullptr : &ctx_, wname.data(), req, 0, 0, first ? nullptr : &ind,
                                      0, first ? &ctx_ : nullptr, &outd, &got, &expiry);
      first = false;
      // The token is sent before the status is looked at, because with ISC_REQ_EXTENDED_ERROR a
      // failed call can still produce an alert for the server. ISC_REQ_ALLOCATE_MEMORY makes
      // Schannel allocate the buffer, so it is copied and freed with FreeContextBuffer first.
      if (outb[0].pvBuffer) {
        std::string token(static_cast<char*>(outb[0].pvBuffer), outb[0].cbBuffer);
        FreeContextBuffer(outb[0].pvBuffer);
        if (!token.empty()) {
          if (auto w = sock_.Write(ctx, kNoDeadline, token.data(), token.size()); !w)
            return base::FailWrap("tls: handshake", w.error());
        }
      }
      // The bytes so far are kept and the next read is appended to them, because Schannel wants
      // the whole message from its start.
      if (st == SEC_E_INCOMPLETE_MESSAGE) {
        need_read = true;
        continue;
      }
      // SEC_I_INCOMPLETE_CREDENTIALS means that the server asked for a client certificate. None is
      // supplied: the same input is offered again, which lets the handshake go on without one, and
      // so it must not be cleared here.
      if (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED || st == SEC_I_INCOMPLETE_CREDENTIALS) {
        // An EXTRA buffer gives the number of unconsumed bytes at the end of the input. With 5000
        // bytes in and 1200 extra, the last 1200 stay for the next round.
        if (inb[1].BufferType == SECBUFFER_EXTRA && inb[1].cbBuffer > 0)
          in = in.substr(in.size() - inb[1].cbBuffer);
        else if (st != SEC_I_INCOMPLETE_CREDENTIALS)
          in.clear();
        // Bytes left once the handshake is complete are already encrypted records, so they go to
        // enc_ for the first Read; dropping them would break the record sequence.
        if (st == SEC_E_OK) {
          enc_ = std::move(in);
          break;
        }
        // Bytes still at hand are tried first. Waiting on the socket now could block although the
        // server's next message has already arrived.
        need_read = in.empty();
        continue;
      }
      return base::Fail("tls: handshake with " + name + ": " + StatusText(st));
    }
    // Write needs the header, trailer and maximum message sizes, which are known once the cipher
    // has been agreed.
    st = QueryContextAttributesW(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
    if (st != SEC_E_OK) return base::Fail("tls: stream sizes: " + StatusText(st));
    return Verify(name, opts);
  }

  // Serves data in a fixed order: decrypted bytes first, then end of stream, then whatever can be
  // decrypted from enc_, and the socket last. A record without application data adds nothing to
  // plain_ and the loop goes on, so a caller does not mistake it for the end of the stream.
  base::Result<size_t> Read(const base::Context& ctx, Deadline dl, void* buf, size_t n) override {
    std::lock_guard rl(read_mu_);
    for (;;) {
      if (!plain_.empty()) {
        // Hands out what fits and keeps the rest. With 16384 bytes decrypted and n at 4096, the
        // call returns 4096 and 12288 remain for later calls.
        size_t k = std::min(n, plain_.size());
        std::memcpy(buf, plain_.data(), k);
        plain_.erase(0, k);
        return k;
      }
      if (eof_) return size_t{0};
      if (!enc_.empty()) {
        // DecryptMessage works in place and rewrites these four descriptors to point at the
        // header, data, trailer and any extra bytes inside enc_. The three empty entries give it
        // room to do so.
        SecBuffer b[4] = {{static_cast<unsigned long>(enc_.size()), SECBUFFER_DATA, enc_.data()},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc d{SECBUFFER_VERSION, 4, b};
        SECURITY_STATUS st;
        {
          std::lock_guard cl(ctx_mu_);
          st = DecryptMessage(&ctx_, &d, 0, nullptr);
        }
        if (st == SEC_E_OK) {
          // The extra bytes lie inside enc_ itself, so they are copied out before enc_ is
          // replaced.
          std::string extra;
          for (auto& x : b) {
            if (x.BufferType == SECBUFFER_DATA && x.cbBuffer) plain_.append(static_cast<char*>(x.pvBuffer), x.cbBuffer);
            if (x.BufferType == SECBUFFER_EXTRA && x.cbBuffer) extra.assign(static_cast<char*>(x.pvBuffer), x.cbBuffer);
          }
          enc_ = std::move(extra);
          continue;
        }
        if (st == SEC_I_CONTEXT_EXPIRED) {  // close_notify
          // The end is remembered, so later calls return 0 without touching the socket again.
          eof_ = true;
          continue;
        }
        if (st == SEC_I_RENEGOTIATE) {
          // TLS 1.3 post-handshake messages (session tickets, key update): hand
          // them back to the context, then read on.
          std::string extra;
          // Here the extra bytes hold the handshake message itself, perhaps followed by more
          // records. They are what Renegotiate feeds to the context, and it then refills enc_ with
          // the remainder.
          for (auto& x : b) {
            if (x.BufferType == SECBUFFER_DATA && x.cbBuffer) plain_.append(static_cast<char*>(x.pvBuffer), x.cbBuffer);
            if (x.BufferType == SECBUFFER_EXTRA && x.cbBuffer) extra.assign(static_cast<char*>(x.pvBuffer), x.cbBuffer);
          }
          if (auto r = Renegotiate(ctx, dl, std::move(extra)); !r) return base::Fail(r.error());
          continue;
        }
        // An incomplete record is no failure: enc_ stays as it is and the read below adds to it.
        if (st != SEC_E_INCOMPLETE_MESSAGE) return base::Fail("tls: read: " + StatusText(st));
      }
      char tmp[17 * 1024];
      auto r = sock_.Read(ctx, dl, tmp, sizeof tmp);
      if (!r) return base::Fail(r.error());
      if (*r == 0) return size_t{0};  // closed without close_notify: treated as end of stream
      enc_.append(tmp, *r);
    }
  }

  base::Status Write(const base::Context& ctx, Deadline dl, const void* buf, size_t n) override {
    // Held for the whole call, so the records of two writers do not mix and reach the socket in
    // the order in which they were encrypted. The peer counts records and rejects any that are out
    // of sequence.
    std::lock_guard wl(write_mu_);
    auto* p = static_cast<const char*>(buf);
    std::vector<char> rec;
    while (n > 0) {
      // A record carries at most cbMaximumMessage bytes. If that is 16384, a write of 40000 goes
      // out as 16384, 16384 and 7232. An error partway leaves the earlier records already sent.
      size_t k = std::min<size_t>(n, sizes_.cbMaximumMessage);
      rec.resize(sizes_.cbHeader + k + sizes_.cbTrailer);
      std::memcpy(rec.data() + sizes_.cbHeader, p, k);
      // Header, data and trailer lie back to back in rec, so the encrypted record can go out in a
      // single socket write. The caller's buffer is const and encryption is done in place, hence
      // the copy.
      SecBuffer b[4] = {{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, rec.data()},
                        {static_cast<unsigned long>(k), SECBUFFER_DATA, rec.data() + sizes_.cbHeader},
                        {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, rec.data() + sizes_.cbHeader + k},
                        {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc d{SECBUFFER_VERSION, 4, b};
      SECURITY_STATUS st;
      {
        std::lock_guard cl(ctx_mu_);
        st = EncryptMessage(&ctx_, 0, &d, 0);
      }
      if (st != SEC_E_OK) return base::Fail("tls: write: " + StatusText(st));
      // EncryptMessage updates the counts, and the trailer may come out shorter than cbTrailer, so
      // the length is summed from the buffers and not taken from rec.size().
      size_t total = b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer;
      if (auto w = sock_.Write(ctx, dl, rec.data(), total); !w) return w;
      p += k;
      n -= k;
    }
    return base::Ok();
  }

  // Takes none of the locks, so it can be called while a Read or Write is still waiting on the
  // socket.
  void Close() override { sock_.Close(); }
  bool Closed() const override { return sock_.Closed(); }
  bool Stale() override {
    std::lock_guard rl(read_mu_);
    // Bytes waiting here, even undecrypted ones, make an idle connection count as stale, as does
    // the socket's own verdict. The lock makes this call wait for a Read in progress.
    return !plain_.empty() || !enc_.empty() || sock_.Stale();
  }
  std::string RemoteAddress() const override { return sock_.RemoteAddress(); }

 private:
  // Leaves the ciphertext that follows the exchange in enc_.
  base::Status Renegotiate(const base::Context& ctx, Deadline dl, std::string in) {
    // The same requirements as in Handshake, for the same context.
    const DWORD req = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                      ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;
    for (;;) {
      SecBuffer inb[2] = {{static_cast<unsigned long>(in.size()), SECBUFFER_TOKEN, in.data()}, {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc ind{SECBUFFER_VERSION, 2, inb};
      SecBuffer outb[1] = {{0, SECBUFFER_TOKEN, nullptr}};
      SecBufferDesc outd{SECBUFFER_VERSION, 1, outb};
      DWORD got = 0;
      TimeStamp expiry;
      SECURITY_STATUS st;
      {
        // Released before the token is sent. Write takes write_mu_ and then ctx_mu_, so holding
        // ctx_mu_ while asking for write_mu_ below could deadlock the two.
        std::lock_guard cl(ctx_mu_);
        st = InitializeSecurityContextW(&cred_, &ctx_, wname_.data(), req, 0, 0, &ind, 0, nullptr, &outd, &got, &expiry);
      }
      if (outb[0].pvBuffer) {
        std::string token(static_cast<char*>(outb[0].pvBuffer), outb[0].cbBuffer);
        FreeContextBuffer(outb[0].pvBuffer);
        if (!token.empty()) {
          // The reply shares the socket with Write and must not land in the middle of one of its
          // records.
          std::lock_guard wl(write_mu_);
          if (auto w = sock_.Write(ctx, dl, token.data(), token.size()); !w) return base::FailWrap("tls: read", w.error());
        }
      }
      if (st == SEC_E_OK || st == SEC_I_CONTINUE_NEEDED) {
        if (inb[1].BufferType == SECBUFFER_EXTRA && inb[1].cbBuffer > 0)
          in = in.substr(in.size() - inb[1].cbBuffer);
        else
          in.clear();
        if (st == SEC_E_OK) {
          // The caller holds read_mu_, which makes this assignment to enc_ sound. What is left are
          // ordinary records for Read to decrypt.
          enc_ = std::move(in);
          return base::Ok();
        }
        // Leftover bytes go back to the context before anything more is read from the socket.
        if (!in.empty()) continue;
      } else if (st != SEC_E_INCOMPLETE_MESSAGE) {
        return base::Fail("tls: read: post-handshake message: " + StatusText(st));
      }
      char tmp[17 * 1024];
      auto r = sock_.Read(ctx, dl, tmp, sizeof tmp);
      if (!r) return base::Fail(r.error());
      // Unlike in Read, an end of stream here is an error, since the exchange was cut off midway.
      if (*r == 0) return base::Fail("tls: read: EOF in a post-handshake message");
      in.append(tmp, *r);
    }
  }

  // Decides whether the server's certificate is acceptable: builds a chain, runs the SSL policy
  // with the requested name, adds the chain's own trust status, and last lets a root from the CA
  // file stand in for a system one. The certificate context is owned here and is freed on each way
  // out.
  base::Status Verify(const std::string& name, const TlsOptions& opts) {
    PCCERT_CONTEXT cert = nullptr;
    SECURITY_STATUS st = QueryContextAttributesW(&ctx_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert);
    if (st != SEC_E_OK || !cert) return base::Fail("tls: no server certificate: " + StatusText(st));

    // The store attached to the certificate holds what the server sent along, such as
    // intermediates, and chain building needs those.
    HCERTSTORE extra = cert->hCertStore;
    HCERTSTORE mem = nullptr;
    std::vector<std::string> cas;
    if (!opts.ca_file.empty()) {
      auto loaded = LoadPemCerts(opts.ca_file);
      if (!loaded) {
        CertFreeCertificateContext(cert);
        return base::Fail(loaded.error());
      }
      cas = std::move(*loaded);
      // A collection lets the chain builder search the CA file's certificates and the server's
      // together, without copying either into a system store.
      mem = CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
      HCERTSTORE own = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
      for (auto& der : cas)
        CertAddEncodedCertificateToStore(own, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                         static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, nullptr);
      CertAddStoreToCollection(mem, own, 0, 0);
      CertAddStoreToCollection(mem, cert->hCertStore, 0, 0);
      // The collection keeps its own reference, so closing this handle does not take the
      // certificates away.
      CertCloseStore(own, 0);
      extra = mem;
    }

    // Asks for a chain valid for server authentication, so a certificate issued for other uses
    // alone is marked as not valid for usage.
    LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA cp{};
    cp.cbSize = sizeof cp;
    cp.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    cp.RequestedUsage.Usage.cUsageIdentifier = 1;
    cp.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // Certificates in the extra store can complete the chain but do not become trusted through it.
    // A private root from the CA file is therefore still reported as untrusted, which the code
    // further down deals with.
    BOOL ok = CertGetCertificateChain(nullptr, cert, nullptr, extra, &cp, 0, nullptr, &chain);
    base::Status result = base::Ok();
    if (!ok || !chain) {
      result = base::Fail(fmt::format("tls: failed to verify certificate: cannot build chain (error {})", GetLastError()));
    } else {
      std::wstring wname = base::Widen(name);
      // Runs the SSL policy on the chain and returns its error, 0 meaning accepted. The host name
      // is checked in both modes; allow_unknown_ca waives the unknown root and nothing else.
      auto check = [&](bool allow_unknown_ca) {
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
        ssl.cbSize = sizeof ssl;
        ssl.dwAuthType = AUTHTYPE_SERVER;
        ssl.fdwChecks = allow_unknown_ca ? 0x00000100 /* SECURITY_FLAG_IGNORE_UNKNOWN_CA */ : 0;
        ssl.pwszServerName = wname.data();
        CERT_CHAIN_POLICY_PARA pp{};
        pp.cbSize = sizeof pp;
        pp.dwFlags = allow_unknown_ca ? CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG : 0;
        pp.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS ps{};
        ps.cbSize = sizeof ps;
        // FALSE means that the policy could not be evaluated at all, which is separate from a
        // verdict in dwError.
        if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &pp, &ps)) return GetLastError();
        return ps.dwError;
      };
      DWORD e = check(false);
      // The chain's own verdict too: some policy providers (Wine's) pass a
      // chain that never reached a trusted root.
      DWORD trust = chain->TrustStatus.dwErrorStatus &
                    ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
      // The policy's own error takes precedence; the trust status fills in when the policy found
      // nothing to object to.
      if (e == 0 && trust != 0) e = TrustError(trust);
      // A root from the caller's CA file counts as trusted.
      if (e == static_cast<DWORD>(CERT_E_UNTRUSTEDROOT) && !cas.empty() && chain->cChain > 0) {
        const CERT_SIMPLE_CHAIN* sc = chain->rgpChain[0];
        // The last element of the simple chain is its top, the root when the chain is complete.
        if (sc->cElement > 0) {
          PCCERT_CONTEXT root = sc->rgpElement[sc->cElement - 1]->pCertContext;
          std::string der(reinterpret_cast<const char*>(root->pbCertEncoded), root->cbCertEncoded);
          bool ours = false;
          // The whole encoding is compared, so a certificate that merely shares the subject name
          // or key of a listed CA does not match.
          for (auto& ca : cas) ours = ours || ca == der;
          // Only a missing root may be forgiven: the chain must be otherwise sound.
          if (ours && (trust & ~static_cast<DWORD>(CERT_TRUST_IS_UNTRUSTED_ROOT)) == 0) e = check(true);
        }
      }
      if (e != 0) result = base::Fail("tls: failed to verify certificate: " + ChainErrorText(e, name));
      CertFreeCertificateChain(chain);
    }
    // Closed after the chain has been freed; mem is null when no CA file was given.
    if (mem) CertCloseStore(mem, 0);
    CertFreeCertificateContext(cert);
    return result;
  }

  Socket sock_;
  CredHandle cred_;
  CtxtHandle ctx_;
  std::wstring wname_;  // the requested host, for post-handshake exchanges
  SecPkgContext_StreamSizes sizes_{};
  std::mutex read_mu_, write_mu_, ctx_mu_;  // ctx_mu_ last; guards the SSPI context
  std::string enc_;    // ciphertext not yet decrypted (read_mu_)
  std::string plain_;  // decrypted, not yet handed out (read_mu_)
  // Set once the peer's close_notify is seen and not cleared again (read_mu_).
  bool eof_ = false;
};

}  // namespace

// Takes over the socket and returns a connection whose handshake and certificate check have both
// succeeded. On failure the SchannelConn is destroyed here along with the socket it owns, so the
// caller has nothing to close.
base::Result<std::unique_ptr<Conn>> TlsClient(const base::Context& ctx, Socket sock, const std::string& server_name,
                                              const TlsOptions& opts) {
  // Without a name the certificate could not be tied to a host, so this is refused before any
  // bytes are sent.
  if (server_name.empty()) return base::Fail("tls: no server name to verify");
  auto c = std::make_unique<SchannelConn>(std::move(sock));
  if (auto h = c->Handshake(ctx, server_name, opts); !h) return base::Fail(h.error());
  return std::unique_ptr<Conn>(std::move(c));
}

}  // namespace orvid::net
