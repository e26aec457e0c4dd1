// The MQTT 5 wire codec: packet values, their encoding and decoding, and the validation of
// properties against the table of properties MQTT 5 allows in each packet type.
// Pure: bytes in, values out; no I/O, no clock, no global state. Thread-compatible.
//
// Decoding errors are the texts the client reports when a broker sends such a packet:
//   "EOF"                                   a field or property runs past the packet's body
//   "unknown packet type %d requested"      the first byte names packet type 0
//   "invalid Prop type %d for packet %d"    a property identifier not allowed in that type
//   "malformed remaining length"            a Remaining Length longer than four bytes
//   "malformed variable byte integer"       a property length or Subscription Identifier longer
//                                           than four bytes
// A property that may appear once and comes again replaces the earlier value; User Property and
// Subscription Identifier collect every occurrence. Bytes after the last field of a packet with a
// fixed layout are ignored.
//
// What a broker can repeat without limit (User Properties, Subscription Identifiers, the entries
// of SUBSCRIBE and UNSUBSCRIBE) is kept as one block of wire bytes and read through an iterator,
// so that a decoded packet holds no more than the packet itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "mqtt/defaults.hpp"

namespace mqtt {

using Bytes = std::vector<std::uint8_t>;

enum class PacketType : std::uint8_t {
  Connect = 1,
  Connack = 2,
  Publish = 3,
  Puback = 4,
  Pubrec = 5,
  Pubrel = 6,
  Pubcomp = 7,
  Subscribe = 8,
  Suback = 9,
  Unsubscribe = 10,
  Unsuback = 11,
  Pingreq = 12,
  Pingresp = 13,
  Disconnect = 14,
  Auth = 15,
};

// A User Property as read from its list: views into the list's bytes.
struct UserProperty {
  std::string_view key;
  std::string_view value;
  bool operator==(const UserProperty&) const = default;
};

// One entry of a SUBSCRIBE: a view into the packet's list.
struct Subscription {
  std::string_view filter;
  std::uint8_t options = 0;  // QoS, No Local, Retain As Published, Retain Handling
  bool operator==(const Subscription&) const = default;
};

namespace detail {
struct WireAccess;

// How one entry of a WireList sits in its bytes (always well-formed: the list checks them).
std::uint16_t loadU16(const std::uint8_t* p);
struct UserPropertyCodec {
  using Value = UserProperty;
  static Value read(const std::uint8_t* p, std::size_t& size);
  static void append(Bytes& out, const Value& v);  // key and value cut to 65,535 bytes
};
struct SubscriptionIdCodec {
  using Value = std::uint32_t;
  static Value read(const std::uint8_t* p, std::size_t& size);
  static void append(Bytes& out, Value v);  // as a variable byte integer, at most 268,435,455
};
struct SubscriptionCodec {
  using Value = Subscription;
  static Value read(const std::uint8_t* p, std::size_t& size);
  static void append(Bytes& out, const Value& v);  // filter cut to 65,535 bytes
};
struct FilterCodec {
  using Value = std::string_view;
  static Value read(const std::uint8_t* p, std::size_t& size);
  static void append(Bytes& out, Value v);  // cut to 65,535 bytes
};
}  // namespace detail

// A list of entries kept as their wire bytes, one after another: the cost of a list is its size
// on the wire. Values read from it are views that live as long as the list is unchanged.
template <class Codec>
class WireList {
 public:
  using Value = typename Codec::Value;

  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Value;
    Iterator() = default;
    Value operator*() const {
      std::size_t size = 0;
      return Codec::read(at_, size);
    }
    Iterator& operator++() {
      std::size_t size = 0;
      Codec::read(at_, size);
      at_ += size;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator&) const = default;

   private:
    friend class WireList;
    explicit Iterator(const std::uint8_t* at) : at_(at) {}
    const std::uint8_t* at_ = nullptr;
  };
  using iterator = Iterator;
  using const_iterator = Iterator;
  using value_type = Value;

  WireList() = default;
  WireList(std::initializer_list<Value> values) {
    for (const Value& v : values) add(v);
  }
  void add(const Value& v) { Codec::append(bytes_, v); }

