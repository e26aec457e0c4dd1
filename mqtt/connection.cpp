#include "mqtt/connection.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>

namespace mqtt {
namespace {

const Bytes kPingreq = {0xC0, 0x00};
const Bytes kNormalDisconnect = encodeNormalDisconnect();
// Room for the small packets (PINGREQ, acknowledgements, the DISCONNECT) from the start: the
// shutdown's DISCONNECT then makes no allocation on its way out.
constexpr std::size_t kSmallOutput = 256;

// What the CONNACK allows on its connection; a flag the broker leaves out is true.
BrokerLimits brokerLimits(const Properties& p) {
  return BrokerLimits{.receiveMaximum = p.receiveMaximum.value_or(protocol::kDefaultReceiveMaximum),
                      .maximumQos = p.maximumQos.value_or(protocol::kDefaultMaximumQos),
                      .maximumPacketSize = p.maximumPacketSize,
                      .retainAvailable = !p.retainAvailable || *p.retainAvailable == 1};
}

// What a message waiting in the backlog holds, itself included.
std::size_t heldBytes(const Publish& p) {
  const Properties& props = p.properties;
  auto size = [](const auto& field) { return field ? field->size() : 0; };
  return sizeof(Publish) + p.topic.size() + p.payload.size() + size(props.contentType) +
         size(props.responseTopic) + size(props.correlationData) + props.user.wireSize() +
         props.subscriptionIdentifiers.wireSize();
}

}  // namespace

Connection::Connection(Session& session, const Connack& connack, ConnectTerms terms, Clock::time_point now,
                       PacketReader reader, const Router* router, Inbox* inbox)
    : session_(session),
      router_(router),
      inbox_(inbox),
      reader_(std::move(reader)),
      aliasesAllowed_(terms.topicAliasMaximum),
      keepAlive_(connack.properties.serverKeepAlive.value_or(terms.keepAlive)),
      lastReceived_(now) {
  session_.connected(connack, terms.sessionExpiryInterval, brokerLimits(connack.properties));
  output_.reserve(kSmallOutput);
  sendQueued(now);  // what the session sends again comes first
  if (keepAlive_.count() != 0) sendPingreq(now);
  process(now);  // bytes that came with the CONNACK
}

template <class Append>
void Connection::sendWith(Append&& append) {
  if (lost_ || disconnectQueued_) return;
  const std::size_t before = output_.size();
  append(output_);
  bytesQueued_ += output_.size() - before;
}

void Connection::sendQueued(Clock::time_point now) {
  if (end_ || lost_ || disconnectQueued_ || unsent() >= limits::kOutputHighWater) return;
  const std::size_t before = output_.size();
  const bool published =
      session_.outbound().write(output_, outputStart_ + limits::kOutputHighWater, bytesQueued_ - before);
  bytesQueued_ += output_.size() - before;
  if (published) lastSent_ = now;
}

void Connection::deliveryProgress(Clock::time_point now) {
  if (inbox_ == nullptr) return;
  const std::uint64_t handled = inbox_->handled();
  while (!awaitingAcks_.empty() && awaitingAcks_.front().number <= handled) {
    acknowledge(awaitingAcks_.front().qos, awaitingAcks_.front().packetId);
    awaitingAcks_.pop_front();
  }
  if (!end_) process(now);
}

void Connection::send(const Bytes& bytes) {
  sendWith([&](Bytes& out) { out.insert(out.end(), bytes.begin(), bytes.end()); });
}

void Connection::sendPingreq(Clock::time_point now) {
  send(kPingreq);
  pingreqEnd_ = bytesQueued_;
  pingrespSincePingreq_ = false;
  timer_ = now + keepAlive_;
}

std::optional<Clock::time_point> Connection::nextTimer() const {
  if (end_ || disconnectQueued_) return std::nullopt;
  return timer_;
}

void Connection::onTimer(Clock::time_point now) {
  if (end_ || disconnectQueued_ || !timer_ || now < *timer_) return;
  if (!pingrespSincePingreq_) {
    end(base::Error::wrap("ping handler error: ", base::Error("PINGRESP timed out")));
    return;
  }
  Clock::time_point last = std::min(lastSent_, lastReceived_);
  if (now - last >= keepAlive_) {
    sendPingreq(now);
  } else {
    timer_ = last + keepAlive_;
  }
}

void Connection::receive(std::span<const std::uint8_t> bytes, Clock::time_point now) {
  if (end_) return;
  reader_.feed(bytes);
  process(now);
}

void Connection::received(std::size_t count, Clock::time_point now) {
  if (end_) return;
  reader_.commit(count);
  process(now);
}

bool Connection::takesPackets() const {
  return !end_ && !disconnectQueued_ && backlog_.size() < limits::kBacklogLimit &&
         backlogBytes_ < limits::kBacklogBytes && awaitingAcks_.size() < limits::kBacklogLimit &&
         unsent() < limits::kOutputLimit;
}

void Connection::process(Clock::time_point now) {
  while (takesPackets()) {
    // While no handler is registered, a PUBLISH that nothing waits before is answered straight
    // from the reader's bytes: nothing is built, copied or allocated for it.
    if (backlog_.empty() && canRoute() && (router_ == nullptr || !router_->hasHandlers())) {
      // The whole run of PUBLISH packets at the front: the in-place path queues nothing, so only
      // an end or the output's high-water mark can stop it before the run does. Those that need
      // no more than a PUBACK each go in one pass; nextPublish() takes any other.
      bool took = false;
      while (!end_ && unsent() < limits::kOutputHighWater) {
        const std::size_t before = output_.size();
        const std::size_t acks = (limits::kOutputHighWater - unsent() + 5) / 6;  // 6 bytes each
        const bool batch = reader_.takeAcknowledgedPublishes(output_, acks) > 0;
        bytesQueued_ += output_.size() - before;
        if (batch) {
          lastReceived_ = now;
          took = true;
          continue;
        }
        PublishView publish;
        base::Error err;
        if (!reader_.nextPublish(publish, err)) break;
        if (err) {
          end(err);
          return;
        }
        lastReceived_ = now;
        handleInPlace(publish);
        took = true;
      }
      if (took) continue;
    }
    auto [packet, err] = reader_.next();
    if (err) {
      end(err);
      return;
    }
    if (!packet) break;
    lastReceived_ = now;
    handle(std::move(*packet));
    route();
  }
  route();
  sendQueued(now);
}

void Connection::handle(Packet&& packet) {
  std::visit(
      [&](auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, Pingresp>) {
          pingrespSincePingreq_ = true;
        } else if constexpr (std::is_same_v<T, Publish>) {
          if (!admitPublish(p.qos, p.packetId)) {
            // Ended the connection (QoS 3), or dropped unanswerable (identifier 0).
          } else if (backlog_.empty() && canRoute()) {
            routeOne(p, true);  // the common case: nothing waits, so skip the queue
          } else {
            const std::size_t bytes = heldBytes(p);
            backlogBytes_ += bytes;
            backlog_.push_back(Held{std::move(p), bytes});
          }
        } else if constexpr (std::is_same_v<T, Ack>) {
          if (p.type == PacketType::Pubrel) {
            if (!reason::isFailure(p.reasonCode)) {
              session_.forgetPubrec(p.packetId);
              sendWith([&](Bytes& out) { appendPubcomp(out, p.packetId); });
            }
          } else if (p.type == PacketType::Pubrec) {
            // 0x00 for ours, 0x92 for an identifier we never gave; none when ours was refused.
            if (auto reason = session_.outbound().onPubrec(p)) {
              sendWith([&](Bytes& out) { appendPubrel(out, p.packetId, *reason); });
            }
          } else if (p.type == PacketType::Puback) {
            session_.outbound().onPuback(p);  // one for no request of ours is ignored
          } else if (p.type == PacketType::Pubcomp) {
            session_.outbound().onPubcomp(p);
          }
        } else if constexpr (std::is_same_v<T, SubAck>) {
          session_.outbound().onSubAck(p);
        } else if constexpr (std::is_same_v<T, Connack>) {
          end(base::Error("received unexpected CONNACK"));
        } else if constexpr (std::is_same_v<T, Disconnect>) {
          end(base::Error("server requested disconnect (reason: " + std::to_string(p.reasonCode) + ")"), p);
        }
        // AUTH, CONNECT, SUBSCRIBE, UNSUBSCRIBE, PINGREQ: decoded and ignored.
      },
      packet);
}

