// Windows Installer packages and patches: OLE compound files whose signature
// lies in the root storage's "\x05DigitalSignature" stream.
#include <algorithm>
#include <functional>
#include <set>

#include "internal/sys/codesign.h"
#include "internal/sys/codesign_bounds.h"

namespace orvid::sys::detail {

namespace {

constexpr std::string_view kCompoundMagic("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
constexpr std::uint32_t kCfbEnd = 0xFFFFFFFE, kCfbNone = 0xFFFFFFFF;
constexpr std::uint32_t kCfbMaxSect = 0xFFFFFFFA;

struct Entry {
  std::string name;  // UTF-16LE, without the terminating zero
  unsigned type = 0;  // 1 storage, 2 stream, 5 root
  std::uint32_t left = kCfbNone, right = kCfbNone, child = kCfbNone;
  std::string clsid;
  std::string state_and_times;  // state bits, creation and modification times, as stored
  std::string size_le;          // the low 32 bits of the size, as stored
  std::uint32_t start = 0;
  std::uint64_t size = 0;
};

class Reader {
 public:
  explicit Reader(std::string_view f) : f_(f) {}

  base::Status Open() {
    if (f_.size() < 512) return base::Fail("package is truncated");
    const unsigned shift = U16(f_, 0x1E), mini_shift = U16(f_, 0x20);
    if (U16(f_, 0x1C) != 0xFFFE || (shift != 9 && shift != 12) || mini_shift != 6)
      return base::Fail("package is malformed");
    sect_ = size_t{1} << shift;
    mini_cutoff_ = U32(f_, 0x38);
    // The allocation table: the header's 109 entries, then the DIFAT chain.
    // Every sector of the file belongs to one chain at most (see Take).
    owner_.assign(f_.size() / sect_, kFree);
    budget_ = kReadBudgetFactor * f_.size();
    std::vector<std::uint32_t> fat_sects;
    const std::uint32_t nfat = U32(f_, 0x2C);
    // No more table sectors than the file holds sectors.
    if (nfat > owner_.size()) return base::Fail("package is malformed");
    for (size_t i = 0; i < 109 && fat_sects.size() < nfat; ++i) fat_sects.push_back(U32(f_, 0x4C + 4 * i));
    std::uint32_t difat = U32(f_, 0x44);
    const std::uint32_t table_chain = ++chains_;
    for (std::uint32_t n = 0; fat_sects.size() < nfat && difat <= kCfbMaxSect; ++n) {
      if (n > U32(f_, 0x48)) return base::Fail("package is malformed");
      auto s = Sector(difat);
      if (!s || !Take(owner_, difat, table_chain)) return base::Fail("package is malformed");
      for (size_t i = 0; i + 4 < sect_ && fat_sects.size() < nfat; i += 4) fat_sects.push_back(U32(*s, i));
      difat = U32(*s, sect_ - 4);
    }
    if (fat_sects.size() != nfat) return base::Fail("package is malformed");
    for (std::uint32_t fs : fat_sects) {
      auto s = Sector(fs);
      if (!s || !Take(owner_, fs, table_chain) || !Spend(sect_)) return base::Fail("package is malformed");
      for (size_t i = 0; i < sect_; i += 4) fat_.push_back(U32(*s, i));
    }
    auto dir = Chain(fat_, U32(f_, 0x30), false, ~std::uint64_t{0});
    if (!dir) return std::unexpected(dir.error());
    for (size_t off = 0; off + 128 <= dir->size(); off += 128) {
      std::string_view d(dir->data() + off, 128);
      Entry e;
      e.type = static_cast<unsigned char>(d[0x42]);
      const unsigned len = U16(d, 0x40);
      if (e.type != 0 && (len < 2 || len > 64 || len % 2 != 0)) return base::Fail("package is malformed");
      if (e.type != 0) e.name.assign(d.data(), len - 2);
      e.left = U32(d, 0x44);
      e.right = U32(d, 0x48);
      e.child = U32(d, 0x4C);
      e.clsid.assign(d.data() + 0x50, 16);
      e.state_and_times.assign(d.data() + 0x60, 20);
      e.size_le.assign(d.data() + 0x78, 4);
      e.start = U32(d, 0x74);
      e.size = U32(d, 0x78) | (sect_ == 4096 ? std::uint64_t{U32(d, 0x7C)} << 32 : 0);
      entries_.push_back(std::move(e));
    }
    if (entries_.empty() || entries_[0].type != 5) return base::Fail("package is malformed");
    auto mini = Chain(fat_, entries_[0].start, false, entries_[0].size);
    if (!mini) return std::unexpected(mini.error());
    mini_stream_ = std::move(*mini);
    mini_owner_.assign(mini_stream_.size() / 64, kFree);
    auto mfat = Chain(fat_, U32(f_, 0x3C), false, ~std::uint64_t{0});
    if (!mfat) return std::unexpected(mfat.error());
    for (size_t i = 0; i + 4 <= mfat->size(); i += 4) mini_fat_.push_back(U32(*mfat, i));
    return base::Ok();
  }

  // The children of a storage, from its tree.
  base::Result<std::vector<std::uint32_t>> Children(std::uint32_t storage) {
    std::vector<std::uint32_t> out, todo{entries_[storage].child};
    while (!todo.empty()) {
      std::uint32_t i = todo.back();
      todo.pop_back();
      if (i == kCfbNone) continue;
      if (i >= entries_.size() || entries_[i].type == 0 || entries_[i].type == 5 || !seen_.insert(i).second)
        return base::Fail("package is malformed");
      out.push_back(i);
      todo.push_back(entries_[i].left);
      todo.push_back(entries_[i].right);
    }
    return out;
  }

  base::Result<std::string> Stream(const Entry& e) {
    if (e.size == 0) return std::string();
    if (e.size < mini_cutoff_) return Chain(mini_fat_, e.start, true, e.size);
    return Chain(fat_, e.start, false, e.size);
  }

  const Entry& At(std::uint32_t i) const { return entries_[i]; }
  // Bytes copied out of the file so far.
  std::uint64_t BytesRead() const { return read_; }

 private:
  static constexpr std::uint32_t kFree = 0;

  // A sector (or mini sector) joins one chain only: a second chain through
  // it, or the same chain coming back to it, is refused. So each byte of the
  // file is read once, whatever the directory's entries claim.
  bool Take(std::vector<std::uint32_t>& owner, std::uint32_t n, std::uint32_t chain) {
    if (n >= owner.size() || owner[n] != kFree) return false;
    owner[n] = chain;
    return true;
  }
  // The reader's total budget: each sector is read once (the table, the
  // directory, the mini stream and each stream), and each mini sector once
  // more from the mini stream: twice the file's size bounds a sound package.
  bool Spend(std::uint64_t n) {
    if (n > budget_ - read_) return false;
    read_ += n;
    return true;
  }

  std::optional<std::string_view> Sector(std::uint32_t n) const {
    const std::uint64_t off = (std::uint64_t{n} + 1) * sect_;
    if (n > kCfbMaxSect || off + sect_ > f_.size()) return std::nullopt;
    return f_.substr(off, sect_);
  }

  // A chain of sectors (or mini sectors), cut to `size` bytes.
  base::Result<std::string> Chain(const std::vector<std::uint32_t>& table, std::uint32_t start, bool mini,
                                  std::uint64_t size) {
    std::string out;
    std::uint32_t n = start;
    std::vector<std::uint32_t>& owner = mini ? mini_owner_ : owner_;
    const std::uint32_t chain = ++chains_;
    // No chain is longer than the file holds sectors: a loop ends there, not
    // at the table's size (up to 128 times the file's).
    const std::uint64_t max_steps = mini ? mini_stream_.size() / 64 : f_.size() / sect_;
    for (std::uint64_t steps = 0; n != kCfbEnd && out.size() < size; ++steps) {
      if (n >= table.size()) return base::Fail("package is malformed");
      if (steps >= max_steps || (n < owner.size() && owner[n] == chain))
        return base::Fail("package is malformed (a sector chain is longer than the file)");
      std::string_view bytes;
      if (mini) {
        const std::uint64_t off = std::uint64_t{n} * 64;
        if (off + 64 > mini_stream_.size()) return base::Fail("package is malformed");
        bytes = std::string_view(mini_stream_).substr(off, 64);
      } else {
        auto s = Sector(n);
        if (!s) return base::Fail("package is truncated");
        bytes = *s;
      }
      if (!Take(owner, n, chain)) return base::Fail("package is malformed (two streams share a sector)");
      if (!Spend(bytes.size())) return base::Fail("package is malformed (it asks for more than its size to be read)");
      out.append(bytes);
      n = table[n];
    }
    if (size != ~std::uint64_t{0}) {
      if (out.size() < size) return base::Fail("package is truncated");
      out.resize(size);
    }
    return out;
  }

  std::string_view f_;
  size_t sect_ = 512;
  std::uint32_t mini_cutoff_ = 4096;
  std::vector<std::uint32_t> fat_, mini_fat_;
  std::vector<Entry> entries_;
  std::string mini_stream_;
  std::set<std::uint32_t> seen_;
  std::vector<std::uint32_t> owner_, mini_owner_;  // the chain each sector belongs to
  std::uint32_t chains_ = 0;
  std::uint64_t read_ = 0, budget_ = 0;
};

const std::string kSignatureName("\x05\0D\0i\0g\0i\0t\0a\0l\0S\0i\0g\0n\0a\0t\0u\0r\0e\0", 34);
const std::string kSignatureExName("\x05\0M\0s\0i\0D\0i\0g\0i\0t\0a\0l\0S\0i\0g\0n\0a\0t\0u\0r\0e\0E\0x\0", 44);

}  // namespace

bool IsCompoundFile(std::string_view file) { return file.substr(0, kCompoundMagic.size()) == kCompoundMagic; }

base::Result<PackageSignature> ReadPackageSignature(std::string_view file, std::uint64_t* bytes_read) {
  Reader r(file);
  struct Report {
    const Reader& r;
    std::uint64_t* out;
    ~Report() {
      if (out != nullptr) *out = r.BytesRead();
    }
  } report{r, bytes_read};
  if (auto o = r.Open(); !o) return std::unexpected(o.error());
  PackageSignature out;
  bool signed_ = false;
  // The metadata digest's input: each entry's name, class id (a storage) or
  // size (a stream), state bits and times; the root's without name or times.
  auto meta = [&](const Entry& e, bool root) {
    if (!root) out.metadata += e.name;
    out.metadata += e.type == 2 ? e.size_le : e.clsid;
    out.metadata += root ? e.state_and_times.substr(0, 4) : e.state_and_times;
  };
  std::function<base::Status(std::uint32_t, int)> walk = [&](std::uint32_t storage, int depth) -> base::Status {
    if (depth > 32) return base::Fail("package is malformed");
    meta(r.At(storage), depth == 0);
    auto kids = r.Children(storage);
    if (!kids) return std::unexpected(kids.error());
    // Ordered by the bytes of the names; a name that is a prefix of another comes first.
    std::sort(kids->begin(), kids->end(), [&](std::uint32_t a, std::uint32_t b) { return r.At(a).name < r.At(b).name; });
    for (std::uint32_t k : *kids) {
      const Entry& e = r.At(k);
      if (e.type == 2) {
        auto data = r.Stream(e);
        if (!data) return std::unexpected(data.error());
        if (depth == 0 && e.name == kSignatureName) {
          out.signature = std::move(*data);
          signed_ = true;
          continue;
        }
        if (depth == 0 && e.name == kSignatureExName) {
          out.metadata_digest = std::move(*data);
          continue;
        }
        meta(e, false);
        out.hashed += *data;
      } else if (e.type == 1) {
        if (auto w = walk(k, depth + 1); !w) return w;
      }
    }
    out.hashed += r.At(storage).clsid;
    return base::Ok();
  };
  if (auto w = walk(0, 0); !w) return std::unexpected(w.error());
  if (!signed_) return base::FailKind(std::string(kNotSigned), "not signed");
  return out;
}

}  // namespace orvid::sys::detail