  Iterator begin() const { return Iterator(bytes_.data()); }
  Iterator end() const { return Iterator(bytes_.data() + bytes_.size()); }
  bool empty() const { return bytes_.empty(); }
  std::size_t size() const { return static_cast<std::size_t>(std::distance(begin(), end())); }
  // The entries' bytes as the wire has them (a User Property without its identifier byte).
  std::span<const std::uint8_t> wire() const { return bytes_; }
  std::size_t wireSize() const { return bytes_.size(); }
  bool operator==(const WireList&) const = default;

 private:
  friend struct detail::WireAccess;
  Bytes bytes_;
};

using UserProperties = WireList<detail::UserPropertyCodec>;
using SubscriptionIdentifiers = WireList<detail::SubscriptionIdCodec>;
using Subscriptions = WireList<detail::SubscriptionCodec>;
using TopicFilters = WireList<detail::FilterCodec>;

// Every MQTT 5 property; a packet uses the ones its type allows.
struct Properties {
  std::optional<std::uint8_t> payloadFormat;                     // 0x01
  std::optional<std::uint32_t> messageExpiry;                    // 0x02
  std::optional<std::string> contentType;                        // 0x03
  std::optional<std::string> responseTopic;                      // 0x08
  std::optional<Bytes> correlationData;                          // 0x09
  SubscriptionIdentifiers subscriptionIdentifiers;               // 0x0B (may repeat in PUBLISH)
  std::optional<std::uint32_t> sessionExpiryInterval;            // 0x11
  std::optional<std::string> assignedClientIdentifier;           // 0x12
  std::optional<std::uint16_t> serverKeepAlive;                  // 0x13
  std::optional<std::string> authenticationMethod;               // 0x15
  std::optional<Bytes> authenticationData;                       // 0x16
  std::optional<std::uint8_t> requestProblemInformation;         // 0x17
  std::optional<std::uint32_t> willDelayInterval;                // 0x18
  std::optional<std::uint8_t> requestResponseInformation;        // 0x19
  std::optional<std::string> responseInformation;                // 0x1A
  std::optional<std::string> serverReference;                    // 0x1C
  std::optional<std::string> reasonString;                       // 0x1F
  std::optional<std::uint16_t> receiveMaximum;                   // 0x21
  std::optional<std::uint16_t> topicAliasMaximum;                // 0x22
  std::optional<std::uint16_t> topicAlias;                       // 0x23
  std::optional<std::uint8_t> maximumQos;                        // 0x24
  std::optional<std::uint8_t> retainAvailable;                   // 0x25
  UserProperties user;                                           // 0x26
  std::optional<std::uint32_t> maximumPacketSize;                // 0x27
  std::optional<std::uint8_t> wildcardSubscriptionAvailable;     // 0x28
  std::optional<std::uint8_t> subscriptionIdentifiersAvailable;  // 0x29
  std::optional<std::uint8_t> sharedSubscriptionAvailable;       // 0x2A
  bool operator==(const Properties&) const = default;
};

struct Will {
  Properties properties;
  std::string topic;
  Bytes payload;
  std::uint8_t qos = 0;
  bool retain = false;
  bool operator==(const Will&) const = default;
};

struct Connect {
  std::string protocolName = "MQTT";
  std::uint8_t protocolLevel = 5;
  bool cleanStart = false;
  std::uint16_t keepAlive = 0;
  Properties properties;
  std::string clientId;
  std::optional<Will> will;
  std::optional<std::string> username;  // cut to 65,535 bytes on encoding
  std::optional<Bytes> password;        // cut to 65,535 bytes on encoding
  bool operator==(const Connect&) const = default;
};

struct Connack {
  bool sessionPresent = false;  // bit 0 of the acknowledge flags; other bits ignored
  std::uint8_t reasonCode = 0;
  Properties properties;
  bool operator==(const Connack&) const = default;
};

struct Publish {
  bool dup = false;
  std::uint8_t qos = 0;  // 0..3 as the fixed header says; 3 is left for the client to judge
  bool retain = false;
  std::string topic;
  std::uint16_t packetId = 0;  // present on the wire only for QoS > 0
  Properties properties;
  Bytes payload;
  bool operator==(const Publish&) const = default;
};