void Connection::route() {
  while (!backlog_.empty() && canRoute()) {
    routeOne(backlog_.front().publish, true);
    popBacklog();
  }
}

void Connection::popBacklog() {
  backlogBytes_ -= backlog_.front().bytes;
  backlog_.pop_front();
}

bool Connection::canRoute() const {
  return !end_ && !lost_ && !disconnectQueued_ && unsent() < limits::kOutputHighWater &&
         (!handsOn() || inbox_->hasRoom());
}

void Connection::routeOne(Publish& publish, bool acknowledge) {
  resolveTopicAlias(publish);
  const std::uint8_t qos = publish.qos;
  const std::uint16_t packetId = publish.packetId;
  const bool repeat = qos == 2 && publish.dup && session_.hasPubrec(packetId);
  if (qos == 2) session_.rememberPubrec(packetId);  // remembered as it is handed on
  // A message without a topic (an alias we never stored) has nowhere to go; it is still answered.
  const bool handOn = !repeat && !publish.topic.empty();
  if (!handsOn()) {
    if (handOn && router_ != nullptr) router_->route(publish);
    if (acknowledge) this->acknowledge(qos, packetId);
    return;
  }
  if (handOn) lastHandedOn_ = inbox_->deliver(std::move(publish));
  if (!acknowledge) return;
  if (awaitingAcks_.empty() && lastHandedOn_ <= inbox_->handled()) {
    this->acknowledge(qos, packetId);
  } else {
    awaitingAcks_.push_back(AwaitingAck{lastHandedOn_, packetId, qos});
  }
}

