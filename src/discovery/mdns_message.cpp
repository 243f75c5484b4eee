/*
 * Converts between DNS packet bytes and Message values. decode_message walks the packet once with
 * a Reader, checks that bytes are there before it takes them, and gives up the whole packet at the
 * first malformed part. The encoders write names uncompressed and refuse what exceeds the packet
 * and record limits. Names travel as dotted text: read_name escapes dots and backslashes inside
 * labels and split_name undoes it, so a decoded name encodes to the same labels again.
 */
#include "discovery/mdns_message.hpp"

namespace corvane::discovery::mdns {

namespace {

// The reads do not check bounds: the caller makes sure beforehand, through has() or a length test,
// that the bytes are there.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool has(std::size_t n) const { return at_ + n <= bytes_.size(); }
  std::size_t position() const { return at_; }
  void seek(std::size_t at) { at_ = at; }
  std::uint8_t u8() { return bytes_[at_++]; }
  std::uint16_t u16() {
    const std::uint16_t v = static_cast<std::uint16_t>((bytes_[at_] << 8) | bytes_[at_ + 1]);
    at_ += 2;
    return v;
  }
  std::uint32_t u32() {
    // Taken in a statement of its own so that the high half is read first; the operands of | have
    // no fixed order.
    const std::uint32_t hi = u16();
    return (hi << 16) | u16();
  }
  std::span<const std::uint8_t> bytes() const { return bytes_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

// Labels joined by "."; a "." or "\" inside a label is escaped with "\".
std::expected<std::string, std::string> read_name(Reader& r) {
  // The reader moves only when a whole name was read, so an error leaves its position as it was.
  const auto bytes = r.bytes();
  std::size_t at = r.position();
  std::optional<std::size_t> resume;
  // Both counts bound the loop: a 17th jump is refused, and so is a name over 255 bytes in wire
  // form. wire_length starts at 1 for the closing zero byte, so "abc.local." counts 1 + 4 + 6 =
  // 11.
  std::size_t jumps = 0, wire_length = 1;
  std::string out;
  for (;;) {
    if (at >= bytes.size()) return std::unexpected("name runs past the end");
    const std::uint8_t len = bytes[at];
    if ((len & 0xC0) == 0xC0) {
      if (at + 1 >= bytes.size()) return std::unexpected("compression pointer runs past the end");
      // The low six bits and the next byte form an offset from the start of the packet: C0 0C
      // points to byte 12.
      const std::size_t target = (std::size_t{len & 0x3Fu} << 8) | bytes[at + 1];
      // Only the first pointer sets this, because the enclosing record goes on right after it,
      // however many jumps follow.
      if (!resume) resume = at + 2;
      // Pointers must lead backwards, which also rules out loops.
      if (target >= at || ++jumps > kMaxPointerJumps) return std::unexpected("bad compression pointer");
      at = target;
      continue;
    }
    if ((len & 0xC0) != 0) return std::unexpected("unknown label type");
    if (len == 0) {
      ++at;
      break;
    }
    if (at + 1 + len > bytes.size()) return std::unexpected("label runs past the end");
    wire_length += 1 + std::size_t{len};
    if (wire_length > kMaxNameLength) return std::unexpected("name too long");
    for (std::size_t i = 0; i < len; ++i) {
      const char c = static_cast<char>(bytes[at + 1 + i]);
      // A label holding a.b comes out as "a\.b.", which keeps its own dot apart from the
      // separator.
      if (c == '.' || c == '\\') out += '\\';
      out += c;
    }
    out += '.';
    at += 1 + len;
  }
  if (out.empty()) out.push_back('.');  // the root name
  r.seek(resume ? *resume : at);
  return out;
}

std::expected<TxtProperties, std::string> read_txt(std::span<const std::uint8_t> rdata) {
  TxtProperties out;
  std::size_t at = 0;
  while (at < rdata.size()) {
    const std::size_t len = rdata[at];
    if (at + 1 + len > rdata.size()) return std::unexpected("TXT string runs past its record");
    const std::string_view entry(reinterpret_cast<const char*>(rdata.data() + at + 1), len);
    at += 1 + len;
    if (entry.empty()) continue;
    const std::size_t eq = entry.find('=');
    if (eq == 0) continue;  // no key: ignored, as DNS-SD says
    // Only kept properties count towards the limit; a 65th refuses the TXT data and with it the
    // whole message.
    if (out.size() == kMaxTxtProperties) return std::unexpected("too many TXT properties");
    // Without "=" the key has no value, which stays distinct from "key=" with an empty one. Only
    // the first "=" splits: "a=b=c" is key "a" with value "b=c".
    if (eq == std::string_view::npos) out.push_back({std::string(entry), std::nullopt});
    else out.push_back({std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1))});
  }
  return out;
}

// Splits a dotted name into labels, honouring "\" escapes.
std::expected<std::vector<std::string>, std::string> split_name(std::string_view name) {
  std::vector<std::string> labels;
  std::string label;
  std::size_t wire = 1;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // The escaped character joins the label as it is; a lone backslash at the very end of the name
    // counts as a plain character.
    if (c == '\\' && i + 1 < name.size()) {
      label += name[++i];
      continue;
    }
    if (c == '.') {
      if (label.empty()) {
        // An empty label passes only at the final dot, so "." yields no labels while "a..b" is
        // refused.
        if (i + 1 == name.size() || name == ".") break;
        return std::unexpected("empty label");
      }
      // The two top bits of a length byte mark pointers, which leaves 63 as the longest label.
      if (label.size() > 63) return std::unexpected("label too long");
      wire += 1 + label.size();
      labels.push_back(std::move(label));
      label.clear();
      continue;
    }
    label += c;
  }
  // A name without its trailing dot ends here: "a.b" and "a.b." give the same labels.
  if (!label.empty()) {
    if (label.size() > 63) return std::unexpected("label too long");
    wire += 1 + label.size();
    labels.push_back(std::move(label));
  }
  if (wire > kMaxNameLength) return std::unexpected("name too long");
  return labels;
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}
void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
}