// PUBACK, PUBREC, PUBREL and PUBCOMP share a shape. On the wire the reason code and the
// property length are optional: Remaining Length 2 means reason 0x00 and no properties,
// 3 means no properties.
struct Ack {
  PacketType type = PacketType::Puback;
  std::uint16_t packetId = 0;
  std::uint8_t reasonCode = 0;
  Properties properties;
  bool operator==(const Ack&) const = default;
};

struct Subscribe {
  std::uint16_t packetId = 0;
  Properties properties;
  Subscriptions subscriptions;
  bool operator==(const Subscribe&) const = default;
};

// SUBACK and UNSUBACK: one reason code per filter.
struct SubAck {
  PacketType type = PacketType::Suback;
  std::uint16_t packetId = 0;
  Properties properties;
  std::vector<std::uint8_t> reasonCodes;
  bool operator==(const SubAck&) const = default;
};

struct Unsubscribe {
  std::uint16_t packetId = 0;
  Properties properties;
  TopicFilters filters;
  bool operator==(const Unsubscribe&) const = default;
};

struct Pingreq {
  bool operator==(const Pingreq&) const = default;
};
struct Pingresp {
  bool operator==(const Pingresp&) const = default;
};

// Remaining Length 0 means reason 0x00 (Normal disconnection) and no properties.
struct Disconnect {
  std::uint8_t reasonCode = 0;
  Properties properties;
  bool operator==(const Disconnect&) const = default;
};

// Remaining Length 0 means reason 0x00 (Success) and no properties.
struct Auth {
  std::uint8_t reasonCode = 0;
  Properties properties;
  bool operator==(const Auth&) const = default;
};

using Packet = std::variant<Connect, Connack, Publish, Ack, Subscribe, SubAck, Unsubscribe, Pingreq, Pingresp,
                            Disconnect, Auth>;

[[nodiscard]] PacketType packetType(const Packet& packet);

// --- Encoding: whole packets, fixed header included. ---
// Every property that is set is written, in identifier order, whether or not the packet type
// allows it (tests build packets a broker should not send). Text and binary fields longer than
// 65,535 bytes are cut to their first 65,535. An Ack carries its reason code always and its
// property length only when it has properties, except PUBACK, which always carries both:
// PUBACK 40 04 id 00 00, PUBREC 50 03 id rc, PUBREL 62 03 id rc, PUBCOMP 70 03 id rc.
// DISCONNECT and AUTH always carry the reason code and the property length.
[[nodiscard]] Bytes encode(const Packet& packet);

// The acknowledgements the client sends, as encode() writes them without properties, appended to
// `out` (the connection's output buffer): PUBACK 40 04 id 00 00, PUBREC 50 03 id 00, PUBREL 62 03
// id rc, PUBCOMP 70 03 id 00.
void appendPuback(Bytes& out, std::uint16_t packetId);
void appendPubrec(Bytes& out, std::uint16_t packetId);
void appendPubrel(Bytes& out, std::uint16_t packetId, std::uint8_t reasonCode);
void appendPubcomp(Bytes& out, std::uint16_t packetId);

// The DISCONNECT the client sends at shutdown: E0 02 00 00.
[[nodiscard]] Bytes encodeNormalDisconnect();

// A PUBLISH the client sends, as views into the caller's message: sized and appended without
// building a Publish or copying the payload more than once (into `out`).
struct OutgoingPublish {
  std::string_view topic;
  std::uint8_t qos = 0;
  bool retain = false;
  bool dup = false;
  std::uint16_t packetId = 0;              // written for QoS > 0 only
  const Properties* properties = nullptr;  // null: none
  std::span<const std::uint8_t> payload;
};
// The whole packet's size on the wire, fixed header included.
[[nodiscard]] std::size_t encodedSize(const OutgoingPublish& publish);
// The same bytes encode() writes for that PUBLISH, appended to `out`.
void appendPublish(Bytes& out, const OutgoingPublish& publish);

// --- Decoding ---