// handle() and routeOne() for a PUBLISH read in place while there is nowhere to route it: the
// same checks, the alias stored as resolveTopicAlias stores it, the same answer.
void Connection::handleInPlace(const PublishView& publish) {
  if (!admitPublish(publish.qos, publish.packetId)) return;
  if (publish.topicAlias && !publish.topic.empty()) storeTopicAlias(*publish.topicAlias, publish.topic);
  acknowledge(publish.qos, publish.packetId);
}

// QoS 3 ends the connection; a QoS 1 or 2 message with identifier 0 cannot be answered and is
// dropped, the connection staying up. False for both.
bool Connection::admitPublish(std::uint8_t qos, std::uint16_t packetId) {
  if (qos == 3) {
    end(base::Error("received PUBLISH with invalid QoS 3"));
    return false;
  }
  return qos == 0 || packetId != 0;
}

void Connection::acknowledge(std::uint8_t qos, std::uint16_t packetId) {
  if (qos == 1) {
    sendWith([&](Bytes& out) { appendPuback(out, packetId); });
  } else if (qos == 2) {
    session_.rememberPubrec(packetId);
    sendWith([&](Bytes& out) { appendPubrec(out, packetId); });
  }
}

// Only aliases within the maximum our CONNECT announced are stored: with none announced, a
// message keeps the topic it came with and an alias alone names no topic.
void Connection::resolveTopicAlias(Publish& publish) {
  if (!publish.properties.topicAlias) return;
  const std::uint16_t alias = *publish.properties.topicAlias;
  if (!publish.topic.empty()) {
    storeTopicAlias(alias, publish.topic);
  } else if (auto it = topicAliases_.find(alias); it != topicAliases_.end()) {
    publish.topic = it->second;  // only allowed aliases are ever stored
  }
}

void Connection::storeTopicAlias(std::uint16_t alias, std::string_view topic) {
  if (alias != 0 && alias <= aliasesAllowed_) topicAliases_[alias] = std::string(topic);
}

std::span<const std::uint8_t> Connection::pendingOutput() const {
  return std::span<const std::uint8_t>(output_).subspan(outputStart_);
}

void Connection::written(std::size_t count, Clock::time_point now) {
  outputStart_ += count;
  bytesWritten_ += count;
  if (outputStart_ == output_.size()) {
    output_.clear();
    outputStart_ = 0;
  } else if (outputStart_ > limits::kReadSize && outputStart_ * 2 > output_.size()) {
    output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(outputStart_));
    outputStart_ = 0;
  }
  session_.outbound().writtenUpTo(bytesWritten_);
  // Room to route again, to take the packets still in the reader, and to send what waits.
  if (!end_ && (!backlog_.empty() || reader_.buffered() > 0)) process(now);
  sendQueued(now);
}

void Connection::writeFailed(const base::Error& error) {
  if (pingreqEnd_ > bytesWritten_) {
    end(base::Error::wrap("ping handler error: ", base::Error::wrap("failed to send PINGREQ: ", error)));
  } else {
    end(error);
  }
}

void Connection::readFailed(const base::Error& error) { end(error); }

void Connection::end(base::Error error, std::optional<Disconnect> disconnect) {
  if (end_) return;
  end_ = ConnectionEnd{std::move(error), std::move(disconnect)};
  if (end_->disconnect) session_.lost(&*end_->disconnect);
}

void Connection::queueDisconnect() {
  send(kNormalDisconnect);
  disconnectQueued_ = true;
}

void Connection::markLost() {
  if (lost_) return;
  lost_ = true;
  while (!backlog_.empty()) {
    routeOne(backlog_.front().publish, false);
    popBacklog();
  }
  awaitingAcks_.clear();
  output_.clear();
  outputStart_ = 0;
  session_.lost();
}

}  // namespace mqtt
