// Fuzzes the publish and subscribe engine with arbitrary broker bytes while requests are in
// flight. The first byte picks the CONNACK (Session Present, a Receive Maximum of 2, a Maximum
// Packet Size of 24, Maximum QoS 1, Retain Available 0) and whether handlers run through an inbox
// that hands messages on late; the second the chunk size; the rest is what the broker sends, in
// chunks, each followed by the socket taking all output and the inbox catching up. Then the
// connection is lost, a second one opens with Session Present 1 (the store sent again), and the
// end fails what is open. Every request must complete exactly once; answers, acks and SUBACKs that
// match nothing, or match the wrong thing, must change nothing else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <span>
#include <vector>

#include "mqtt/connection.hpp"
#include "mqtt/outbound.hpp"
#include "mqtt/session.hpp"

namespace {

using mqtt::Clock;

// Hands messages on at once and says they were handled only when told to.
class LateInbox final : public mqtt::Inbox {
 public:
  bool hasRoom() const override { return delivered_ - handled_ < 8; }
  std::uint64_t deliver(mqtt::Publish) override { return ++delivered_; }
  std::uint64_t handled() const override { return handled_; }
  void catchUp() { handled_ = delivered_; }

 private:
  std::uint64_t delivered_ = 0;
  std::uint64_t handled_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  const std::size_t chunk = data[1] % 64 + 1;
  std::span<const std::uint8_t> rest(data + 2, size - 2);

  mqtt::Session session;
  std::vector<int> completions;
  auto publishDone = [&](std::size_t n) {
    return [&completions, n](const mqtt::PublishResult&, const base::Error&) { ++completions[n]; };
  };
  auto subscribeDone = [&](std::size_t n) {
    return [&completions, n](const mqtt::SubscribeResult&, const base::Error&) { ++completions[n]; };
  };
  auto runCompletions = [&] {
    for (auto& c : session.outbound().takeCompletions()) c();
  };

  mqtt::Connack connack;
  connack.sessionPresent = (flags & 0x01) != 0;
  if (flags & 0x02) connack.properties.receiveMaximum = 2;
  if (flags & 0x04) connack.properties.maximumPacketSize = 24;
  if (flags & 0x08) connack.properties.maximumQos = 1;
  if (flags & 0x10) connack.properties.retainAvailable = 0;
  mqtt::Router router;
  router.addHandler("#", [](const mqtt::Publish&) {});
  LateInbox inbox;
  mqtt::Inbox* handsOn = (flags & 0x20) ? &inbox : nullptr;

  const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1000);
  const mqtt::ConnectTerms terms{.keepAlive = 20, .sessionExpiryInterval = 60, .topicAliasMaximum = 4};
  auto conn =
      std::make_unique<mqtt::Connection>(session, connack, terms, t0, mqtt::PacketReader{}, &router, handsOn);
  for (int i = 0; i < 6; ++i) {
    mqtt::Message m;
    m.topic = "t/" + std::to_string(i);
    m.payload.assign(static_cast<std::size_t>(i) * 4, 'p');
    m.qos = static_cast<std::uint8_t>(i % 3);
    m.retain = i == 4;
    completions.push_back(0);
    session.outbound().publish(std::move(m), publishDone(completions.size() - 1));
  }
  completions.push_back(0);
  session.outbound().subscribe({{.filter = "a/+", .qos = 1}, {.filter = "b/#"}},
                               subscribeDone(completions.size() - 1));
  completions.push_back(0);
  session.outbound().unsubscribe({"a/+"}, subscribeDone(completions.size() - 1));
  conn->sendQueued(t0);

  Clock::time_point now = t0;
  while (!rest.empty() && !conn->ended()) {
    const std::size_t n = std::min(chunk, rest.size());
    now += std::chrono::seconds(1);
    conn->receive(rest.first(n), now);
    rest = rest.subspan(n);
    conn->written(conn->pendingOutput().size(), now);
    inbox.catchUp();
    conn->deliveryProgress(now);
    if (auto t = conn->nextTimer(); t && *t <= now) conn->onTimer(now);
    runCompletions();
  }
  conn->markLost();
  runCompletions();

  mqtt::Connack present;
  present.sessionPresent = true;
  conn = std::make_unique<mqtt::Connection>(session, present, terms, now, mqtt::PacketReader{}, &router,
                                            handsOn);
  conn->written(conn->pendingOutput().size(), now);
  conn->markLost();
  session.outbound().shutDown();
  runCompletions();

  for (int c : completions) {
    if (c != 1) std::abort();  // every request completes exactly once
  }
  return 0;
}