// The fixed header at the front of a buffer.
struct FixedHeader {
  std::uint8_t firstByte = 0;  // type in the high nibble, flags in the low one
  std::uint32_t remainingLength = 0;
  std::size_t headerLength = 0;  // 2 to 5 bytes
  PacketType type() const { return static_cast<PacketType>(firstByte >> 4); }
};

// Reads a fixed header from the front of `data`. Returns nullopt with no error while more bytes
// are needed. Errors: packet type 0, a Remaining Length over four bytes.
[[nodiscard]] std::pair<std::optional<FixedHeader>, base::Error> decodeFixedHeader(
    std::span<const std::uint8_t> data);

// Decodes one packet from its first byte and its body (exactly Remaining Length bytes).
[[nodiscard]] std::pair<Packet, base::Error> decodePacket(std::uint8_t firstByte,
                                                          std::span<const std::uint8_t> body);

// A PUBLISH read in place: its fields as views into the bytes it was read from, its properties
// checked against what a PUBLISH allows and not kept, except the Topic Alias.
struct PublishView {
  bool dup = false;
  std::uint8_t qos = 0;  // 0..3 as the fixed header says
  bool retain = false;
  std::string_view topic;
  std::uint16_t packetId = 0;
  std::optional<std::uint16_t> topicAlias;
  std::span<const std::uint8_t> payload;
};

// Splits a byte stream into packets. Feed bytes as they arrive, or read them straight into the
// reader's buffer (space(), then commit()); take packets one at a time. Memory grows with the
// bytes actually received, never with a Remaining Length announced; taken bytes are dropped as
// the buffer refills. Bytes fed after a failure are discarded.
class PacketReader {
 public:
  PacketReader() = default;
  PacketReader(PacketReader&& other) noexcept { *this = std::move(other); }
  PacketReader& operator=(PacketReader&& other) noexcept;
  PacketReader(const PacketReader&) = delete;
  PacketReader& operator=(const PacketReader&) = delete;

  void feed(std::span<const std::uint8_t> bytes);
  // Free room at the end of the buffer for a read straight into it: all there is, and at least
  // `minimum` bytes (taken bytes are dropped, or the buffer grows, to make it). Valid until the
  // next call of any other member; commit() then takes the first `count` bytes of it.
  [[nodiscard]] std::span<std::uint8_t> space(std::size_t minimum = limits::kReadSize);
  void commit(std::size_t count);
  // The next whole packet, nullopt (no error) when more bytes are needed, or the decoding
  // error. After an error the reader stays failed.
  [[nodiscard]] std::pair<std::optional<Packet>, base::Error> next();
  // When the next whole packet is a PUBLISH, takes it in place into `out` (its views valid until
  // the next feed(), space() or next()) and returns true, with the error that next() would give
  // in `err`; otherwise returns false and leaves the packet to next(). Nothing is allocated.
  [[nodiscard]] bool nextPublish(PublishView& out, base::Error& err);
  // Takes the run of whole PUBLISH packets at the front whose only answer is a PUBACK or none:
  // QoS 0, or QoS 1 with a packet identifier other than 0, each with a one-byte Remaining Length
  // and no properties (their topics and payloads are not looked at, as nextPublish() does not for
  // these). Appends the PUBACK of each QoS 1 one to `out`, and stops before the packet that would
  // make more than `maxAcks` of them. Returns the number of packets taken; anything else stops
  // the run and is left to nextPublish() or next(). Nothing is allocated but `out`'s room.
  std::size_t takeAcknowledgedPublishes(Bytes& out, std::size_t maxAcks);
  // Bytes fed and not yet taken.
  std::size_t buffered() const { return end_ - start_; }
  // Drops every byte held and any failure. The buffer stays for the bytes of another connection
  // (unless it grew past what an emptied reader keeps), so that a reconnection allocates nothing.
  void clear();

 private:
  std::span<const std::uint8_t> unread() const { return {data_.get() + start_, end_ - start_}; }
  void dropTaken();

  // Left uninitialised: only bytes received are ever read, so untouched pages stay unused.
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
  std::size_t start_ = 0;  // the first byte not yet taken
  std::size_t end_ = 0;    // one past the last byte received
  base::Error failed_;
};

}  // namespace mqtt
