/*
 * Exercises the MQTT 5 packet codec on three levels: whole packets against exact bytes, the fixed
 * header alone, and a PacketReader that cuts a byte stream into packets. Small builders
 * concatenate literal bytes into wire images, which go to decodePacket() without their fixed
 * header or to decodeWhole() and the reader with it. Replacement global allocation functions feed
 * shared counters, so some tests can also assert how much memory a call requested. A test using
 * those counters must take its reading before its assertions run, since they may allocate as well.
 */
#include "mqtt/packet.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <utility>

// The largest single allocation made while `gTrackLargest` is set: shows that the reader never
// sizes its buffer by an announced Remaining Length.
namespace {
// While false, operator new leaves gLargest alone. A test resets gLargest, sets this, runs the
// calls it measures and clears it again before checking results.
std::atomic<bool> gTrackLargest{false};
// Only ever grows while tracking is on, so it has to be set to 0 before each measurement; a 0
// afterwards means that nothing was allocated at all.
std::atomic<std::size_t> gLargest{0};
// Never reset: a test reads it before and after a call and uses the difference.
std::atomic<std::size_t> gAllocations{0};  // every allocation, counted always
}  // namespace

// g++ inlines these into their callers and then warns that free() meets operator new's pointer.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Replaces the global operator new for the whole test program, so allocations by the standard
// library and the test framework are counted too, not just those of the codec.
void* operator new(std::size_t n) {
  ++gAllocations;
  if (gTrackLargest && n > gLargest) gLargest = n;
  // malloc(0) may return null, which would look like exhaustion here, whereas operator new must
  // return a non-null pointer even for size 0; hence the request for one byte.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Memory from the operator new above comes from malloc, so each form of delete has to hand it to
// free. The sized forms ignore the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// The array forms too: the reader's buffer is an array, and a sanitizer's runtime would otherwise
// serve them without passing through the count above.
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace mqtt {
namespace {

// Takes the left operand by value and appends to that copy, so a chain such as field("k") +
// field("v") builds up from left to right without changing any named operand.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Writes an MQTT length-prefixed string: two length bytes, high byte first, then the characters.
// "lab-backend" has 11 characters and gives 0x00 0x0B followed by them. The casts keep only 16
// bits of the size, so the argument must not exceed 65535 bytes.
Bytes field(const std::string& s) {
  return Bytes{static_cast<std::uint8_t>(s.size() >> 8), static_cast<std::uint8_t>(s.size())} + text(s);
}

// Decodes one whole packet (fixed header included), requiring the header to span all of it.
std::pair<Packet, base::Error> decodeWhole(const Bytes& bytes) {
  // Splits the fixed header off first, because decodePacket() wants the first byte and the body
  // separately.
  auto [header, err] = decodeFixedHeader(bytes);
  EXPECT_TRUE(err.ok()) << err.text();
  EXPECT_TRUE(header.has_value());
  // ASSERT macros return void and cannot be used in a function with a result, so a missing header
  // is reported by the EXPECT above and then turned into an error here, before the optional is
  // dereferenced.
  if (!header) return {Packet{}, base::Error("no header")};
  // Header length plus Remaining Length must equal the input size, so an encoder that announces
  // too few or too many bytes is caught even if the body happens to decode.
  EXPECT_EQ(header->headerLength + header->remainingLength, bytes.size());
  return decodePacket(header->firstByte, std::span(bytes).subspan(header->headerLength));
}

// The shared starting point for the CONNECT tests. The byte offsets and lengths they spell out
// depend on these exact values, so a change here means recomputing them.
Connect exampleConnect() {
  Connect c;
  c.cleanStart = true;
  c.keepAlive = 20;
  c.clientId = "lab-backend";
  c.username = "u";
  c.password = Bytes{'p'};
  return c;
}

TEST(PacketConnect, EncodesTheClientsConnect) {
  // Remaining Length 0x1E is 30: 10 bytes from the protocol name to the keep alive, 1 for the
  // empty property length, 13 for the client identifier and 3 each for user name and password. The
  // flags 0xC2 combine user name (0x80), password (0x40) and clean start (0x02); 0x00 0x14 is the
  // keep alive of 20.
  const Bytes expected = Bytes{0x10, 0x1E, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0xC2, 0x00, 0x14, 0x00} +
                         field("lab-backend") + field("u") + field("p");
  EXPECT_EQ(encode(exampleConnect()), expected);

  Connect later = exampleConnect();
  later.cleanStart = false;
  Bytes expectedLater = expected;
  // Index 9 is the connect flags byte: two header bytes, six of protocol name and one of version
  // come before it. Dropping clean start turns 0xC2 into 0xC0 and must leave every other byte as
  // it was.
  expectedLater[9] = 0xC0;
  EXPECT_EQ(encode(later), expectedLater);
}

TEST(PacketConnect, CredentialsAreCutTo65535Bytes) {
  struct Case {
    bool username;
    std::size_t size;
  };
  // 65535 is the largest length a two-byte prefix can state. Each field is tried exactly at that
  // limit and one byte above it, and both sizes must give the same packet.
  for (const Case& c : {Case{true, 65535}, Case{true, 65536}, Case{false, 65535}, Case{false, 65536}}) {
    SCOPED_TRACE(std::string(c.username ? "user name " : "password ") + std::to_string(c.size));
    Connect connect = exampleConnect();
    if (c.username) {
      connect.username = std::string(c.size, 'x');
    } else {
      connect.password = Bytes(c.size, 'y');
    }
    const Bytes bytes = encode(connect);
    // Remaining Length 28 + U + P, three bytes of it: 0x10, then 28 + 65535 + 1 as a variable byte integer.
    const std::uint32_t remaining = 28 + 65535 + 1;
    // The 4 is the type byte plus the three bytes of Remaining Length.
    ASSERT_EQ(bytes.size(), 4 + remaining);
    // The extra parentheses keep the preprocessor from taking the commas inside the braces as
    // macro argument separators.
    EXPECT_EQ((Bytes{bytes.begin(), bytes.begin() + 4}),
              (Bytes{0x10, static_cast<std::uint8_t>(0x80 | (remaining & 0x7F)),
                     static_cast<std::uint8_t>(0x80 | ((remaining >> 7) & 0x7F)),
                     static_cast<std::uint8_t>(remaining >> 14)}));
    // Decoding again shows that the length prefix was cut together with the data; a prefix that
    // disagreed with it would shift whatever follows.
    auto [packet, err] = decodeWhole(bytes);
    ASSERT_TRUE(err.ok()) << err.text();
    const auto& back = std::get<Connect>(packet);
    if (c.username) {
      EXPECT_EQ(*back.username, std::string(65535, 'x'));
    } else {
      EXPECT_EQ(*back.password, Bytes(65535, 'y'));
    }
  }
}

TEST(PacketConnack, DecodesEveryProperty) {
  // Each piece is an identifier byte followed by its value, integers high byte first: 0x0E10 is
  // 3600, 0x00010000 is 65536 and 0x003C is 60. The expected values further down follow the same
  // order, so a new property has to be added in both places.
  const Bytes props = Bytes{0x11, 0, 0, 0x0E, 0x10} + Bytes{0x21, 0x00, 0x0A} + Bytes{0x24, 0x01} +
                      Bytes{0x25, 0x00} + Bytes{0x27, 0x00, 0x01, 0x00, 0x00} + Bytes{0x12} + field("id-7") +
                      Bytes{0x22, 0x00, 0x05} + Bytes{0x1F} + field("fine") + Bytes{0x26} + field("k") +
                      field("v") + Bytes{0x26} + field("k") + field("w") + Bytes{0x28, 0x00} +
                      Bytes{0x29, 0x01} + Bytes{0x2A, 0x00} + Bytes{0x13, 0x00, 0x3C} + Bytes{0x1A} +
                      field("resp") + Bytes{0x1C} + field("other") + Bytes{0x15} + field("SCRAM") +
                      Bytes{0x16} + field("\x01\x02");
  // The block is 85 bytes long. From 128 on its length would need two bytes as a variable byte
  // integer, and the single cast byte below would announce something else.
  ASSERT_LT(props.size(), 128u);
  // A CONNACK body is the acknowledge flags, the reason code, the property length and the
  // properties.
  const Bytes body = Bytes{0xFF, 0x00, static_cast<std::uint8_t>(props.size())} + props;
  auto [packet, err] = decodePacket(0x20, body);
  ASSERT_TRUE(err.ok()) << err.text();

  Connack want;
  want.sessionPresent = true;  // 0xFF: only bit 0 counts
  Properties& p = want.properties;
  p.sessionExpiryInterval = 3600;
  p.receiveMaximum = 10;
  p.maximumQos = 1;
  p.retainAvailable = 0;
  p.maximumPacketSize = 65536;
  p.assignedClientIdentifier = "id-7";
  p.topicAliasMaximum = 5;
  p.reasonString = "fine";
  // The same key twice must stay two entries in wire order; a map keyed by name would lose one of
  // them.
  p.user = {{"k", "v"}, {"k", "w"}};
  p.wildcardSubscriptionAvailable = 0;
  p.subscriptionIdentifiersAvailable = 1;
  p.sharedSubscriptionAvailable = 0;
  p.serverKeepAlive = 60;
  p.responseInformation = "resp";
  p.serverReference = "other";
  p.authenticationMethod = "SCRAM";
  p.authenticationData = Bytes{1, 2};
  EXPECT_EQ(std::get<Connack>(packet), want);

  // The opposite of the 0xFF above: all flag bits but bit 0 are set, and the session still counts
  // as not present.
  auto [flags, flagsErr] = decodePacket(0x20, Bytes{0xFE, 0x00, 0x00});
  ASSERT_TRUE(flagsErr.ok());
  EXPECT_FALSE(std::get<Connack>(flags).sessionPresent);
}

TEST(PacketConnack, ShortFormsAndForeignPropertiesFail) {
  struct Case {
    Bytes body;
    std::string error;
  };
  // Error texts are compared exactly, with the property identifier in decimal: 0x23 appears as 35
  // and 0x7F as 127. One row puts an allowed property (0x24) before the foreign one, so the check
  // has to run for each property and not only for the first. In the last row the fourth length
  // byte still has its continuation bit set, which no variable byte integer may have.
  const Case cases[] = {
      {{0x00, 0x00}, "EOF"},  // an MQTT 3.1.1 CONNACK: no property length
      {{0x00}, "EOF"},
      {{}, "EOF"},
      {{0x00, 0x00, 0x03, 0x23, 0x00, 0x01}, "invalid Prop type 35 for packet 2"},
      {{0x00, 0x00, 0x02, 0x7F, 0x00}, "invalid Prop type 127 for packet 2"},
      {{0x00, 0x00, 0x05, 0x24, 0x01, 0x23, 0x00, 0x01}, "invalid Prop type 35 for packet 2"},
      {{0x00, 0x00, 0x03, 0x21, 0x00}, "EOF"},        // value runs past the properties
      {{0x00, 0x00, 0x04, 0x21, 0x00, 0x01}, "EOF"},  // property length past the body
      {{0x00, 0x00, 0x80, 0x80, 0x80, 0x80, 0x01}, "malformed variable byte integer"},
  };
  for (const Case& c : cases) {
    auto [packet, err] = decodePacket(0x20, c.body);
    EXPECT_EQ(err.text(), c.error) << testing::PrintToString(c.body);
  }
}

TEST(PacketDisconnect, EncodeAndDecode) {
  // The short cut for a normal disconnect spells out reason code 0 and an empty property block
  // although the protocol lets both be left out. The general encoder must produce the same four
  // bytes.
  EXPECT_EQ(encodeNormalDisconnect(), (Bytes{0xE0, 0x02, 0x00, 0x00}));
  EXPECT_EQ(encode(Disconnect{}), encodeNormalDisconnect());

  Disconnect withProps{0x8B, {}};
  withProps.properties.reasonString = "bye";
  withProps.properties.sessionExpiryInterval = 5;
  withProps.properties.serverReference = "b2";
  withProps.properties.user = {{"a", "b"}};

  struct Case {
    Bytes bytes;
    Disconnect want;
  };
  // A missing reason code reads as 0 and a missing property length as no properties, so the first
  // row equals a default Disconnect. The last row has no literal bytes; it checks a filled
  // property block by encoding and decoding it.
  const Case cases[] = {
      {{0xE0, 0x00}, Disconnect{}},
      {{0xE0, 0x01, 0x8B}, Disconnect{0x8B, {}}},
      {{0xE0, 0x02, 0x8E, 0x00}, Disconnect{0x8E, {}}},
      {encode(withProps), withProps},
  };
  for (const Case& c : cases) {
    auto [packet, err] = decodeWhole(c.bytes);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(std::get<Disconnect>(packet), c.want) << testing::PrintToString(c.bytes);
  }
}

TEST(PacketAck, ExactBytes) {
  struct Case {
    Bytes got;
    Bytes want;
  };
  // Remaining Length 0x08 in the expected bytes is two of identifier, one of reason, one of
  // property length and the four-byte property: 0x1F plus the three bytes of field("r").
  Ack withReason{PacketType::Pubrec, 0x0102, 0x10, {}};
  withReason.properties.reasonString = "r";
  constexpr std::uint16_t kId = 0x1234;
  // Lets the append functions, which write to the end of a caller's buffer, sit in the same table
  // as encode(), which returns a new one.
  auto appended = [](auto append, auto... args) {
    Bytes out;
    append(out, args...);
    return out;
  };
  // Each acknowledgement appears twice, once from its append function and once from encode(), so
  // the two ways cannot drift apart. PUBACK carries reason code and property length even when both
  // are 0 (Remaining Length 4), while the other three stop after the reason code (3). Identifier
  // 0x1234 has two different bytes, which exposes a swapped byte order.
  const Case cases[] = {
      {appended(appendPuback, kId), {0x40, 0x04, 0x12, 0x34, 0x00, 0x00}},
      {encode(Ack{PacketType::Puback, 0x1234, 0x00, {}}), {0x40, 0x04, 0x12, 0x34, 0x00, 0x00}},
      {appended(appendPubrec, kId), {0x50, 0x03, 0x12, 0x34, 0x00}},
      {encode(Ack{PacketType::Pubrec, 0x1234, 0x00, {}}), {0x50, 0x03, 0x12, 0x34, 0x00}},
      {appended(appendPubrel, kId, reason::kPacketIdentifierNotFound), {0x62, 0x03, 0x12, 0x34, 0x92}},
      {encode(Ack{PacketType::Pubrel, 0x1234, 0x92, {}}), {0x62, 0x03, 0x12, 0x34, 0x92}},
      {appended(appendPubcomp, kId), {0x70, 0x03, 0x12, 0x34, 0x00}},
      {encode(Ack{PacketType::Pubcomp, 0x1234, 0x00, {}}), {0x70, 0x03, 0x12, 0x34, 0x00}},
      {encode(withReason), Bytes{0x50, 0x08, 0x01, 0x02, 0x10, 0x04, 0x1F} + field("r")},
      {encode(Pingreq{}), {0xC0, 0x00}},
      {encode(Pingresp{}), {0xD0, 0x00}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(PacketAck, OptionalReasonCodeAndProperties) {
  struct Case {
    Bytes bytes;
    Ack want;
  };
  // Bodies grow row by row: identifier only, where the reason defaults to 0; with a reason code;
  // with an empty property block; and with bytes behind that block, which are skipped.
  const Case cases[] = {
      {{0x40, 0x02, 0x00, 0x07}, Ack{PacketType::Puback, 7, 0x00, {}}},
      {{0x50, 0x03, 0x00, 0x07, 0x10}, Ack{PacketType::Pubrec, 7, 0x10, {}}},
      {{0x62, 0x04, 0x00, 0x07, 0x92, 0x00}, Ack{PacketType::Pubrel, 7, 0x92, {}}},
      {{0x70, 0x06, 0x00, 0x07, 0x00, 0x00, 0xAA, 0xBB},
       Ack{PacketType::Pubcomp, 7, 0x00, {}}},  // extra bytes
  };
  for (const Case& c : cases) {
    auto [packet, err] = decodeWhole(c.bytes);
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(std::get<Ack>(packet), c.want);
  }
  // One byte is half a packet identifier, the one part of an acknowledgement that may not be
  // missing.
  EXPECT_EQ(decodePacket(0x40, Bytes{0x00}).second.text(), "EOF");
}

// --- Which property each packet type allows, checked through decodePacket. ---

// A minimal valid property of each known identifier (identifier included).
Bytes sampleProperty(std::uint8_t id) {
  // Identifiers are grouped by the shape of their value: one byte, two bytes, four bytes, variable
  // byte integer, string pair, and a single length-prefixed field. An identifier in the wrong
  // group would fail with a length error instead of the allowed or foreign result under test.
  switch (id) {
    case 0x01:
    case 0x17:
    case 0x19:
    case 0x24:
    case 0x25:
    case 0x28:
    case 0x29:
    case 0x2A:
      // Numeric samples use 1, since 0 is not a legal value for several of these properties.
      return {id, 0x01};
    case 0x13:
    case 0x21:
    case 0x22:
    case 0x23:
      return {id, 0x00, 0x01};
    case 0x02:
    case 0x11:
    case 0x18:
    case 0x27:
      return {id, 0x00, 0x00, 0x00, 0x01};
    case 0x0B:
      // 0x81 0x01 is 129, a value that needs two bytes, so the continuation bit is exercised as
      // well.
      return {id, 0x81, 0x01};
    case 0x26:
      return Bytes{id} + field("k") + field("v");
    default:  // text and binary, and two length bytes for the unknown identifiers
      return Bytes{id} + field("x");
  }
}

// Describes how to wrap one property block into a body that is otherwise valid for its packet, so
// that the property alone decides the outcome. The name selects the row's entries in kAllowed, and
// typeNumber is what the error text reports.
struct Layout {
  const char* name;
  std::uint8_t firstByte;
  std::uint8_t typeNumber;
  Bytes before, after;  // the body around the property block under test
};

// The ten bytes that open a CONNECT body: protocol name, version 5, the given flags and a keep
// alive of 0. The flags have to match what follows; 0x04 announces a will.
Bytes mqttHeader(std::uint8_t flags) { return field("MQTT") + Bytes{0x05, flags, 0x00, 0x00}; }

// CONNECT and will are one packet type with two property blocks, so both report type 1 and only
// the name tells them apart. The will row sets flag 0x04 and first supplies an empty CONNECT block
// and an empty client identifier to reach the second block. PUBLISH uses QoS 0, so no packet
// identifier follows the topic. PUBREL, SUBSCRIBE and UNSUBSCRIBE carry the flag bits 0010 that
// the protocol fixes for them.
const Layout kLayouts[] = {
    {"CONNECT", 0x10, 1, mqttHeader(0x00), field("")},
    {"will", 0x10, 1, mqttHeader(0x04) + Bytes{0x00} + field(""), field("t") + field("")},
    {"CONNACK", 0x20, 2, {0x00, 0x00}, {}},
    {"PUBLISH", 0x30, 3, field("t"), text("payload")},
    {"PUBACK", 0x40, 4, {0x00, 0x01, 0x00}, {}},
    {"PUBREC", 0x50, 5, {0x00, 0x01, 0x00}, {}},
    {"PUBREL", 0x62, 6, {0x00, 0x01, 0x00}, {}},
    {"PUBCOMP", 0x70, 7, {0x00, 0x01, 0x00}, {}},
    {"SUBSCRIBE", 0x82, 8, {0x00, 0x01}, field("t") + Bytes{0x00}},
    {"SUBACK", 0x90, 9, {0x00, 0x01}, {0x00}},
    {"UNSUBSCRIBE", 0xA2, 10, {0x00, 0x01}, field("t")},
    {"UNSUBACK", 0xB0, 11, {0x00, 0x01}, {0x00}},
    {"DISCONNECT", 0xE0, 14, {0x00}, {}},
    {"AUTH", 0xF0, 15, {0x00}, {}},
};

// The allowed pairs, as MQTT 5 lists them.
const std::set<std::pair<std::string, int>> kAllowed = [] {
  // Filled by a lambda that runs once, so the finished set can be const. The names are stored as
  // std::string because comparing char pointers would compare addresses, not text.
  std::set<std::pair<std::string, int>> s;
  auto allow = [&](int id, std::initializer_list<const char*> names) {
    for (const char* n : names) s.insert({n, id});
  };
  const std::initializer_list<const char*> message = {"PUBLISH", "will"};
  for (int id : {0x01, 0x02, 0x03, 0x08, 0x09}) allow(id, message);
  allow(0x0B, {"PUBLISH", "SUBSCRIBE"});
  allow(0x11, {"CONNECT", "CONNACK", "DISCONNECT"});
  allow(0x12, {"CONNACK"});
  allow(0x13, {"CONNACK"});
  allow(0x15, {"CONNECT", "CONNACK", "AUTH"});
  allow(0x16, {"CONNECT", "CONNACK", "AUTH"});
  allow(0x17, {"CONNECT"});
  allow(0x18, {"will"});
  allow(0x19, {"CONNECT"});
  allow(0x1A, {"CONNACK"});
  allow(0x1C, {"CONNACK", "DISCONNECT"});
  allow(0x1F,
        {"CONNACK", "PUBACK", "PUBREC", "PUBREL", "PUBCOMP", "SUBACK", "UNSUBACK", "DISCONNECT", "AUTH"});
  allow(0x21, {"CONNECT", "CONNACK"});
  allow(0x22, {"CONNECT", "CONNACK"});
  allow(0x23, {"PUBLISH"});
  for (int id : {0x24, 0x25, 0x28, 0x29, 0x2A}) allow(id, {"CONNACK"});
  // User Property is the one identifier that every row of kLayouts allows, so a new layout has to
  // be named here too.
  allow(0x26, {"CONNECT", "will", "CONNACK", "PUBLISH", "PUBACK", "PUBREC", "PUBREL", "PUBCOMP", "SUBSCRIBE",
               "SUBACK", "UNSUBSCRIBE", "UNSUBACK", "DISCONNECT", "AUTH"});
  allow(0x27, {"CONNECT", "CONNACK"});
  return s;
}();

TEST(PacketProperties, AllowedPerPacketType) {
  for (const Layout& layout : kLayouts) {
    // Every identifier up to past the last known one, and a few far beyond.
    std::vector<int> ids;
    // Runs through the gaps between known identifiers as well, such as 0x04 to 0x07, which must be
    // refused for every packet.
    for (int id = 0x00; id <= 0x2C; ++id) ids.push_back(id);
    // 0x80 and 0xFF show that the identifier is expected to be read as one plain byte: taken as a
    // variable byte integer, 0x80 0x00 would come out as 0 and the error would name another
    // number.
    for (int id : {0x7F, 0x80, 0xFF}) ids.push_back(id);
    for (int id : ids) {
      const Bytes prop = sampleProperty(static_cast<std::uint8_t>(id));
      // The longest sample has seven bytes, so a single byte is enough for the property length.
      const Bytes body = layout.before + Bytes{static_cast<std::uint8_t>(prop.size())} + prop + layout.after;
      auto [packet, err] = decodePacket(layout.firstByte, body);
      // Checks both directions: a listed pair must decode, and any pair not listed must fail with
      // exactly this error, so an allowance that is too wide shows up just like one that is too
      // narrow.
      if (kAllowed.count({layout.name, id})) {
        EXPECT_TRUE(err.ok()) << layout.name << " property " << id << ": " << err.text();
      } else {
        EXPECT_EQ(err.text(), "invalid Prop type " + std::to_string(id) + " for packet " +
                                  std::to_string(layout.typeNumber))
            << layout.name;
      }
    }
  }
}

TEST(PacketProperties, RepeatsAndPublishSpecifics) {
  // QoS 3 is left to the client; two Subscription Identifiers, a Topic Alias, a repeated Message Expiry.
  const Bytes props = Bytes{0x0B, 0x01, 0x0B, 0xFF, 0x7F, 0x23, 0x00, 0x02} + Bytes{0x02, 0, 0, 0, 1} +
                      Bytes{0x02, 0, 0, 0, 9};
  const Bytes body =
      field("a/b") + Bytes{0x00, 0x05, static_cast<std::uint8_t>(props.size())} + props + text("hi");
  // 0x3F is type 3 with DUP, both QoS bits and retain set. The decoder passes QoS 3 on without an
  // error.
  auto [packet, err] = decodePacket(0x3F, body);
  ASSERT_TRUE(err.ok()) << err.text();
  Publish want{true, 3, true, "a/b", 5, {}, text("hi")};
  // 0xFF 0x7F is 127 + 127 * 128 = 16383, the largest two-byte value. Repeated Subscription
  // Identifiers gather in a list in wire order.
  want.properties.subscriptionIdentifiers = {1, 16383};
  want.properties.topicAlias = 2;
  // A single-valued property that comes twice is no error here; the later value, 9, replaces the
  // earlier 1.
  want.properties.messageExpiry = 9;
  EXPECT_EQ(std::get<Publish>(packet), want);

  // QoS 0: no packet identifier on the wire.
  auto [qos0, err0] = decodePacket(0x30, field("t") + Bytes{0x00, 0x00, 0x07});
  ASSERT_TRUE(err0.ok());
  // After the topic, the first 0x00 is the property length and 0x00 0x07 is payload. A decoder
  // that looked for an identifier at QoS 0 would swallow the first two bytes and take 7 as the
  // property length.
  EXPECT_EQ(std::get<Publish>(qos0), (Publish{false, 0, false, "t", 0, {}, Bytes{0x00, 0x07}}));
}

// What a broker can repeat without limit is kept as its wire bytes: a CONNACK of a million empty
// User Properties costs four bytes for each, and every list reads back in order.
TEST(PacketProperties, RepeatedOnesAreKeptAsTheirWireBytes) {
  constexpr std::size_t kCount = 1'000'000;
  Bytes props;
  // One empty User Property takes five bytes: the identifier and two zero length prefixes.
  for (std::size_t i = 0; i < kCount; ++i) props.insert(props.end(), {0x26, 0x00, 0x00, 0x00, 0x00});
  Bytes length;
  // Encodes the length as a variable byte integer, seven bits at a time, lowest first. The
  // 5,000,000 bytes here give 0xC0 0x96 0xB1 0x02. The length.empty() test makes the loop run once
  // for 0, which still needs one byte.
  for (std::size_t n = props.size(); n != 0 || length.empty(); n >>= 7)
    length.push_back(static_cast<std::uint8_t>((n & 0x7F) | (n >> 7 ? 0x80 : 0)));
  auto [connack, err] = decodePacket(0x20, Bytes{0x00, 0x00} + length + props);
  ASSERT_TRUE(err.ok()) << err.text();
  const auto& user = std::get<Connack>(connack).properties.user;
  // The stored form leaves out the identifier byte, as it is the same for every entry, which
  // brings five bytes down to four.
  EXPECT_EQ(user.wireSize(), 4 * kCount);
  EXPECT_EQ(user.size(), kCount);
  EXPECT_EQ(*user.begin(), (mqtt::UserProperty{"", ""}));

  // Lists interleaved with single properties, in a PUBLISH.
  const Bytes mixed = Bytes{0x26, 0x00, 0x01, 'a',  0x00, 0x01, '1',  0x0B, 0x81, 0x01, 0x02, 0x00,
                            0x00, 0x00, 0x05, 0x26, 0x00, 0x00, 0x00, 0x02, 'b',  '2',  0x0B, 0x07};
  // The 24 mixed bytes hold, in order, user a=1, Subscription Identifier 129 (0x81 0x01), expiry
  // 5, a user entry with an empty key and value b2, and Subscription Identifier 7. Entries of one
  // list are not adjacent, so each list has to collect its own across the others.
  auto [publish, perr] =
      decodePacket(0x30, field("t") + Bytes{static_cast<std::uint8_t>(mixed.size())} + mixed + text("x"));
  ASSERT_TRUE(perr.ok()) << perr.text();
  const Properties& p = std::get<Publish>(publish).properties;
  // The lists decode their entries while being iterated, so copying them into vectors checks that
  // reading back finds every entry boundary.
  EXPECT_EQ(std::vector<mqtt::UserProperty>(p.user.begin(), p.user.end()),
            (std::vector<mqtt::UserProperty>{{"a", "1"}, {"", "b2"}}));
  EXPECT_EQ(std::vector<std::uint32_t>(p.subscriptionIdentifiers.begin(), p.subscriptionIdentifiers.end()),
            (std::vector<std::uint32_t>{129, 7}));
  EXPECT_EQ(p.messageExpiry, 5u);

  // Built by hand, a list cuts what its wire form cannot say.
  mqtt::UserProperties built{{std::string(70000, 'k'), "v"}};
  // The length prefix has two bytes, so the 70000-byte key is cut to 65535 before it is stored.
  EXPECT_EQ((*built.begin()).key.size(), 65535u);
  mqtt::SubscriptionIdentifiers ids{0, 300, 0xFFFFFFFF};
  // 268435455 is 2^28 - 1, the most that four groups of seven bits can hold; the larger input is
  // lowered to it. 300 passes unchanged.
  EXPECT_EQ(std::vector<std::uint32_t>(ids.begin(), ids.end()),
            (std::vector<std::uint32_t>{0, 300, 268435455}));
}

TEST(PacketDecode, TruncationAtEveryByteIsEof) {
  Connect connect = exampleConnect();
  // The will and the properties add optional parts, so that the cuts below also fall inside nested
  // blocks and their length fields.
  connect.will = Will{{}, "w/t", text("gone"), 1, true};
  connect.will->properties.willDelayInterval = 3;
  connect.properties.receiveMaximum = 4;
  Connack connack{true, 0, {}};
  connack.properties.assignedClientIdentifier = "abc";
  connack.properties.user = {{"k", "v"}};
  Publish publish{false, 1, false, "a/b", 9, {}, {}};  // empty payload: every shorter body is cut
  publish.properties.correlationData = Bytes{1, 2, 3};
  for (const Packet& p : {Packet(connect), Packet(connack), Packet(publish)}) {
    const Bytes bytes = encode(p);
    auto [header, herr] = decodeFixedHeader(bytes);
    ASSERT_TRUE(header.has_value());
    const auto body = std::span(bytes).subspan(header->headerLength);
    // The complete body has to decode first; otherwise an EOF for the shorter ones would prove
    // nothing.
    ASSERT_TRUE(decodePacket(header->firstByte, body).second.ok());
    // Starts with the empty body and stops one byte short of the full one, so every proper prefix
    // is tried, including those ending exactly between two fields.
    for (std::size_t n = 0; n < body.size(); ++n) {
      EXPECT_EQ(decodePacket(header->firstByte, body.first(n)).second.text(), "EOF")
          << "type " << static_cast<int>(packetType(p)) << " cut at " << n;
    }
  }
}

TEST(PacketDecode, LeftoverBytesAreIgnored) {
  // The first three bytes form a complete CONNACK and the two 0xEE lie behind its empty property
  // block. In a PUBLISH such bytes would be payload, so this rule does not extend to it.
  auto [connack, err] = decodePacket(0x20, Bytes{0x01, 0x00, 0x00, 0xEE, 0xEE});
  ASSERT_TRUE(err.ok());
  EXPECT_EQ(std::get<Connack>(connack), (Connack{true, 0, {}}));
  auto [ping, pingErr] = decodePacket(0xD0, Bytes{0x01});
  ASSERT_TRUE(pingErr.ok());
  EXPECT_TRUE(std::holds_alternative<Pingresp>(ping));
  auto [disc, discErr] = decodePacket(0xE0, Bytes{0x00, 0x00, 0x01});
  ASSERT_TRUE(discErr.ok());
  EXPECT_EQ(std::get<Disconnect>(disc), Disconnect{});
  // Type 0 is refused because of the first byte, before the body matters.
  EXPECT_EQ(decodePacket(0x00, Bytes{}).second.text(), "unknown packet type 0 requested");
}

TEST(PacketFixedHeader, NeedsMoreAndErrors) {
  struct Case {
    Bytes bytes;
    bool complete;
    std::uint32_t remaining;
    std::size_t headerLength;
    std::string error;
  };
  // Three outcomes are told apart: incomplete (no header, no error), complete, and failed (no
  // header, an error text). A caller waits for more bytes only in the first. Bytes behind the
  // length, such as the 0xAA, are not counted in headerLength. Four length bytes with a
  // continuation bit on the last fail at once, without waiting for a fifth. Type 0 fails on the
  // first byte alone, and 0x0F is also type 0, since the low four bits are flags.
  const Case cases[] = {
      {{}, false, 0, 0, ""},
      {{0x30}, false, 0, 0, ""},
      {{0x30, 0x80}, false, 0, 0, ""},
      {{0x30, 0xFF, 0xFF, 0xFF}, false, 0, 0, ""},
      {{0xD0, 0x00}, true, 0, 2, ""},
      {{0x30, 0x7F, 0xAA}, true, 127, 2, ""},
      {{0x30, 0x80, 0x01}, true, 128, 3, ""},
      {{0x30, 0x80, 0x80, 0x80, 0x01}, true, 1u << 21, 5, ""},
      {{0x30, 0xFF, 0xFF, 0xFF, 0x7F}, true, 268435455, 5, ""},
      {{0x30, 0xFF, 0xFF, 0xFF, 0x80}, false, 0, 0, "malformed remaining length"},
      {{0x30, 0x80, 0x80, 0x80, 0x80, 0x01}, false, 0, 0, "malformed remaining length"},
      {{0x00}, false, 0, 0, "unknown packet type 0 requested"},
      {{0x0F, 0x00}, false, 0, 0, "unknown packet type 0 requested"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    auto [header, err] = decodeFixedHeader(c.bytes);
    EXPECT_EQ(err.text(), c.error);
    // Fatal on purpose: the fields below may be compared only if the header is present exactly
    // when the case says so.
    ASSERT_EQ(header.has_value(), c.complete);
    if (header) {
      EXPECT_EQ(header->remainingLength, c.remaining);
      EXPECT_EQ(header->headerLength, c.headerLength);
      EXPECT_EQ(header->firstByte, c.bytes[0]);
    }
  }
}

// One packet of every type, with fields and properties set.
std::vector<Packet> everyType() {
  // The round trip and the reader tests share this list, so a new packet type or field added here
  // is covered by all of them.
  Connect connect = exampleConnect();
  connect.properties.sessionExpiryInterval = 30;
  connect.properties.user = {{"a", "b"}};
  connect.will = Will{{}, "last/will", Bytes{0, 1, 2}, 2, true};
  connect.will->properties.payloadFormat = 1;
  connect.will->properties.contentType = "text/plain";
  Connack connack{true, 0x80, {}};
  connack.properties.reasonString = "no";
  connack.properties.maximumPacketSize = 1000;
  // 300 bytes of payload push the Remaining Length past 127, so streams built from this list
  // contain two-byte lengths too.
  Publish publish{true, 2, true, "t/1", 77, {}, Bytes(300, 0xAB)};
  // 5 takes one byte on the wire and 268435455 takes four, the shortest and the longest form.
  publish.properties.subscriptionIdentifiers = {5, 268435455};
  publish.properties.responseTopic = "r";
  Ack puback{PacketType::Puback, 1, 0x10, {}};
  puback.properties.reasonString = "ok";
  Subscribe subscribe{9, {}, {{"a/#", 0x01}, {"b/+", 0x2E}}};
  subscribe.properties.subscriptionIdentifiers = {42};
  SubAck suback{PacketType::Suback, 9, {}, {0x00, 0x80}};
  SubAck unsuback{PacketType::Unsuback, 10, {}, {0x11}};
  unsuback.properties.user = {{"x", ""}};
  Unsubscribe unsubscribe{10, {}, {"a/#", ""}};
  Disconnect disconnect{0x8B, {}};
  disconnect.properties.reasonString = "shutting down";
  Auth auth{0x18, {}};
  auth.properties.authenticationMethod = "m";
  auth.properties.authenticationData = Bytes{9};
  // Filled packets stand next to nearly empty ones, because the encoder may leave out trailing
  // parts that are empty and the decoder has to restore them as defaults.
  return {connect,
          Connect{},
          connack,
          publish,
          Publish{false, 0, false, "", 0, {}, {}},
          puback,
          Ack{PacketType::Pubrec, 2, 0, {}},
          Ack{PacketType::Pubrel, 3, 0x92, {}},
          Ack{PacketType::Pubcomp, 4, 0, {}},
          subscribe,
          suback,
          unsubscribe,
          unsuback,
          Pingreq{},
          Pingresp{},
          disconnect,
          auth,
          Auth{}};
}

TEST(PacketRoundTrip, EveryType) {
  for (const Packet& p : everyType()) {
    // Shows only that encode and decode agree with each other; a mistake made the same way on both
    // sides would pass, which is why other tests compare literal bytes.
    auto [back, err] = decodeWhole(encode(p));
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(back, p) << "type " << static_cast<int>(packetType(p));
  }
}

TEST(PacketReaderTest, OneByteAtATime) {
  const std::vector<Packet> packets = everyType();
  Bytes stream;
  for (const Packet& p : packets) stream = stream + encode(p);
  PacketReader reader;
  std::vector<Packet> got;
  for (std::uint8_t b : stream) {
    reader.feed(std::span(&b, 1));
    // next() returns at most one packet per call, so it is called until it returns neither a
    // packet nor an error, which means that more bytes are needed.
    for (;;) {
      auto [packet, err] = reader.next();
      ASSERT_TRUE(err.ok()) << err.text();
      if (!packet) break;
      got.push_back(std::move(*packet));
    }
  }
  // Comparing the whole vectors also catches lost, doubled or reordered packets.
  EXPECT_EQ(got, packets);
  EXPECT_EQ(reader.buffered(), 0u);
}

TEST(PacketReaderTest, StaysFailedAfterAnError) {
  PacketReader reader;
  // A good PINGRESP, then a CONNACK whose two-byte body lacks the property length, then another
  // good PINGRESP. The first must still come out, and the last must never be reached.
  const Bytes bad = Bytes{0xD0, 0x00} + Bytes{0x20, 0x02, 0x00, 0x00} + Bytes{0xD0, 0x00};
  reader.feed(bad);
  auto [first, firstErr] = reader.next();
  ASSERT_TRUE(first.has_value());
  // Asks twice, to show that the error is remembered and not consumed by the first call that
  // reports it.
  for (int i = 0; i < 2; ++i) {
    auto [packet, err] = reader.next();
    EXPECT_FALSE(packet.has_value());
    EXPECT_EQ(err.text(), "EOF");
  }
  // New valid bytes do not revive a failed reader either; clear(), tested below, does.
  reader.feed(Bytes{0xD0, 0x00});
  EXPECT_EQ(reader.next().second.text(), "EOF");

  PacketReader typeZero;
  typeZero.feed(Bytes{0x00});
  EXPECT_EQ(typeZero.next().second.text(), "unknown packet type 0 requested");
}

// A reconnection hands the lost connection's reader to the next one: clear() must forget every
// byte and a failure, keep an ordinary buffer, and give back one that a large packet grew.
TEST(PacketReaderTest, ClearStartsOverKeepingOnlyAnOrdinaryBuffer) {
  // The largest allocation that clear() and the next read's space() make together.
  auto allocatedByClear = [](PacketReader& r) {
    // Resets the maximum before tracking starts, so the result belongs to this one clear() and
    // space() pair.
    gLargest = 0;
    gTrackLargest = true;
    r.clear();
    (void)r.space();
    gTrackLargest = false;
    return gLargest.load();
  };
  PacketReader reader;
  (void)reader.space();                  // an ordinary buffer, as a connection's first read makes
  reader.feed(Bytes{0x20, 0x03, 0x00});  // part of a CONNACK
  // Zero means that the buffer from the first space() was kept and used again.
  EXPECT_EQ(allocatedByClear(reader), 0u);
  EXPECT_EQ(reader.buffered(), 0u);
  // If clear() had left the three bytes in place, the next bytes fed would be read as the rest of
  // that CONNACK.
  auto [none, noneErr] = reader.next();
  EXPECT_FALSE(none.has_value());
  EXPECT_TRUE(noneErr.ok()) << noneErr.text();

  // A first byte of type 0 puts the reader into its failed state, which the next clear() has to
  // lift; the PINGRESP below decodes only if it did.
  reader.feed(Bytes{0x00});
  EXPECT_FALSE(reader.next().second.ok());
  EXPECT_EQ(allocatedByClear(reader), 0u);
  reader.feed(Bytes{0xD0, 0x00});
  auto [packet, err] = reader.next();
  EXPECT_TRUE(err.ok()) << err.text();
  ASSERT_TRUE(packet.has_value());
  EXPECT_TRUE(std::holds_alternative<Pingresp>(*packet));

  // 0x80 0x80 0x10 announces 16 * 16384 = 262144 bytes. The bytes that follow outgrow the ordinary
  // buffer and stay in the reader as an unfinished packet.
  reader.feed(Bytes{0x30, 0x80, 0x80, 0x10} +
              Bytes(3 * limits::kReadSize, 0));            // a large PUBLISH, unfinished
  EXPECT_EQ(allocatedByClear(reader), limits::kReadSize);  // a fresh ordinary buffer
  EXPECT_EQ(reader.buffered(), 0u);
}

TEST(PacketReaderTest, AnnouncedLengthDoesNotReserveMemory) {
  PacketReader reader;
  gLargest = 0;
  gTrackLargest = true;
  // Only the five header bytes arrive, so a reader that trusted the announced 268435455 would show
  // a huge allocation here or in the calls that follow.
  reader.feed(Bytes{0x30, 0xFF, 0xFF, 0xFF, 0x7F});  // 256 MB announced
  auto [packet, err] = reader.next();
  reader.feed(Bytes{0x00, 0x01, 't'});
  auto [packet2, err2] = reader.next();
  // Tracking ends before the first EXPECT, so that allocations by the test framework cannot enter
  // the maximum.
  gTrackLargest = false;
  EXPECT_FALSE(packet.has_value());
  EXPECT_TRUE(err.ok());
  EXPECT_FALSE(packet2.has_value());
  EXPECT_TRUE(err2.ok());
  // The five header bytes plus the three body bytes: everything fed is still held, as nothing
  // could be consumed.
  EXPECT_EQ(reader.buffered(), 8u);
  EXPECT_LT(gLargest.load(), 4096u);
}

TEST(PacketReaderTest, LongStreamInOddChunks) {
  // Chunks of 7 bytes split every packet somewhere: after each drain the reader holds only the
  // unfinished packet.
  const Bytes one = encode(Publish{false, 1, false, "t", 1, {}, Bytes(100, 1)});
  Bytes stream;
  for (int i = 0; i < 2000; ++i) stream = stream + one;
  PacketReader reader;
  std::size_t count = 0;
  for (std::size_t at = 0; at < stream.size(); at += 7) {
    // The 216000 bytes are not a multiple of 7, so the last chunk is a single byte; without the
    // min, subspan() would reach past the end of the stream.
    reader.feed(std::span(stream).subspan(at, std::min<std::size_t>(7, stream.size() - at)));
    for (;;) {
      auto [packet, err] = reader.next();
      ASSERT_TRUE(err.ok()) << err.text();
      if (!packet) break;
      ASSERT_EQ(std::get<Publish>(*packet).payload.size(), 100u);
      ++count;
    }
    // Holding one.size() bytes or more would mean that a complete packet was left behind or that
    // consumed bytes were still counted.
    ASSERT_LT(reader.buffered(), one.size());
  }
  EXPECT_EQ(count, 2000u);
  EXPECT_EQ(reader.buffered(), 0u);
}

// Reads straight into the reader's buffer, in chunks of every size from one byte to more than a
// packet, split anywhere and taken both ways (in place and decoded): every packet comes out whole
// and equal, whatever the buffer had to drop, move or grow in between.
TEST(PacketReaderTest, ReadsIntoItsOwnBufferInAnyChunks) {
  std::vector<Packet> packets = everyType();
  // Payloads from empty to larger than most chunks below, so a packet may lie within one read or
  // spread over many.
  for (std::size_t size : {std::size_t{0}, std::size_t{16}, std::size_t{300}, std::size_t{70000}}) {
    packets.push_back(Publish{false, 1, false, "lab/t", 7, {}, Bytes(size, 0x5A)});
  }
  Bytes stream;
  for (int round = 0; round < 3; ++round) {
    for (const Packet& p : packets) stream = stream + encode(p);
  }
  for (std::size_t chunk :
       {std::size_t{1}, std::size_t{5}, std::size_t{64}, std::size_t{4099}, std::size_t{70001}}) {
    SCOPED_TRACE(chunk);
    PacketReader reader;
    std::size_t at = 0, taken = 0;
    while (taken < 3 * packets.size()) {
      // Asks for a small minimum that varies with the chunk, for example 2 bytes for chunk 1 and 6
      // for chunk 5. The span is fetched anew for each read, because the buffer may move or grow
      // between reads.
      const std::span<std::uint8_t> room = reader.space(1 + chunk % 7);
      ASSERT_GE(room.size(), 1 + chunk % 7);
      // Limited by the chunk size, the room offered and what is left of the stream; the room may
      // be larger than the chunk, so commit() has to be told how much was really written.
      const std::size_t n = std::min({chunk, room.size(), stream.size() - at});
      std::memcpy(room.data(), stream.data() + at, n);
      reader.commit(n);
      at += n;
      for (;;) {
        // The stream repeats the list three times, so the count of packets taken gives the
        // expected one by its remainder.
        const Packet& want = packets[taken % packets.size()];
        PublishView view;
        base::Error err;
        // Even positions try the in-place way first and fall through to next() when it declines.
        // The list has an even number of packets, so a packet goes the same way in each round:
        // payloads of 0 and 300 bytes are taken in place, those of 16 and 70000 decoded.
        if (taken % 2 == 0 && reader.nextPublish(view, err)) {
          ASSERT_TRUE(err.ok()) << err.text();
          const Publish& p = std::get<Publish>(want);
          // The view is compared before the reader is used again, as it refers to bytes in the
          // reader's buffer.
          EXPECT_EQ(view.topic, p.topic);
          EXPECT_EQ(view.packetId, p.packetId);
          EXPECT_EQ(Bytes(view.payload.begin(), view.payload.end()), p.payload);
          ++taken;
          continue;
        }
        auto [packet, nextErr] = reader.next();
        ASSERT_TRUE(nextErr.ok()) << nextErr.text();
        if (!packet) break;
        EXPECT_EQ(*packet, want) << "packet " << taken;
        ++taken;
      }
      // Ends the loop once all bytes are in; if a packet had been lost, the outer condition alone
      // would keep it spinning with empty reads.
      if (at == stream.size()) break;
    }
    EXPECT_EQ(taken, 3 * packets.size());
    EXPECT_EQ(reader.buffered(), 0u);
  }
}

// A PUBLISH taken in place reads the same fields and fails with the same error as the decoded
// one, allocates nothing, and leaves every other packet, and a PUBLISH not yet whole, to next().
TEST(PacketReaderTest, PublishInPlaceMatchesTheDecodedPacket) {
  // The length is a single byte, so a body must stay below 128 bytes.
  auto frame = [](std::uint8_t first, const Bytes& body) {
    return Bytes{first, static_cast<std::uint8_t>(body.size())} + body;
  };
  const Bytes alias3 = Bytes{0x23, 0x00, 0x03};
  const Bytes user = Bytes{0x26} + field("k") + field("v");
  const Bytes contentType = Bytes{0x03} + field("text/plain");
  struct Case {
    const char* name;
    Bytes packet;
    const char* error;  // "" when it decodes
  };
  // The first byte carries the flags: 0x32 is QoS 1, 0x36 is QoS 3, and 0x3D is DUP, QoS 2 and
  // retain together. The failing rows break the body at successive points: topic, identifier,
  // property length, then the properties themselves.
  const Case cases[] = {
      {"QoS 0", frame(0x30, field("t") + Bytes{0x00} + text("x")), ""},
      {"QoS 1 with properties",
       frame(0x32, field("lab/t") +
                       Bytes{0x00, 0x2A,
                             static_cast<std::uint8_t>(alias3.size() + user.size() + contentType.size())} +
                       alias3 + user + contentType + Bytes(16, 0x5A)),
       ""},
      {"QoS 2, DUP, retain, alias alone, no payload",
       frame(0x3D, field("") + Bytes{0x00, 0x07, 0x03} + alias3), ""},
      {"QoS 3", frame(0x36, field("t") + Bytes{0x00, 0x01, 0x00}), ""},
      {"topic past the body", frame(0x30, Bytes{0x00, 0x05, 't'}), "EOF"},
      {"no packet identifier", frame(0x32, field("t")), "EOF"},
      {"no property length", frame(0x30, field("t")), "EOF"},
      {"property not allowed", frame(0x30, field("t") + Bytes{0x03, 0x21, 0x00, 0x01}),
       "invalid Prop type 33 for packet 3"},
      {"unknown property", frame(0x30, field("t") + Bytes{0x01, 0x7F}), "invalid Prop type 127 for packet 3"},
      {"property cut short", frame(0x30, field("t") + Bytes{0x02, 0x23, 0x00}), "EOF"},
      {"property length past the body", frame(0x30, field("t") + Bytes{0x09, 0x23, 0x00, 0x01}), "EOF"},
      {"property length malformed", frame(0x30, field("t") + Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "malformed variable byte integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Two readers get the same bytes, one for each way, so that neither call can affect what the
    // other sees.
    PacketReader decoded, inPlace;
    decoded.feed(c.packet);
    inPlace.feed(c.packet);
    auto [packet, decodeErr] = decoded.next();
    PublishView view;
    base::Error err;
    const std::size_t allocationsBefore = gAllocations;
    // True means that a whole PUBLISH was at the front and has been dealt with, even if it turned
    // out malformed; the caller has to look at err before using the view.
    ASSERT_TRUE(inPlace.nextPublish(view, err));
    // Taken right after the call, before any assertion can add allocations of its own.
    const std::size_t allocations = gAllocations - allocationsBefore;
    EXPECT_EQ(err.text(), c.error);
    EXPECT_EQ(decodeErr.text(), c.error);
    if (*c.error != 0) {
      EXPECT_EQ(inPlace.next().second.text(), c.error);  // the reader stays failed
      continue;
    }
    EXPECT_EQ(allocations, 0u);  // only an error's text is allocated
    ASSERT_TRUE(packet.has_value());
    const Publish& p = std::get<Publish>(*packet);
    EXPECT_EQ(view.dup, p.dup);
    EXPECT_EQ(view.qos, p.qos);
    EXPECT_EQ(view.retain, p.retain);
    EXPECT_EQ(view.topic, p.topic);
    EXPECT_EQ(view.packetId, p.packetId);
    EXPECT_EQ(view.topicAlias, p.properties.topicAlias);
    EXPECT_EQ(Bytes(view.payload.begin(), view.payload.end()), p.payload);
    EXPECT_EQ(inPlace.buffered(), 0u);
  }

  PacketReader reader;
  const Bytes publish = frame(0x32, field("t") + Bytes{0x00, 0x01, 0x00});
  // The last byte of the PUBLISH, its property length, is held back, so the reader has one whole
  // packet of another type followed by an incomplete PUBLISH.
  reader.feed(Bytes{0xD0, 0x00} + Bytes(publish.begin(), publish.end() - 1));
  PublishView view;
  base::Error err;
  // False must leave the packet untouched and the reader usable, since next() is then expected to
  // return that same PINGRESP.
  EXPECT_FALSE(reader.nextPublish(view, err));  // a PINGRESP first: next()'s
  auto [pingresp, pingErr] = reader.next();
  ASSERT_TRUE(pingresp.has_value());
  EXPECT_TRUE(std::holds_alternative<Pingresp>(*pingresp));
  EXPECT_FALSE(reader.nextPublish(view, err));  // one byte short
  reader.feed(Bytes{publish.back()});
  ASSERT_TRUE(reader.nextPublish(view, err));
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(view.packetId, 1);
  EXPECT_EQ(reader.buffered(), 0u);
}

// The one-pass run of PUBLISH packets that need at most a PUBACK: it takes exactly the QoS 0 and 1
// packets of the short form (an identifier other than 0, no properties, a one-byte Remaining
// Length), answers each QoS 1 one as appendPuback() does, keeps to its bound, allocates nothing
// while `out` has room, and leaves everything else, a packet not yet whole among them, to
// nextPublish() and next(), which then read it as they would have.
TEST(PacketReaderTest, AcknowledgedRunTakesOnlyWhatNeedsAPubackAtMost) {
  auto frame = [](std::uint8_t first, const Bytes& body) {
    return Bytes{first, static_cast<std::uint8_t>(body.size())} + body;
  };
  struct Item {
    const char* name;
    Bytes packet;
    bool inRun;            // taken by the run
    std::uint16_t puback;  // its PUBACK's identifier, 0 for none
  };
  // Packets for the run alternate with ones it must refuse, so it has to stop at each of those and
  // resume behind it. The two-byte length comes from a 206-byte body: three of topic, two of
  // identifier, one of property length and 200 of payload.
  const Item items[] = {
      {"QoS 1", frame(0x32, field("lab/t") + Bytes{0x01, 0x02, 0x00} + Bytes(16, 0x5A)), true, 0x0102},
      {"QoS 0", frame(0x30, field("lab/t") + Bytes{0x00} + text("x")), true, 0},
      {"QoS 1, DUP and retain, empty topic and payload", frame(0x3B, field("") + Bytes{0xFF, 0xFE, 0x00}),
       true, 0xFFFE},
      {"QoS 0, DUP", frame(0x38, field("t") + Bytes{0x00}), true, 0},
      {"QoS 1, identifier 0", frame(0x32, field("t") + Bytes{0x00, 0x00, 0x00}), false, 0},
      {"QoS 1 after it", frame(0x32, field("t") + Bytes{0x00, 0x07, 0x00}), true, 7},
      {"QoS 2", frame(0x34, field("t") + Bytes{0x00, 0x08, 0x00}), false, 0},
      {"QoS 1 with a property", frame(0x32, field("t") + Bytes{0x00, 0x09, 0x03, 0x23, 0x00, 0x01}), false,
       0},
      {"QoS 1, two-byte Remaining Length", encode(Publish{false, 1, false, "t", 10, {}, Bytes(200, 1)}),
       false, 0},
      {"PINGRESP", Bytes{0xD0, 0x00}, false, 0},
      {"QoS 1 last", frame(0x32, field("t") + Bytes{0x00, 0x0B, 0x00}), true, 11},
      {"QoS 3", frame(0x36, field("t") + Bytes{0x00, 0x01, 0x00}), false, 0},
  };
  Bytes stream;
  for (const Item& item : items) stream = stream + item.packet;

  // Single bytes stop the reader at every possible point, six split packets at changing offsets,
  // and the whole stream at once permits the longest runs.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{6}, stream.size()}) {
    SCOPED_TRACE(chunk);
    PacketReader reader;
    Bytes acks, wantAcks;
    // Four items need a PUBACK of six bytes each, 24 in all, so 64 is enough and any allocation
    // counted below is made by the reader.
    acks.reserve(64);
    std::size_t next = 0;  // the index of the item to be taken next
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
      reader.feed(std::span(stream).subspan(at, std::min(chunk, stream.size() - at)));
      for (;;) {
        const std::size_t allocationsBefore = gAllocations;
        const std::size_t taken = reader.takeAcknowledgedPublishes(acks, 100);
        EXPECT_EQ(gAllocations - allocationsBefore, 0u);
        // The run reports only how many packets it took, so they are matched with the items in
        // order, and the expected PUBACK bytes are built from those.
        for (std::size_t i = 0; i < taken; ++i, ++next) {
          ASSERT_LT(next, std::size(items));
          EXPECT_TRUE(items[next].inRun) << items[next].name;
          if (items[next].puback != 0) appendPuback(wantAcks, items[next].puback);
        }
        // Calls the run again until it takes nothing. Whatever the other two calls then return was
        // refused by it, which is what the inRun checks below rely on.
        if (taken > 0) continue;
        // Also keeps items[next] within the array in the checks further down.
        if (next == std::size(items)) break;
        PublishView view;
        base::Error err;
        if (reader.nextPublish(view, err)) {
          EXPECT_FALSE(items[next].inRun) << items[next].name;
          EXPECT_TRUE(err.ok()) << err.text();
          ++next;
          continue;
        }
        auto [packet, err2] = reader.next();
        ASSERT_TRUE(err2.ok()) << err2.text();
        if (!packet) break;  // not yet whole
        EXPECT_FALSE(items[next].inRun) << items[next].name;
        ++next;
      }
    }
    EXPECT_EQ(next, std::size(items));
    EXPECT_EQ(acks, wantAcks);
    EXPECT_EQ(reader.buffered(), 0u);
  }

  // The bound: the packet that would make one PUBACK too many stays, and QoS 0 ones before it go.
  PacketReader reader;
  reader.feed(items[0].packet + items[1].packet + items[2].packet + items[3].packet);
  Bytes acks;
  // With room for one PUBACK it takes the QoS 1 packet and the QoS 0 one behind it, then stops
  // before the next QoS 1 packet: two taken, one answered.
  EXPECT_EQ(reader.takeAcknowledgedPublishes(acks, 1), 2u);
  Bytes want;
  appendPuback(want, 0x0102);
  EXPECT_EQ(acks, want);
  // With a bound of 0 the packet at the front needs a PUBACK and so blocks the run.
  EXPECT_EQ(reader.takeAcknowledgedPublishes(acks, 0), 0u);
  // A larger bound picks up at the packet left behind, and its PUBACK is added after the bytes
  // already in acks, which are never cleared.
  EXPECT_EQ(reader.takeAcknowledgedPublishes(acks, 5), 2u);
  appendPuback(want, 0xFFFE);
  EXPECT_EQ(acks, want);

  // A packet that only looks short enough (its topic runs past its body) is left to
  // nextPublish(), which fails on it; a failed reader takes nothing more.
  PacketReader bad;
  // The topic claims five bytes but only one follows in the body. A valid QoS 1 packet comes right
  // behind it and must not be taken either once the reader has failed.
  bad.feed(frame(0x30, Bytes{0x00, 0x05, 't'}) + items[0].packet);
  EXPECT_EQ(bad.takeAcknowledgedPublishes(acks, 5), 0u);
  PublishView view;
  base::Error err;
  ASSERT_TRUE(bad.nextPublish(view, err));
  EXPECT_EQ(err.text(), "EOF");
  EXPECT_EQ(bad.takeAcknowledgedPublishes(acks, 5), 0u);
  // Unchanged since the bound checks: neither refused call has written a PUBACK.
  EXPECT_EQ(acks, want);
}

}  // namespace
}  // namespace mqtt
