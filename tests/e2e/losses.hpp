// Every way a broker can end an established connection of the program, one row each: the
// end-to-end loss test runs every row once, checking the one report and the immediate
// reconnection; the soak runs the direct rows over and over.
#pragma once

#include <chrono>
#include <ostream>

#include "backend_harness.hpp"

namespace fixture {

using namespace std::chrono_literals;

enum class Then { kStay, kClose, kReset };                 // what the broker does after the fault
enum class Route { kDirect, kProxy, kProxyWithPassword };  // microsocks on 127.0.0.1:1080

struct LossCase {
  const char* name;
  const char* fault;  // sent once the connection is up, "" for none
  Then then;
  std::string event;          // the one client-error or server-disconnect line...
  std::string eventEnd = "";  // ...or, when this is set, its beginning, and this its end
  const char* connack = "20 03 00 00 00";
  bool packed = false;          // `connack` carries the fault in its write: no PINGREQ awaited
  bool fromFirstPing = false;   // the window counts from the first PINGREQ, else from the fault
  milliseconds earliest = 0ms;  // the reconnection's window
  milliseconds latest = kImmediate;
  Route route = Route::kDirect;
};

// Rows print as their names.
inline void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

// The broker closes or resets the connection, directly and through the proxy.
inline const LossCase kCloseLosses[] = {
    {.name = "BrokerCloses", .fault = "", .then = Then::kClose, .event = kClientEof},
    {.name = "BrokerResets",
     .fault = "",
     .then = Then::kReset,
     .event = kClientErrorPrefix,
     .eventEnd = "connection reset by peer"},
    {.name = "TruncatedPublishThenClose",
     .fault = "32 0a 00 03 61",
     .then = Then::kClose,
     .event = kClientEof},
    {.name = "ThroughTheProxyBrokerCloses",
     .fault = "",
     .then = Then::kClose,
     .event = kClientEof,
     .route = Route::kProxy},
    {.name = "ThroughTheProxyWithPasswordBrokerCloses",
     .fault = "",
     .then = Then::kClose,
     .event = kClientEof,
     .route = Route::kProxyWithPassword}};

// The broker sends DISCONNECT, then stays, closes, resets or sends more.
inline const LossCase kDisconnectLosses[] = {
    {.name = "Normal0x00", .fault = "e0 02 00 00", .then = Then::kStay, .event = serverDisconnectLine(0x00)},
    {.name = "WithoutReasonCode", .fault = "e0 00", .then = Then::kStay, .event = serverDisconnectLine(0x00)},
    {.name = "WithWill0x04ReasonOnly",
     .fault = "e0 01 04",
     .then = Then::kStay,
     .event = serverDisconnectLine(0x04)},
    {.name = "ReasonOnlyThenClose",
     .fault = "e0 01 04",
     .then = Then::kClose,
     .event = serverDisconnectLine(0x04)},
    {.name = "Unspecified0x80",
     .fault = "e0 02 80 00",
     .then = Then::kStay,
     .event = serverDisconnectLine(0x80)},
    {.name = "ShuttingDown0x8b",
     .fault = "e0 02 8b 00",
     .then = Then::kStay,
     .event = serverDisconnectLine(0x8b)},
    {.name = "ShuttingDown0x8bWithReasonString",
     .fault = "e0 08 8b 06 1f 00 03 62 79 65",
     .then = Then::kStay,
     .event = serverDisconnectLine(0x8b)},
    {.name = "SessionTakenOver0x8e",
     .fault = "e0 02 8e 00",
     .then = Then::kStay,
     .event = serverDisconnectLine(0x8e)},
    {.name = "UseAnotherServer0x9cWithServerReference",
     .fault = "e0 0a 9c 08 1c 00 05 6f 74 68 65 72",
     .then = Then::kStay,
     .event = serverDisconnectLine(0x9c)},
    {.name = "ThenClose", .fault = "e0 02 8b 00", .then = Then::kClose, .event = serverDisconnectLine(0x8b)},
    {.name = "ThenReset", .fault = "e0 02 8b 00", .then = Then::kReset, .event = serverDisconnectLine(0x8b)},
    {.name = "ThenGarbage",
     .fault = "e0 02 8b 00 00 00 ff",
     .then = Then::kStay,
     .event = serverDisconnectLine(0x8b)}};

// The broker sends what the client cannot take.
inline const LossCase kMalformedLosses[] = {
    {.name = "FieldPastTheBody", .fault = "32 03 00 01 74", .then = Then::kStay, .event = kClientEof},
    {.name = "PacketType0",
     .fault = "00 00",
     .then = Then::kStay,
     .event = kClientErrorPrefix + "unknown packet type 0 requested"},
    {.name = "PropertyNotAllowed",
     .fault = "e0 05 00 03 23 00 01",
     .then = Then::kStay,
     .event = kClientErrorPrefix + "invalid Prop type 35 for packet 14"},
    {.name = "UnknownPropertyInPuback",
     .fault = "40 07 00 01 00 03 7f 00 01",
     .then = Then::kStay,
     .event = kClientErrorPrefix + "invalid Prop type 127 for packet 4"},
    {.name = "RemainingLengthOverFourBytes",
     .fault = "d0 ff ff ff ff 01",
     .then = Then::kStay,
     .event = kClientErrorPrefix + "malformed remaining length"},
    {.name = "PublishQos3",
     .fault = "36 07 00 01 74 00 01 00 68",
     .then = Then::kStay,
     .event = kClientErrorPrefix + "received PUBLISH with invalid QoS 3"},
    {.name = "SecondConnack",
     .fault = "20 03 00 00 00",
     .then = Then::kStay,
     .event = kClientErrorPrefix + "received unexpected CONNACK"},
    {.name = "PacketType0InTheConnacksWrite",
     .fault = "",
     .then = Then::kStay,
     .event = kClientErrorPrefix + "unknown packet type 0 requested",
     .connack = "20 03 00 00 00 00 00",
     .packed = true},
    {.name = "DisconnectInTheConnacksWrite",
     .fault = "",
     .then = Then::kStay,
     .event = serverDisconnectLine(0x8b),
     .connack = "20 03 00 00 00 e0 02 8b 00",
     .packed = true}};

// Server Keep Alive 1 s and no PINGRESP: a broker that stays silent, or half-writes a packet and
// stalls, is found by the keep-alive one interval after the first PINGREQ, not before.
inline constexpr const char* kKeepAlive1s = "20 06 00 00 03 13 00 01";  // the CONNACK

inline LossCase stall(const char* name, const char* fault) {
  return {.name = name,
          .fault = fault,
          .then = Then::kStay,
          .event = kPingTimedOut,
          .connack = kKeepAlive1s,
          .fromFirstPing = true,
          .earliest = 800ms,
          .latest = 4000ms};
}
inline const LossCase kStallLosses[] = {stall("Silence", ""), stall("HalfPublish", "30 0a 00 03 61"),
                                        stall("LoneFixedHeaderByte", "30"),
                                        stall("RemainingLengthCut", "30 ff ff")};

}  // namespace fixture
