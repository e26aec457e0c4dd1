/*
 * Converts MQTT 5 packets to and from wire bytes and cuts a received stream into packets. One
 * property table drives writing, reading and checking: a row ties an identifier to a Properties
 * member, whose type fixes the encoding, and to the packet types that may carry it. Most encoders
 * build a body that frame() completes; the append functions write into the caller's buffer
 * instead. Decoders pull fields from a Reader whose first fault sticks, and the fault becomes an
 * error at the end. PacketReader holds unread bytes between start_ and end_: space() gives room,
 * commit() counts what arrived, then packets are taken until none is complete.
 */
#include "mqtt/packet.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace mqtt {
namespace {

// The high byte goes first, so 0x0102 gives 01 02. Bits above the low 16 are lost, which is why
// appendField() cuts its length before calling.
void appendU16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
// A two-byte length and the text, cut to the 65,535 bytes the length can say.
void appendField(Bytes& out, std::string_view text) {
  // The length and the copy both use the cut n. layoutOf() makes the same cut for the topic, which
  // keeps a PUBLISH's Remaining Length equal to what follows it.
  const std::size_t n = std::min(text.size(), protocol::kMaxText);
  appendU16(out, n);
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}
// Seven bits go into a byte, lowest first, and 0x80 says that another byte follows. 300 leaves
// 0x2C with 2 still to write, so the bytes are AC 02. The test stands at the end because zero
// still takes one byte.
void appendVarint(Bytes& out, std::uint32_t v) {
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(b);
  } while (v != 0);
}
std::string_view viewAt(const std::uint8_t* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}
}  // namespace

// --- The entries of a WireList: well-formed by construction, so read without checks. ---

namespace detail {

// Opens a list's storage to the decoders below, which place wire bytes in it directly. Whatever
// goes in must be whole, checked entries, since the codecs' read() functions have no bounds to
// test against.
struct WireAccess {
  template <class Codec>
  static Bytes& bytes(WireList<Codec>& list) {
    return list.bytes_;
  }
};

std::uint16_t loadU16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// The views point into the list's bytes and live no longer than they do. For key "a" and value
// "bc" the entry is 00 01 61 00 02 62 63: the value's length lies at p + 3 and size becomes 4 + 1
// + 2 = 7.
UserProperty UserPropertyCodec::read(const std::uint8_t* p, std::size_t& size) {
  const std::size_t keyLength = loadU16(p);
  const std::size_t valueLength = loadU16(p + 2 + keyLength);
  size = 4 + keyLength + valueLength;
  return {viewAt(p + 2, keyLength), viewAt(p + 4 + keyLength, valueLength)};
}
void UserPropertyCodec::append(Bytes& out, const UserProperty& v) {
  appendField(out, v.key);
  appendField(out, v.value);
}

std::uint32_t SubscriptionIdCodec::read(const std::uint8_t* p, std::size_t& size) {
  std::uint32_t v = 0;
  size = 0;
  std::uint8_t b = 0;
  // The loop has no bound of its own: it relies on the entry being complete, with a last byte
  // below 0x80. size doubles as the read position and as the result.
  do {
    b = p[size];
    v |= static_cast<std::uint32_t>(b & 0x7F) << (7 * size);
    ++size;
  } while ((b & 0x80) != 0);
  return v;
}
void SubscriptionIdCodec::append(Bytes& out, std::uint32_t v) {
  // walkProperties() applies the same cap when it measures an identifier, so the room it reserves
  // matches what is appended here.
  appendVarint(out, std::min(v, protocol::kMaxVarint));
}

Subscription SubscriptionCodec::read(const std::uint8_t* p, std::size_t& size) {
  const std::size_t n = loadU16(p);
  // Two length bytes, n bytes of filter and the options byte, which is the one at p[2 + n].
  size = 3 + n;
  return {viewAt(p + 2, n), p[2 + n]};
}
void SubscriptionCodec::append(Bytes& out, const Subscription& v) {
  appendField(out, v.filter);
  out.push_back(v.options);
}

std::string_view FilterCodec::read(const std::uint8_t* p, std::size_t& size) {
  const std::size_t n = loadU16(p);
  size = 2 + n;
  return viewAt(p + 2, n);
}
void FilterCodec::append(Bytes& out, std::string_view v) { appendField(out, v); }

}  // namespace detail