std::expected<void, std::string> put_name(std::vector<std::uint8_t>& out, std::string_view name) {
  // The name is checked in full first, so a refused one adds no bytes to out.
  auto labels = split_name(name);
  if (!labels) return std::unexpected(labels.error());
  for (const auto& l : *labels) {
    out.push_back(static_cast<std::uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  out.push_back(0);
  return {};
}

void put_header(std::vector<std::uint8_t>& out, bool response, std::size_t questions, std::size_t answers) {
  put16(out, 0);
  // 0x8400 sets the response and authoritative-answer bits.
  put16(out, response ? 0x8400 : 0);
  put16(out, static_cast<std::uint16_t>(questions));
  put16(out, static_cast<std::uint16_t>(answers));
  put16(out, 0);
  put16(out, 0);
}

}  // namespace

std::expected<Message, std::string> decode_message(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxPacketSize) return std::unexpected("packet too large");
  // The header is six 16-bit fields; this test covers the unchecked reads below.
  if (bytes.size() < 12) return std::unexpected("packet shorter than its header");
  Reader r(bytes);
  Message m;
  m.id = r.u16();
  const std::uint16_t flags = r.u16();
  m.response = (flags & 0x8000) != 0;
  if (((flags >> 11) & 0x0F) != 0) return std::unexpected("not a standard query or response");
  const std::size_t qd = r.u16(), an = r.u16(), ns = r.u16(), ar = r.u16();
  // The counts are only the sender's claim, so their sum is bounded before a loop runs on them.
  if (qd + an + ns + ar > kMaxRecords) return std::unexpected("too many records");
  for (std::size_t i = 0; i < qd; ++i) {
    auto name = read_name(r);
    if (!name) return std::unexpected(name.error());
    if (!r.has(4)) return std::unexpected("question runs past the end");
    // Braced initialisers run left to right, so the type is read here before the class on the next
    // line.
    Question q{std::move(*name), r.u16(), false};
    q.unicast_response = (r.u16() & 0x8000) != 0;
    m.questions.push_back(std::move(q));
  }
  // Answer, authority and additional records share one format, so one loop takes them all.
  for (std::size_t i = 0; i < an + ns + ar; ++i) {
    auto name = read_name(r);
    if (!name) return std::unexpected(name.error());
    // Type, class and data length take 2 bytes each and the TTL 4.
    if (!r.has(10)) return std::unexpected("record runs past the end");
    ResourceRecord rec;
    rec.name = std::move(*name);
    rec.type = r.u16();
    const std::uint16_t cls = r.u16();
    rec.cache_flush = (cls & 0x8000) != 0;
    rec.ttl = r.u32();
    const std::size_t rdlength = r.u16();
    if (!r.has(rdlength)) return std::unexpected("record data runs past the end");
    const std::size_t start = r.position(), end = start + rdlength;
    const auto rdata = bytes.subspan(start, rdlength);
    // The top bit of the class is the cache-flush mark and is masked off. A record of another
    // class is skipped without refusing the message.
    if ((cls & 0x7FFF) != 1 && (cls & 0x7FFF) != 255) {
      r.seek(end);
      continue;  // not the Internet class
    }
    switch (static_cast<RecordType>(rec.type)) {
      case RecordType::A:
        if (rdlength != 4) return std::unexpected("A record of wrong length");
        rec.data = Ipv4Bytes{rdata[0], rdata[1], rdata[2], rdata[3]};
        break;
      case RecordType::PTR: {
        // Read through r and not rdata, because pointers count from the start of the packet. A
        // target that is just a pointer takes two bytes, and the position after it must meet end.
        auto target = read_name(r);
        if (!target) return std::unexpected(target.error());
        if (r.position() != end) return std::unexpected("PTR record of wrong length");
        rec.data = std::move(*target);
        break;
      }
      case RecordType::SRV: {
        // Three 16-bit fields and at least one byte of name; the u16 reads below rely on this.
        if (rdlength < 7) return std::unexpected("SRV record too short");
        SrvData srv;
        srv.priority = r.u16();
        srv.weight = r.u16();
        srv.port = r.u16();
        auto target = read_name(r);
        if (!target) return std::unexpected(target.error());
        if (r.position() != end) return std::unexpected("SRV record of wrong length");
        srv.target = std::move(*target);
        rec.data = std::move(srv);
        break;
      }
      case RecordType::TXT: {
        auto txt = read_txt(rdata);
        if (!txt) return std::unexpected(txt.error());
        rec.data = std::move(*txt);
        break;
      }
      default: break;
    }
    // A, TXT and the types without a case leave r at the start of their data, so it is moved to
    // the next record here.
    r.seek(end);
    m.records.push_back(std::move(rec));
  }
  return m;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_query(std::span<const Question> questions) {
  if (questions.size() > kMaxRecords) return std::unexpected("too many questions");
  std::vector<std::uint8_t> out;
  put_header(out, false, questions.size(), 0);
  for (const auto& q : questions) {
    if (auto ok = put_name(out, q.name); !ok) return std::unexpected(ok.error());
    put16(out, q.type);
    // Class 1 is Internet; the top bit asks for a unicast answer.
    put16(out, static_cast<std::uint16_t>(q.unicast_response ? 0x8001 : 0x0001));
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_response(std::span<const ResourceRecord> records) {
  if (records.size() > kMaxRecords) return std::unexpected("too many records");
  std::vector<std::uint8_t> out;
  put_header(out, true, 0, records.size());
  for (const auto& rec : records) {
    if (auto ok = put_name(out, rec.name); !ok) return std::unexpected(ok.error());
    put16(out, rec.type);
    put16(out, static_cast<std::uint16_t>(rec.cache_flush ? 0x8001 : 0x0001));
    put32(out, rec.ttl);
    const std::size_t length_at = out.size();
    // Two placeholder bytes, filled in once the data is written. With length_at 20 and four
    // address bytes, out ends at 26, and 26 - 20 - 2 gives a length of 4.
    put16(out, 0);
    // What rec.data holds decides the bytes, not rec.type, so the caller has to keep the two in
    // agreement. A record without data gets length 0.
    if (const auto* a = std::get_if<Ipv4Bytes>(&rec.data)) {
      out.insert(out.end(), a->begin(), a->end());
    } else if (const auto* target = std::get_if<std::string>(&rec.data)) {
      if (auto ok = put_name(out, *target); !ok) return std::unexpected(ok.error());
    } else if (const auto* srv = std::get_if<SrvData>(&rec.data)) {
      put16(out, srv->priority);
      put16(out, srv->weight);
      put16(out, srv->port);
      if (auto ok = put_name(out, srv->target); !ok) return std::unexpected(ok.error());
    } else if (const auto* txt = std::get_if<TxtProperties>(&rec.data)) {
      for (const auto& p : *txt) {
        const std::string entry = p.value ? p.key + "=" + *p.value : p.key;
        if (entry.size() > 255) return std::unexpected("TXT string too long");
        out.push_back(static_cast<std::uint8_t>(entry.size()));
        out.insert(out.end(), entry.begin(), entry.end());
      }
      // TXT data needs at least one string, so an empty list becomes a single zero-length one,
      // which read_txt skips.
      if (txt->empty()) out.push_back(0);
    }
    const std::size_t rdlength = out.size() - length_at - 2;
    if (rdlength > 0xFFFF) return std::unexpected("record data too long");
    out[length_at] = static_cast<std::uint8_t>(rdlength >> 8);
    out[length_at + 1] = static_cast<std::uint8_t>(rdlength & 0xFF);
  }
  if (out.size() > kMaxPacketSize) return std::unexpected("packet too large");
  return out;
}

bool same_name(std::string_view a, std::string_view b) noexcept {
  // A trailing dot counts: "a.local" and "a.local." are different names here.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string lower_name(std::string_view name) {
  // Two names give equal results exactly when same_name holds for them, so the result can serve as
  // a map key.
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace corvane::discovery::mdns