namespace {
using detail::WireAccess;

// --- The property table: identifier, value, and the packet types that may carry it. ---

// Bit n stands for packet type n; bit 0, which no packet type uses, for the will properties of CONNECT.
constexpr std::uint16_t kWill = 1u << 0;
// PUBLISH is type 3 and gives 0x08. The highest type, 15, gives 0x8000, so a set of types fits in
// 16 bits.
constexpr std::uint16_t bit(PacketType t) {
  return static_cast<std::uint16_t>(1u << static_cast<unsigned>(t));
}
constexpr std::uint16_t kAcks =
    bit(PacketType::Puback) | bit(PacketType::Pubrec) | bit(PacketType::Pubrel) | bit(PacketType::Pubcomp);
// A will is a message to be published later, so it shares these properties with PUBLISH. It needs
// a bit of its own because the CONNECT packet that carries it has a different set.
constexpr std::uint16_t kMessage = bit(PacketType::Publish) | kWill;

using Member =
    std::variant<std::optional<std::uint8_t> Properties::*, std::optional<std::uint16_t> Properties::*,
                 std::optional<std::uint32_t> Properties::*, std::optional<std::string> Properties::*,
                 std::optional<Bytes> Properties::*, SubscriptionIdentifiers Properties::*,
                 UserProperties Properties::*>;

// One row serves encoder and decoders alike. The alternative held by `member` selects the overload
// in each std::visit below, so a new property of an existing kind needs only its field and a row,
// while a new kind needs an overload in every visitor.
struct PropertySpec {
  std::uint8_t id;
  Member member;  // Subscription Identifiers are variable byte integers; optional<uint32_t> is four bytes
  std::uint16_t allowed;
};

using P = Properties;
using T = PacketType;
// Rows stand in ascending identifier order, which is the order writeProperties() puts them on the
// wire. Lookup goes through kPropertyIndex and does not depend on the order.
constexpr std::array kProperties = {
    PropertySpec{0x01, &P::payloadFormat, kMessage},
    PropertySpec{0x02, &P::messageExpiry, kMessage},
    PropertySpec{0x03, &P::contentType, kMessage},
    PropertySpec{0x08, &P::responseTopic, kMessage},
    PropertySpec{0x09, &P::correlationData, kMessage},
    PropertySpec{0x0B, &P::subscriptionIdentifiers, bit(T::Publish) | bit(T::Subscribe)},
    PropertySpec{0x11, &P::sessionExpiryInterval, bit(T::Connect) | bit(T::Connack) | bit(T::Disconnect)},
    PropertySpec{0x12, &P::assignedClientIdentifier, bit(T::Connack)},
    PropertySpec{0x13, &P::serverKeepAlive, bit(T::Connack)},
    PropertySpec{0x15, &P::authenticationMethod, bit(T::Connect) | bit(T::Connack) | bit(T::Auth)},
    PropertySpec{0x16, &P::authenticationData, bit(T::Connect) | bit(T::Connack) | bit(T::Auth)},
    PropertySpec{0x17, &P::requestProblemInformation, bit(T::Connect)},
    PropertySpec{0x18, &P::willDelayInterval, kWill},
    PropertySpec{0x19, &P::requestResponseInformation, bit(T::Connect)},
    PropertySpec{0x1A, &P::responseInformation, bit(T::Connack)},
    PropertySpec{0x1C, &P::serverReference, bit(T::Connack) | bit(T::Disconnect)},
    PropertySpec{
        0x1F, &P::reasonString,
        bit(T::Connack) | kAcks | bit(T::Suback) | bit(T::Unsuback) | bit(T::Disconnect) | bit(T::Auth)},
    PropertySpec{0x21, &P::receiveMaximum, bit(T::Connect) | bit(T::Connack)},
    PropertySpec{0x22, &P::topicAliasMaximum, bit(T::Connect) | bit(T::Connack)},
    PropertySpec{0x23, &P::topicAlias, bit(T::Publish)},
    PropertySpec{0x24, &P::maximumQos, bit(T::Connack)},
    PropertySpec{0x25, &P::retainAvailable, bit(T::Connack)},
    PropertySpec{0x26, &P::user,
                 bit(T::Connect) | bit(T::Connack) | kMessage | kAcks | bit(T::Subscribe) | bit(T::Suback) |
                     bit(T::Unsubscribe) | bit(T::Unsuback) | bit(T::Disconnect) | bit(T::Auth)},
    PropertySpec{0x27, &P::maximumPacketSize, bit(T::Connect) | bit(T::Connack)},
    PropertySpec{0x28, &P::wildcardSubscriptionAvailable, bit(T::Connack)},
    PropertySpec{0x29, &P::subscriptionIdentifiersAvailable, bit(T::Connack)},
    PropertySpec{0x2A, &P::sharedSubscriptionAvailable, bit(T::Connack)},
};

// Identifier -> index into kProperties, or kNoProperty.
constexpr std::uint8_t kNoProperty = 0xFF;
// An index equal to kNoProperty would make a real row look like an unknown identifier.
static_assert(kProperties.size() < kNoProperty);
// Built at compile time and indexed by the identifier byte, so a received property is found
// without a search, and no byte value can fall outside the array.
constexpr std::array<std::uint8_t, 256> kPropertyIndex = [] {
  std::array<std::uint8_t, 256> index{};
  index.fill(kNoProperty);
  for (std::size_t i = 0; i < kProperties.size(); ++i)
    index[kProperties[i].id] = static_cast<std::uint8_t>(i);
  return index;
}();

// The property `id` when the packet's `allowed` set has it, else null.
const PropertySpec* allowedProperty(std::uint8_t id, std::uint16_t allowed) {
  const std::uint8_t index = kPropertyIndex[id];
  // An unknown identifier and a known one in the wrong packet both give null, so callers report
  // them with the same error. Topic Alias (0x23), for example, is found for PUBLISH and is null
  // for PUBACK.
  if (index == kNoProperty || (kProperties[index].allowed & allowed) == 0) return nullptr;
  return &kProperties[index];
}

// Joins several lambdas into one object with all their call operators, so that std::visit picks
// the lambda by the type of the alternative.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// --- Encoding ---

class Writer {
 public:
  // The writer keeps a reference and no position. Calls on it can therefore be mixed with other
  // functions that append to the same Bytes, as the encoders do with writeProperties().
  explicit Writer(Bytes& out) : out_(out) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { appendU16(out_, v); }
  void u32(std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<std::uint8_t>(v >> shift));
  }
  void varint(std::uint32_t v) { appendVarint(out_, v); }
  void raw(std::span<const std::uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  void str(std::string_view s) { appendField(out_, s); }
  // Binary data has the same form as text, a two-byte length and the bytes, so it is also cut at
  // the same limit.
  void bin(const Bytes& b) { str(viewAt(b.data(), b.size())); }

 private:
  Bytes& out_;
};

// Must agree with the number of bytes appendVarint() writes: each limit is another seven bits, so
// 127 takes one byte, 128 two and 16,384 three. It holds for values up to 268,435,455, the most
// that four bytes can carry.
std::size_t varintSize(std::uint32_t v) { return v < 0x80 ? 1 : v < 0x4000 ? 2 : v < 0x200000 ? 3 : 4; }

// Writes the property length and every property that is set, in identifier order. Whether the
// packet type allows it is not checked, so that tests can build packets a broker should not send.
void writeProperties(Bytes& out, const Properties& props) {
  // The properties are built apart because their length comes first and its own size depends on
  // its value.
  Bytes block;
  Writer w(block);
  for (const PropertySpec& spec : kProperties) {
    std::visit(Overloaded{
                   [&](std::optional<std::uint8_t> P::*m) {
                     // The comma puts both writes under the one `if`. An identifier written
                     // without its value would shift everything after it.
                     if (const auto& v = props.*m) w.u8(spec.id), w.u8(*v);
                   },
                   [&](std::optional<std::uint16_t> P::*m) {
                     if (const auto& v = props.*m) w.u8(spec.id), w.u16(*v);
                   },
                   [&](std::optional<std::uint32_t> P::*m) {
                     if (const auto& v = props.*m) w.u8(spec.id), w.u32(*v);
                   },
                   [&](std::optional<std::string> P::*m) {
                     if (const auto& v = props.*m) w.u8(spec.id), w.str(*v);
                   },
                   [&](std::optional<Bytes> P::*m) {
                     if (const auto& v = props.*m) w.u8(spec.id), w.bin(*v);
                   },
                   [&](SubscriptionIdentifiers P::*m) {
                     // A repeated property has no count on the wire: the identifier stands again
                     // in front of every entry, and an empty list writes nothing.
                     for (std::uint32_t v : props.*m) w.u8(spec.id), w.varint(v);
                   },
                   [&](UserProperties P::*m) {
                     for (const UserProperty& u : props.*m) w.u8(spec.id), w.str(u.key), w.str(u.value);
                   },
               },
               spec.member);
  }
  // With nothing set this is the single byte 00, which the packet still needs: a reader expects a
  // property length there.
  Writer(out).varint(static_cast<std::uint32_t>(block.size()));
  out.insert(out.end(), block.begin(), block.end());
}

// Puts the fixed header in front of a body.
Bytes frame(std::uint8_t firstByte, const Bytes& body) {
  Bytes out;
  out.reserve(1 + varintSize(static_cast<std::uint32_t>(body.size())) + body.size());
  Writer w(out);
  w.u8(firstByte);
  w.varint(static_cast<std::uint32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The packet type fills the high four bits and the flags the low four: PUBREL (6) with flags 2
// gives 0x62, a QoS 1 PUBLISH 0x32.
std::uint8_t typeByte(PacketType t, std::uint8_t flags = 0) {
  return static_cast<std::uint8_t>((static_cast<unsigned>(t) << 4) | flags);
}

Bytes encodeConnect(const Connect& c) {
  std::uint8_t flags = 0;
  if (c.username) flags |= 0x80;
  if (c.password) flags |= 0x40;
  if (c.will) {
    // The shift binds tighter than the |, so a will at QoS 1 gives 0x04 | 0x08 = 0x0C, and its
    // retain flag then makes 0x2C.
    flags |= static_cast<std::uint8_t>(0x04 | (c.will->qos & 3) << 3);  // bits 2 to 4
    if (c.will->retain) flags |= 0x20;
  }
  if (c.cleanStart) flags |= 0x02;
  Bytes body;
  Writer w(body);
  w.str(c.protocolName);
  w.u8(c.protocolLevel);
  w.u8(flags);
  w.u16(c.keepAlive);
  writeProperties(body, c.properties);
  w.str(c.clientId);
  // The flags tell the receiver which of the following fields exist, and nothing else marks them.
  // Their order is therefore fixed: client identifier, will, user name, password, as
  // decodeConnect() reads them.
  if (c.will) {
    writeProperties(body, c.will->properties);
    w.str(c.will->topic);
    w.bin(c.will->payload);
  }
  if (c.username) w.str(*c.username);
  if (c.password) w.bin(*c.password);
  return frame(typeByte(PacketType::Connect), body);
}

Bytes encodeConnack(const Connack& c) {
  Bytes body;
  Writer w(body);
  w.u8(c.sessionPresent ? 1 : 0);
  w.u8(c.reasonCode);
  writeProperties(body, c.properties);
  return frame(typeByte(PacketType::Connack), body);
}

Bytes encodePublish(const Publish& p) {
  // Two bits only: a qos of 4 shifted left by one would otherwise set the DUP bit.
  const std::uint8_t qos = p.qos & 3;
  const auto flags = static_cast<std::uint8_t>((p.dup ? 0x08 : 0) | (qos << 1) | (p.retain ? 0x01 : 0));
  Bytes body;
  // The 16 spare bytes cover the topic length, the packet identifier and a short property block.
  // Longer properties merely make the vector grow.
  body.reserve(p.topic.size() + p.payload.size() + 16);
  Writer w(body);
  w.str(p.topic);
  // A QoS 0 PUBLISH has no identifier field. The decoders make the same test on the first byte's
  // QoS bits, so both sides agree on where the properties begin.
  if (qos > 0) w.u16(p.packetId);
  writeProperties(body, p.properties);
  w.raw(p.payload);
  return frame(typeByte(PacketType::Publish, flags), body);
}

Bytes encodeAck(const Ack& a) {
  // MQTT fixes the low four bits of a PUBREL at 0010; the other three acknowledgements have zeros
  // there.
  const std::uint8_t flags = a.type == PacketType::Pubrel ? 0x02 : 0x00;
  Bytes body;
  Writer w(body);
  w.u16(a.packetId);
  w.u8(a.reasonCode);
  // Without properties a PUBACK still gets a property length and has a Remaining Length of 4,
  // while the others stop after the reason code with 3. appendPuback() and its siblings produce
  // the same two forms.
  if (a.type == PacketType::Puback || a.properties != Properties{}) writeProperties(body, a.properties);
  return frame(typeByte(a.type, flags), body);
}

Bytes encodeSubscribe(const Subscribe& s) {
  Bytes body;
  Writer w(body);
  w.u16(s.packetId);
  writeProperties(body, s.properties);
  // The list already holds its entries in wire form, so they are copied without being decoded.
  w.raw(s.subscriptions.wire());
  return frame(typeByte(PacketType::Subscribe, 0x02), body);
}

Bytes encodeSubAck(const SubAck& s) {
  Bytes body;
  Writer w(body);
  w.u16(s.packetId);
  writeProperties(body, s.properties);
  w.raw(s.reasonCodes);
  return frame(typeByte(s.type), body);
}

Bytes encodeUnsubscribe(const Unsubscribe& u) {
  Bytes body;
  Writer w(body);
  w.u16(u.packetId);
  writeProperties(body, u.properties);
  w.raw(u.filters.wire());
  return frame(typeByte(PacketType::Unsubscribe, 0x02), body);
}

// The reason code and property length are written even when both are zero. decodeReasoned() also
// accepts the shorter forms.
Bytes encodeReasoned(PacketType type, std::uint8_t reasonCode, const Properties& props) {
  Bytes body;
  body.push_back(reasonCode);
  writeProperties(body, props);
  return frame(typeByte(type), body);
}

// --- Decoding ---

enum class Fault : std::uint8_t { None, Eof, Varint, Property };

// Reads fields from a body. The first failure sticks: later reads fail too and change nothing.
class Reader {
 public:
  // The reader copies no data: spans it hands out point into `data` and are valid only as long as
  // those bytes are.
  explicit Reader(std::span<const std::uint8_t> data) : data_(data) {}

  std::size_t remaining() const { return data_.size() - pos_; }
  bool failed() const { return fault_ != Fault::None; }
  std::size_t pos() const { return pos_; }
  // The bytes read since position `start`.
  std::span<const std::uint8_t> since(std::size_t start) const { return data_.subspan(start, pos_ - start); }

  bool u8(std::uint8_t& v) {
    if (!need(1)) return false;
    v = data_[pos_++];
    return true;
  }
  bool u16(std::uint16_t& v) {
    if (!need(2)) return false;
    v = static_cast<std::uint16_t>((data_[pos_] << 8) | data_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool u32(std::uint32_t& v) {
    if (!need(4)) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | data_[pos_++];
    return true;
  }
  bool varint(std::uint32_t& v) {
    v = 0;
    // Four bytes is the most MQTT allows. When the fourth still has 0x80 set, the loop runs out
    // and the fault is Varint, whereas data that ends early gives Eof through u8().
    for (int i = 0; i < 4; ++i) {
      std::uint8_t b = 0;
      if (!u8(b)) return false;
      v |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) return true;
    }
    return fail(Fault::Varint);
  }
  // `n` bytes as a span into the body.
  bool take(std::size_t n, std::span<const std::uint8_t>& out) {
    if (!need(n)) return false;
    out = data_.subspan(pos_, n);
    pos_ += n;
    return true;
  }
  // Makes no check for an earlier failure, so a decoder must have returned by then if a field
  // before it could not be read. With nothing left the span is empty.
  std::span<const std::uint8_t> rest() {
    auto out = data_.subspan(pos_);
    pos_ = data_.size();
    return out;
  }
  bool field(std::span<const std::uint8_t>& out) {
    // Two faults are possible, a missing length and a length larger than what remains; need()
    // reports both as Eof.
    std::uint16_t n = 0;
    return u16(n) && take(n, out);
  }
  bool str(std::string& s) {
    std::span<const std::uint8_t> f;
    if (!field(f)) return false;
    s.assign(reinterpret_cast<const char*>(f.data()), f.size());
    return true;
  }
  bool bin(Bytes& b) {
    std::span<const std::uint8_t> f;
    if (!field(f)) return false;
    b.assign(f.begin(), f.end());
    return true;
  }

  bool fail(Fault f) {
    // Only the first fault is kept, because it names the cause; whatever fails afterwards follows
    // from it.
    if (fault_ == Fault::None) fault_ = f;
    return false;
  }
  // Takes over the failure of a reader over a part of this one's data.
  bool adopt(const Reader& inner) {
    // The inner reader has its own position and fault. Without this step the outer one would go on
    // reading after a bad property block as if it had been accepted.
    if (inner.fault_ != Fault::None) {
      fault_ = inner.fault_;
      badProperty_ = inner.badProperty_;
    }
    return !failed();
  }
  bool failProperty(std::uint8_t id) {
    // The identifier is recorded under the same condition as the fault, so that error() cannot
    // pair one failure with another's identifier.
    if (fault_ == Fault::None) badProperty_ = id;
    return fail(Fault::Property);
  }

  // The texts use decimal numbers: Topic Alias (0x23) in a PUBACK gives "invalid Prop type 35 for
  // packet 4".
  base::Error error(unsigned packetType) const {
    switch (fault_) {
      case Fault::None:
        return {};
      case Fault::Eof:
        return base::Error("EOF");
      case Fault::Varint:
        return base::Error("malformed variable byte integer");
      case Fault::Property:
        return base::Error("invalid Prop type " + std::to_string(badProperty_) + " for packet " +
                           std::to_string(packetType));
    }
    return {};
  }

 private:
  bool need(std::size_t n) {
    if (failed()) return false;
    // Compares with what remains instead of adding n to pos_, so a huge n cannot wrap round. pos_
    // never passes the end, which keeps the subtraction in remaining() valid.
    if (remaining() < n) return fail(Fault::Eof);
    return true;
  }

  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  Fault fault_ = Fault::None;
  std::uint8_t badProperty_ = 0;
};

void appendTo(Bytes& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The wire bytes of the repeated properties of a block.
struct RepeatedSizes {
  std::size_t user = 0;
  std::size_t subscriptionIds = 0;
  bool any() const { return user != 0 || subscriptionIds != 0; }
};

// One walk over a block of properties, each checked against `allowed`. A property that may
// appear once and comes again replaces the earlier value. The repeated ones are measured into
// `sizes` unless `copy`, then they are appended to their lists.
bool walkProperties(Reader& pr, std::uint16_t allowed, Properties& props, bool copy, RepeatedSizes& sizes) {
  while (pr.remaining() > 0) {
    std::uint8_t id = 0;
    // Cannot fail, as the loop has just seen a byte. One byte is enough for an identifier because
    // the table has none above 0x7F; a byte with the high bit set is simply unknown.
    pr.u8(id);
    const PropertySpec* spec = allowedProperty(id, allowed);
    if (!spec) return pr.failProperty(id);
    std::visit(Overloaded{
                   [&](std::optional<std::uint8_t> P::*m) {
                     if (std::uint8_t v = 0; pr.u8(v)) props.*m = v;
                   },
                   [&](std::optional<std::uint16_t> P::*m) {
                     if (std::uint16_t v = 0; pr.u16(v)) props.*m = v;
                   },
                   [&](std::optional<std::uint32_t> P::*m) {
                     if (std::uint32_t v = 0; pr.u32(v)) props.*m = v;
                   },
                   [&](std::optional<std::string> P::*m) {
                     if (std::string v; pr.str(v)) props.*m = std::move(v);
                   },
                   [&](std::optional<Bytes> P::*m) {
                     if (Bytes v; pr.bin(v)) props.*m = std::move(v);
                   },
                   [&](SubscriptionIdentifiers P::*m) {
                     std::uint32_t v = 0;
                     if (!pr.varint(v)) return;
                     // This list is stored re-encoded, not copied from the block, so an identifier
                     // sent with needless bytes, such as 80 00 for zero, takes one byte here. The
                     // measuring branch therefore sizes the value and not the bytes read.
                     Bytes& list = WireAccess::bytes(props.*m);
                     if (copy) {
                       detail::SubscriptionIdCodec::append(list, v);
                     } else {
                       sizes.subscriptionIds += varintSize(std::min(v, protocol::kMaxVarint));
                     }
                   },
                   [&](UserProperties P::*m) {
                     // The position is taken after the identifier byte, which the list does not
                     // store. Both lengths are checked before since(start) is copied, as
                     // UserPropertyCodec::read() relies on them.
                     const std::size_t start = pr.pos();
                     std::span<const std::uint8_t> key, value;
                     if (!pr.field(key) || !pr.field(value)) return;
                     if (copy) {
                       appendTo(WireAccess::bytes(props.*m), pr.since(start));
                     } else {
                       sizes.user += pr.pos() - start;
                     }
                   },
               },
               spec->member);
    // The lambdas return nothing, so a value cut short by the end of the block shows up only here.
    if (pr.failed()) return false;
  }
  return true;
}

// Reads a property length and the properties. A first walk checks them, stores the single ones
// and measures the lists; a second copies the lists, so that each is one allocation of its size.
bool readProperties(Reader& r, std::uint16_t allowed, Properties& props) {
  std::uint32_t length = 0;
  std::span<const std::uint8_t> block;
  // Taking the block moves the outer reader past all the properties at once. A value that overruns
  // the block then fails there instead of eating into the fields behind it.
  if (!r.varint(length) || !r.take(length, block)) return false;
  RepeatedSizes sizes;
  Reader pr(block);
  if (!walkProperties(pr, allowed, props, false, sizes)) return r.adopt(pr);
  // Most of the work ends here for a packet without repeated properties: the block is walked once
  // and no list is allocated.
  if (!sizes.any()) return true;
  // Both lists are expected to start empty: the sizes count only this block's entries, and the
  // second walk appends.
  WireAccess::bytes(props.user).reserve(sizes.user);
  WireAccess::bytes(props.subscriptionIdentifiers).reserve(sizes.subscriptionIds);
  Reader again(block);
  // The same bytes have already passed, so this walk meets no new fault. It also sets the single
  // properties again, to the same values.
  walkProperties(again, allowed, props, true, sizes);
  return r.adopt(again);
}

// The same walk as readProperties without keeping anything but the Topic Alias: the same checks,
// the same errors.
bool checkProperties(Reader& r, std::uint16_t allowed, std::optional<std::uint16_t>& topicAlias) {
  std::uint32_t length = 0;
  std::span<const std::uint8_t> block;
  if (!r.varint(length) || !r.take(length, block)) return false;
  Reader pr(block);
  while (pr.remaining() > 0) {
    std::uint8_t id = 0;
    pr.u8(id);
    const PropertySpec* spec = allowedProperty(id, allowed);
    if (!spec) {
      pr.failProperty(id);
      // Leaves the loop instead of returning, so that every failure reaches adopt() below and gets
      // to the caller's reader.
      break;
    }
    std::span<const std::uint8_t> field;
    std::visit(Overloaded{
                   [&](std::optional<std::uint8_t> P::*) {
                     std::uint8_t v = 0;
                     pr.u8(v);
                   },
                   [&](std::optional<std::uint16_t> P::*m) {
                     // Several 16-bit properties share this overload, so the member pointer tells
                     // which one was read. If the alias comes twice, the later value stays, as in
                     // walkProperties().
                     if (std::uint16_t v = 0; pr.u16(v) && m == &P::topicAlias) topicAlias = v;
                   },
                   [&](std::optional<std::uint32_t> P::*) {
                     std::uint32_t v = 0;
                     pr.u32(v);
                   },
                   [&](std::optional<std::string> P::*) { pr.field(field); },
                   [&](std::optional<Bytes> P::*) { pr.field(field); },
                   [&](SubscriptionIdentifiers P::*) {
                     std::uint32_t v = 0;
                     pr.varint(v);
                   },
                   [&](UserProperties P::*) { pr.field(field) && pr.field(field); },
               },
               spec->member);
    if (pr.failed()) break;
  }
  return r.adopt(pr);
}

// Fills the view without copying: topic and payload point into the reader's data. It has to accept
// and refuse the same input as decodePublish(), so a change to one belongs in the other.
void decodePublishView(std::uint8_t firstByte, Reader& r, PublishView& p) {
  p.dup = (firstByte & 0x08) != 0;
  p.qos = (firstByte >> 1) & 3;
  p.retain = (firstByte & 0x01) != 0;
  std::span<const std::uint8_t> topic;
  if (!r.field(topic)) return;
  p.topic = std::string_view(reinterpret_cast<const char*>(topic.data()), topic.size());
  if (p.qos > 0 && !r.u16(p.packetId)) return;
  if (!checkProperties(r, bit(PacketType::Publish), p.topicAlias)) return;
  // A PUBLISH has no payload length: the payload is whatever the body holds after the properties,
  // possibly nothing.
  p.payload = r.rest();
}

void decodeConnect(Reader& r, Connect& c) {
  std::uint8_t flags = 0;
  if (!(r.str(c.protocolName) && r.u8(c.protocolLevel) && r.u8(flags) && r.u16(c.keepAlive) &&
        readProperties(r, bit(PacketType::Connect), c.properties) && r.str(c.clientId)))
    return;
  c.cleanStart = (flags & 0x02) != 0;
  // The will's fields lie between the client identifier and the user name, so they have to be read
  // here for the later fields to be found.
  if (flags & 0x04) {
    Will& will = c.will.emplace();
    will.qos = (flags >> 3) & 3;
    will.retain = (flags & 0x20) != 0;
    if (!(readProperties(r, kWill, will.properties) && r.str(will.topic) && r.bin(will.payload))) return;
  }
  // emplace() makes the optional engaged before the read, so a failed read leaves an empty user
  // name set. The reader's fault tells that case apart.
  if (flags & 0x80 && !r.str(c.username.emplace())) return;
  if (flags & 0x40) r.bin(c.password.emplace());
}

void decodeConnack(Reader& r, Connack& c) {
  std::uint8_t flags = 0;
  if (r.u8(flags) && r.u8(c.reasonCode)) readProperties(r, bit(PacketType::Connack), c.properties);
  // Only bit 0 is looked at. If the flags byte itself was missing, flags is still 0 and the
  // session counts as not present.
  c.sessionPresent = (flags & 0x01) != 0;
}

void decodePublish(std::uint8_t firstByte, Reader& r, Publish& p) {
  p.dup = (firstByte & 0x08) != 0;
  p.qos = (firstByte >> 1) & 3;
  p.retain = (firstByte & 0x01) != 0;
  if (!r.str(p.topic)) return;
  if (p.qos > 0 && !r.u16(p.packetId)) return;
  if (!readProperties(r, bit(PacketType::Publish), p.properties)) return;
  const auto payload = r.rest();
  p.payload.assign(payload.begin(), payload.end());
}

// PUBACK, PUBREC, PUBREL, PUBCOMP: Remaining Length 2 has no reason code, 3 no property length.
void decodeAck(PacketType type, Reader& r, Ack& a) {
  a.type = type;
  // Running out of bytes at one of these two points is a valid short form and sets no fault; the
  // fields not sent keep the values Ack starts with. A missing packet identifier is an Eof.
  if (!r.u16(a.packetId) || r.remaining() == 0) return;
  if (!r.u8(a.reasonCode) || r.remaining() == 0) return;
  readProperties(r, bit(type), a.properties);
}

// The entries of SUBSCRIBE and UNSUBSCRIBE are checked, then kept as they are on the wire.
void decodeSubscribe(Reader& r, Subscribe& s) {
  if (!r.u16(s.packetId) || !readProperties(r, bit(PacketType::Subscribe), s.properties)) return;
  const std::size_t start = r.pos();
  // Walks the entries only to check that each is whole. Nothing reaches the list until the last
  // has passed, because SubscriptionCodec::read() trusts the lengths it finds.
  while (r.remaining() > 0) {
    std::span<const std::uint8_t> filter;
    std::uint8_t options = 0;
    if (!r.field(filter) || !r.u8(options)) return;
  }
  appendTo(WireAccess::bytes(s.subscriptions), r.since(start));
}

void decodeSubAck(PacketType type, Reader& r, SubAck& s) {
  s.type = type;
  // The type selects the allowed properties, as SUBACK and UNSUBACK share this layout and this
  // function.
  if (!r.u16(s.packetId) || !readProperties(r, bit(type), s.properties)) return;
  const auto codes = r.rest();
  s.reasonCodes.assign(codes.begin(), codes.end());
}

void decodeUnsubscribe(Reader& r, Unsubscribe& u) {
  if (!r.u16(u.packetId) || !readProperties(r, bit(PacketType::Unsubscribe), u.properties)) return;
  // The same check before copying as in decodeSubscribe(), for entries without an options byte.
  const std::size_t start = r.pos();
  while (r.remaining() > 0) {
    std::span<const std::uint8_t> filter;
    if (!r.field(filter)) return;
  }
  appendTo(WireAccess::bytes(u.filters), r.since(start));
}

// DISCONNECT and AUTH: Remaining Length 0 has no reason code, 1 no property length.
template <class R>
void decodeReasoned(PacketType type, Reader& r, R& packet) {
  // An absent reason code keeps the packet's initial value. The first remaining() test also keeps
  // an empty body from being reported as Eof by u8().
  if (r.remaining() == 0 || !r.u8(packet.reasonCode) || r.remaining() == 0) return;
  readProperties(r, bit(type), packet.properties);
}

// Builds the packet in its final place: no packet is moved on its way to the caller.
template <class X>
void decodeAs(Reader& r, std::optional<Packet>& out, auto&& decode) {
  // emplace() makes the variant with X already active inside the optional, and the decoder fills
  // it through the reference. After a fault the half-filled packet is still there, so callers must
  // look at the reader's error.
  decode(r, std::get<X>(out.emplace(std::in_place_type<X>)));
}

}  // namespace

// Ack and SubAck each stand for several packet types and so carry their type as a field; for the
// others the alternative itself tells.
PacketType packetType(const Packet& packet) {
  return std::visit(Overloaded{
                        [](const Connect&) { return PacketType::Connect; },
                        [](const Connack&) { return PacketType::Connack; },
                        [](const Publish&) { return PacketType::Publish; },
                        [](const Ack& a) { return a.type; },
                        [](const Subscribe&) { return PacketType::Subscribe; },
                        [](const SubAck& s) { return s.type; },
                        [](const Unsubscribe&) { return PacketType::Unsubscribe; },
                        [](const Pingreq&) { return PacketType::Pingreq; },
                        [](const Pingresp&) { return PacketType::Pingresp; },
                        [](const Disconnect&) { return PacketType::Disconnect; },
                        [](const Auth&) { return PacketType::Auth; },
                    },
                    packet);
}

// The result is a complete packet with its fixed header. The alternatives must all be handled
// here, or std::visit does not compile.
Bytes encode(const Packet& packet) {
  return std::visit(
      Overloaded{
          [](const Connect& c) { return encodeConnect(c); },
          [](const Connack& c) { return encodeConnack(c); },
          [](const Publish& p) { return encodePublish(p); },
          [](const Ack& a) { return encodeAck(a); },
          [](const Subscribe& s) { return encodeSubscribe(s); },
          [](const SubAck& s) { return encodeSubAck(s); },
          [](const Unsubscribe& u) { return encodeUnsubscribe(u); },
          [](const Pingreq&) {
            // A ping is the type byte (12 in the high four bits) and a Remaining Length of zero.
            // PINGRESP differs only in its type, 13.
            return Bytes{0xC0, 0x00};
          },
          [](const Pingresp&) {
            return Bytes{0xD0, 0x00};
          },
          [](const Disconnect& d) {
            return encodeReasoned(PacketType::Disconnect, d.reasonCode, d.properties);
          },
          [](const Auth& a) { return encodeReasoned(PacketType::Auth, a.reasonCode, a.properties); },
      },
      packet);
}

// Type 14, Remaining Length 2, reason code 0 and an empty property block: the bytes encode() gives
// for a Disconnect with reason code 0 and no properties.
Bytes encodeNormalDisconnect() { return {0xE0, 0x02, 0x00, 0x00}; }

namespace {
// The acknowledgements the client sends go out for every QoS 1 and 2 message: built directly,
// into room the caller has made.
constexpr std::size_t kPubackSize = 6;
// Writes through a bare pointer: b needs room for 6 bytes with a property length and 5 without.
// The return value is the number written, by which takeAcknowledgedPublishes() advances.
std::size_t putShortAck(std::uint8_t* b, std::uint8_t firstByte, std::uint16_t packetId,
                        std::uint8_t reasonCode, bool propertyLength) {
  b[0] = firstByte;
  // Remaining Length leaves out the two header bytes: identifier and reason code make 3, the
  // property length a fourth.
  b[1] = static_cast<std::uint8_t>(propertyLength ? 4 : 3);
  b[2] = static_cast<std::uint8_t>(packetId >> 8);
  b[3] = static_cast<std::uint8_t>(packetId & 0xFF);
  b[4] = reasonCode;
  if (!propertyLength) return 5;
  b[5] = 0x00;
  return kPubackSize;
}

void appendShortAck(Bytes& out, std::uint8_t firstByte, std::uint16_t packetId, std::uint8_t reasonCode,
                    bool propertyLength) {
  // Written in place: these are most of what a loop writes under load, and a range insert of a
  // few bytes costs a call to memmove each.
  const std::size_t at = out.size();
  // resize() may move the buffer, so the place is kept as an offset and turned into a pointer only
  // afterwards.
  out.resize(at + (propertyLength ? 6 : 5));
  putShortAck(out.data() + at, firstByte, packetId, reasonCode, propertyLength);
}
}  // namespace

void appendPuback(Bytes& out, std::uint16_t packetId) {
  appendShortAck(out, 0x40, packetId, reason::kSuccess, true);
}
void appendPubrec(Bytes& out, std::uint16_t packetId) {
  appendShortAck(out, 0x50, packetId, reason::kSuccess, false);
}
// The one short acknowledgement here whose caller picks the reason code, since a PUBREL may also
// have to answer a PUBREC for an unknown identifier.
void appendPubrel(Bytes& out, std::uint16_t packetId, std::uint8_t reasonCode) {
  appendShortAck(out, 0x62, packetId, reasonCode, false);
}
void appendPubcomp(Bytes& out, std::uint16_t packetId) {
  appendShortAck(out, 0x70, packetId, reason::kSuccess, false);
}

namespace {
// Worked out before anything is written, because the Remaining Length comes ahead of the
// properties it counts.
struct PublishLayout {
  Bytes properties;  // the property length and the properties, as written
  std::uint32_t remainingLength = 0;
};
PublishLayout layoutOf(const OutgoingPublish& p) {
  PublishLayout l;
  if (p.properties != nullptr) {
    writeProperties(l.properties, *p.properties);
  } else {
    l.properties.push_back(0x00);
  }
  const std::size_t topic = std::min(p.topic.size(), protocol::kMaxText);
  // The terms are the topic's length field, the topic, the identifier above QoS 0, the property
  // block and the payload. A 3-byte topic at QoS 1 with no properties and 5 bytes of payload gives
  // 2 + 3 + 2 + 1 + 5 = 13.
  l.remainingLength =
      static_cast<std::uint32_t>(2 + topic + (p.qos > 0 ? 2 : 0) + l.properties.size() + p.payload.size());
  return l;
}
}  // namespace

// The whole packet with its fixed header, as a broker's Maximum Packet Size counts it: a Remaining
// Length of 13 makes 1 + 1 + 13 = 15. Nothing is written, so a message can be refused beforehand.
std::size_t encodedSize(const OutgoingPublish& publish) {
  const PublishLayout l = layoutOf(publish);
  return 1 + varintSize(l.remainingLength) + l.remainingLength;
}

// Appends header, topic and payload straight to `out`, with no body built first as encodePublish()
// does. The fields written here must match the terms that layoutOf() added up.
void appendPublish(Bytes& out, const OutgoingPublish& p) {
  const PublishLayout l = layoutOf(p);
  const std::uint8_t qos = p.qos & 3;
  Writer w(out);
  w.u8(typeByte(PacketType::Publish,
                static_cast<std::uint8_t>((p.dup ? 0x08 : 0) | (qos << 1) | (p.retain ? 0x01 : 0))));
  w.varint(l.remainingLength);
  w.str(p.topic);
  if (qos > 0) w.u16(p.packetId);
  w.raw(l.properties);
  w.raw(p.payload);
}

// There are three outcomes: a header, an error, or neither, which means that more bytes are
// needed. Callers must test for the error before treating a missing header as a wait.
std::pair<std::optional<FixedHeader>, base::Error> decodeFixedHeader(std::span<const std::uint8_t> data) {
  if (data.empty()) return {std::nullopt, {}};
  // Type 0 is refused on the first byte, without waiting for a length that would have no meaning.
  if ((data[0] >> 4) == 0) return {std::nullopt, base::Error("unknown packet type 0 requested")};
  FixedHeader h;
  h.firstByte = data[0];
  for (std::size_t i = 0; i < 4; ++i) {
    if (1 + i >= data.size()) return {std::nullopt, {}};
    const std::uint8_t b = data[1 + i];
    h.remainingLength |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) {
      // The type byte plus i + 1 length bytes. For 30 AC 02 the loop ends at i = 1 with a
      // Remaining Length of 300 and a header of 3 bytes.
      h.headerLength = 2 + i;
      return {h, {}};
    }
  }
  return {std::nullopt, base::Error("malformed remaining length")};
}

namespace {

// Decodes into `out`; on an error `out` may hold the part decoded so far.
base::Error decodeInto(std::uint8_t firstByte, std::span<const std::uint8_t> body,
                       std::optional<Packet>& out) {
  const unsigned typeNumber = firstByte >> 4;
  const auto type = static_cast<PacketType>(typeNumber);
  Reader r(body);
  switch (type) {
    case PacketType::Connect:
      decodeAs<Connect>(r, out, decodeConnect);
      break;
    case PacketType::Connack:
      decodeAs<Connack>(r, out, decodeConnack);
      break;
    case PacketType::Publish:
      decodeAs<Publish>(r, out, [&](Reader& rr, Publish& p) { decodePublish(firstByte, rr, p); });
      break;
    case PacketType::Puback:
    case PacketType::Pubrec:
    case PacketType::Pubrel:
    case PacketType::Pubcomp:
      decodeAs<Ack>(r, out, [&](Reader& rr, Ack& a) { decodeAck(type, rr, a); });
      break;
    case PacketType::Subscribe:
      decodeAs<Subscribe>(r, out, decodeSubscribe);
      break;
    case PacketType::Suback:
    case PacketType::Unsuback:
      decodeAs<SubAck>(r, out, [&](Reader& rr, SubAck& s) { decodeSubAck(type, rr, s); });
      break;
    case PacketType::Unsubscribe:
      decodeAs<Unsubscribe>(r, out, decodeUnsubscribe);
      break;
    case PacketType::Pingreq:
      // Pings have no fields, so the body is not looked at and the reader stays without a fault.
      out.emplace(Pingreq{});
      break;
    case PacketType::Pingresp:
      out.emplace(Pingresp{});
      break;
    case PacketType::Disconnect:
      decodeAs<Disconnect>(r, out, [&](Reader& rr, Disconnect& d) { decodeReasoned(type, rr, d); });
      break;
    case PacketType::Auth:
      decodeAs<Auth>(r, out, [&](Reader& rr, Auth& a) { decodeReasoned(type, rr, a); });
      break;
    // Types 1 to 15 all have a case above, so this is reached for type 0 only. PacketReader does
    // not get here with it, because decodeFixedHeader() has refused it by then.
    default:
      return base::Error("unknown packet type " + std::to_string(typeNumber) + " requested");
  }
  // The decoders report nothing themselves: this is where a fault left in the reader becomes the
  // error, and an empty error means that the packet is good.
  return r.error(typeNumber);
}

}  // namespace

// Expects exactly one packet's body, already separated from its header. With an error the returned
// packet may be partly filled or default-made, so the error has to be tested first.
std::pair<Packet, base::Error> decodePacket(std::uint8_t firstByte, std::span<const std::uint8_t> body) {
  std::optional<Packet> out;
  base::Error err = decodeInto(firstByte, body, out);
  return {out ? std::move(*out) : Packet{}, err};
}

// --- PacketReader ---

namespace {
// An emptied buffer keeps at most this much capacity, so that one large packet does not pin its
// memory for the rest of the connection.
constexpr std::size_t kKeptCapacity = limits::kReadSize;
}  // namespace

// The counters are zeroed along with the moved pointer. Otherwise `other` would still claim bytes
// in a buffer it no longer owns; as it is, it becomes an empty reader that can be used again.
PacketReader& PacketReader::operator=(PacketReader&& other) noexcept {
  data_ = std::move(other.data_);
  capacity_ = std::exchange(other.capacity_, 0);
  start_ = std::exchange(other.start_, 0);
  end_ = std::exchange(other.end_, 0);
  failed_ = std::exchange(other.failed_, {});
  return *this;
}

// Forgets the unread bytes and the sticky error, so the reader can start on a new stream. A buffer
// of modest size is kept for it.
void PacketReader::clear() {
  start_ = end_ = 0;
  failed_ = {};
  if (capacity_ > kKeptCapacity) {
    data_.reset();
    capacity_ = 0;
  }
}

// Taken bytes go when the buffer is empty, or when moving what is left costs no more than what
// was taken: the cost stays linear in the bytes received.
void PacketReader::dropTaken() {
  if (start_ == 0) return;
  if (start_ == end_) {
    start_ = end_ = 0;
    if (capacity_ > kKeptCapacity) {
      data_.reset();
      capacity_ = 0;
    }
  } else if (start_ >= buffered()) {
    // With 3,000 bytes left, 1,000 taken are not worth the move but 10,000 are. Until then the
    // taken bytes just stay in front of start_.
    std::memmove(data_.get(), data_.get() + start_, buffered());
    end_ -= start_;
    start_ = 0;
  }
}

// Gives a place to receive into, of at least `minimum` bytes and often more. The bytes count only
// after commit(). The call may move or replace the buffer, so spans and views obtained earlier
// must no longer be used.
std::span<std::uint8_t> PacketReader::space(std::size_t minimum) {
  dropTaken();
  if (capacity_ - end_ < minimum) {
    // Room for `minimum` beyond what is held, and at least twice the capacity, so that a packet
    // arriving in small reads is copied a bounded number of times.
    const std::size_t held = buffered();
    // Holding 4,000 of 4,096 bytes and asked for 4,096 more, this takes max(8,096, 8,192) = 8,192.
    const std::size_t capacity = std::max(held + minimum, 2 * capacity_);
    auto grown = std::make_unique_for_overwrite<std::uint8_t[]>(capacity);
    // Copying from start_ leaves the taken bytes behind, hence the new start_ of 0. The test also
    // avoids a memcpy from a null pointer when there was no buffer yet.
    if (held > 0) std::memcpy(grown.get(), data_.get() + start_, held);
    data_ = std::move(grown);
    capacity_ = capacity;
    start_ = 0;
    end_ = held;
  }
  return {data_.get() + end_, capacity_ - end_};
}

void PacketReader::commit(std::size_t count) {
  if (!failed_.ok()) return;  // discarded
  // The cap keeps end_ within the buffer when `count` exceeds the room that space() gave.
  end_ += std::min(count, capacity_ - end_);
}

void PacketReader::feed(std::span<const std::uint8_t> bytes) {
  if (!failed_.ok() || bytes.empty()) return;
  // `bytes` must not lie in this reader's own buffer, since space() may move or free it before the
  // copy is made.
  std::memcpy(space(bytes.size()).data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

namespace {
// The common PUBLISH, read without the general reader: a one-byte Remaining Length, the whole body
// in hand, no properties. Gives where its parts lie, or false for anything else, which the
// general path then reads with the same result as ever.
struct ShortPublish {
  std::uint8_t qos = 0;
  std::size_t topicLength = 0;
  std::size_t propertiesAt = 0;  // where the property length (0) lies in the body
  std::size_t size = 0;          // the whole packet's
};
// Inline: it is the body of the loop that answers a flood (takeAcknowledgedPublishes).
inline bool shortPublish(std::span<const std::uint8_t> data, ShortPublish& out) {
  // A length byte with 0x80 set means more length bytes, thus a body over 127 bytes in the usual
  // encoding, which goes to the general path.
  if (data.size() < 2 || (data[1] & 0x80) != 0) return false;
  const std::size_t length = data[1];
  // Three bytes is the least a body can have: a two-byte topic length and the property length.
  // This makes the reads of body[0] and body[1] below valid.
  if (data.size() - 2 < length || length < 3) return false;
  const std::uint8_t* body = data.data() + 2;
  out.qos = (data[0] >> 1) & 3;
  out.topicLength = (std::size_t{body[0]} << 8) | body[1];
  // For 32 08 00 01 61 00 05 00 68 69 the topic takes one byte and QoS is 1, so the property
  // length lies at 2 + 1 + 2 = 5, the packet is 10 bytes long and the payload is the last two.
  out.propertiesAt = 2 + out.topicLength + (out.qos > 0 ? 2 : 0);
  out.size = 2 + length;
  return out.propertiesAt < length && body[out.propertiesAt] == 0;  // else past the body, or properties
}

// Call only when shortPublish() succeeded with a QoS above 0: its check that propertiesAt lies
// inside the body covers these two bytes as well.
std::uint16_t shortPublishId(const std::uint8_t* body, const ShortPublish& s) {
  return static_cast<std::uint16_t>((body[2 + s.topicLength] << 8) | body[3 + s.topicLength]);
}

// Gives the same view that decodePublishView() would. On false `out` and `size` are untouched, so
// the caller can go on to the general path.
bool quickPublishView(std::span<const std::uint8_t> data, PublishView& out, std::size_t& size) {
  ShortPublish s;
  if (!shortPublish(data, s)) return false;
  const std::uint8_t* body = data.data() + 2;
  const std::uint8_t first = data[0];
  // Clears what an earlier message left in the view, such as a topic alias or an identifier, since
  // not every field is set below.
  out = PublishView{};
  out.dup = (first & 0x08) != 0;
  out.qos = s.qos;
  out.retain = (first & 0x01) != 0;
  out.topic = viewAt(body + 2, s.topicLength);
  if (s.qos > 0) out.packetId = shortPublishId(body, s);
  out.payload = std::span(body + s.propertiesAt + 1, s.size - 2 - s.propertiesAt - 1);
  size = s.size;
  return true;
}
}  // namespace

// Takes a run of short PUBLISH packets from the front of the buffer and appends a PUBACK for each
// at QoS 1. Topics and payloads are not handed to anyone. It returns the number of messages taken,
// QoS 0 included, and stops at the first packet it does not handle, which stays for nextPublish()
// or next().
std::size_t PacketReader::takeAcknowledgedPublishes(Bytes& out, std::size_t maxAcks) {
  if (!failed_.ok()) return 0;
  // Under a flood of small messages this loop is most of the loop thread's own work: one pass,
  // no call per packet, the PUBACKs written into room made a block at a time.
  constexpr std::size_t kBlock = 256 * kPubackSize;
  std::span<const std::uint8_t> data = unread();  // a local copy: the writes below may alias members
  // While the loop runs, out.size() is the room made and `used` the part filled; the two meet
  // again at the final resize().
  std::size_t used = out.size();
  std::size_t acks = 0;
  std::size_t taken = 0;
  for (;;) {
    // A PUBLISH at QoS 0 or 1 (DUP and RETAIN either way), in the short form.
    ShortPublish publish;
    // The mask keeps the type and the upper QoS bit and ignores DUP, RETAIN and the lower QoS bit:
    // 0x30 to 0x33 and 0x38 to 0x3B pass, while QoS 2 (0x34) stops the loop.
    if (data.empty() || (data[0] & 0xF4) != 0x30 || !shortPublish(data, publish)) break;
    if (publish.qos == 1) {
      const std::uint16_t packetId = shortPublishId(data.data() + 2, publish);
      // Both cases leave the message unread. The limit is tested only at QoS 1, so QoS 0 messages
      // are still taken after the last permitted PUBACK.
      if (packetId == 0 || acks == maxAcks) break;
      if (out.size() - used < kPubackSize) {  // room for a block more, within the capacity when it has it
        const std::size_t block = used + kBlock;
        // If the capacity holds at least one more PUBACK, the size grows only within it and
        // nothing is reallocated. Otherwise a full block of 256 PUBACKs, 1,536 bytes, is added.
        out.resize(out.capacity() >= used + kPubackSize ? std::min(block, out.capacity()) : block);
      }
      used += putShortAck(out.data() + used, 0x40, packetId, reason::kSuccess, true);
      ++acks;
    }
    data = data.subspan(publish.size);
    ++taken;
  }
  // Cuts off the room made but not filled; those zero bytes would otherwise be sent as packets.
  out.resize(used);
  // `data` is now what remains up to end_, so this consumes exactly the packets passed over. The
  // buffer is not compacted here.
  start_ = end_ - data.size();
  return taken;
}

// False means that no PUBLISH can be taken here: the reader has failed, another packet type is
// next, or the packet is incomplete or its header broken. next() then tells these apart. True with
// `err` set means a malformed PUBLISH, whose view must not be used.
bool PacketReader::nextPublish(PublishView& out, base::Error& err) {
  if (!failed_.ok()) return false;
  const std::span<const std::uint8_t> data = unread();
  if (data.empty() || (data[0] >> 4) != static_cast<unsigned>(PacketType::Publish)) return false;
  // Taken bytes stay in the buffer until the next feed() or space(), so the views stay valid.
  if (std::size_t size = 0; quickPublishView(data, out, size)) {
    start_ += size;
    return true;
  }
  auto [header, headerErr] = decodeFixedHeader(data);
  // A header error is not recorded here; next() meets the same bytes and reports it.
  if (headerErr || !header || data.size() - header->headerLength < header->remainingLength) return false;
  Reader r(data.subspan(header->headerLength, header->remainingLength));
  out = PublishView{};
  decodePublishView(header->firstByte, r, out);
  err = r.error(static_cast<unsigned>(PacketType::Publish));
  start_ += header->headerLength + header->remainingLength;
  // The bad packet is already consumed, but the stream cannot be trusted after it, so later calls
  // take nothing until clear().
  if (err) failed_ = err;
  return true;
}

std::pair<std::optional<Packet>, base::Error> PacketReader::next() {
  // One result object returned from every path, so that it is built in the caller's place and
  // the packet is never moved.
  std::pair<std::optional<Packet>, base::Error> result;
  // A failed reader repeats its error on every call, so a caller that missed it once still sees
  // it.
  if (!failed_.ok()) {
    result.second = failed_;
    return result;
  }
  const std::span<const std::uint8_t> data = unread();
  auto [header, err] = decodeFixedHeader(data);
  if (err) {
    failed_ = err;
    result.second = err;
    return result;
  }
  // An empty result without an error: the packet has not fully arrived. Nothing is consumed, and
  // the next call starts at the same byte.
  if (!header || data.size() - header->headerLength < header->remainingLength) return result;
  result.second = decodeInto(header->firstByte, data.subspan(header->headerLength, header->remainingLength),
                             result.first);
  start_ += header->headerLength + header->remainingLength;
  // This can free a large buffer or let it be refilled from the start, so views given by an
  // earlier nextPublish() must be done with before next() is called.
  if (start_ == end_) dropTaken();  // the decoded packet owns its bytes: nothing points into the buffer
  if (result.second) {
    failed_ = result.second;
    // decodeInto() may have left a partly filled packet; dropping it means that a caller gets a
    // packet or an error, not both.
    result.first.reset();
  }
  return result;
}

}  // namespace mqtt
