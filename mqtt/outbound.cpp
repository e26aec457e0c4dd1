/*
 * Requests are only queued here, and write() later drains the queues into the caller's buffer:
 * resends first, then subscription requests, then new publishes. A QoS 1 or 2 publish moves from
 * queued_ to sent_ when written, keyed by a rising order number, and sentById_ maps its packet
 * identifier to that number, so the two maps must change together. The broker's answers find the
 * entry by identifier, and finish() removes it. A QoS 0 publish instead waits in unwritten_ until
 * writtenUpTo() passes its last byte. Outcomes are pushed to completions_ rather than called, so
 * no callback can re-enter these containers while one is being walked.
 */
#include "mqtt/outbound.hpp"

#include <algorithm>
#include <utility>

namespace mqtt {

std::uint16_t PacketIds::take() {
  // The loop below has no other exit than a free bit, and this check guarantees there is one.
  if (count_ == protocol::kMaxPacketId) return 0;
  if (used_.empty()) used_.assign(kWords, 0);
  for (;;) {
    const std::uint16_t id = next_;
    // The search moves on from the last identifier given, so one just released is not reused at
    // once. The wrap goes to 1 because 0 means "none".
    next_ = next_ == protocol::kMaxPacketId ? 1 : static_cast<std::uint16_t>(next_ + 1);
    // The upper bits pick the word and the lower six the bit: identifier 130 is bit 2 of word 2.
    std::uint64_t& word = used_[id >> 6];
    const std::uint64_t mask = std::uint64_t{1} << (id & 63);
    if ((word & mask) == 0) {
      word |= mask;
      ++count_;
      return id;
    }
  }
}

void PacketIds::release(std::uint16_t id) {
  // Releasing an identifier that is not in use must change nothing, or count_ would drift from the
  // bits set.
  if (!inUse(id)) return;
  used_[id >> 6] &= ~(std::uint64_t{1} << (id & 63));
  --count_;
}

bool PacketIds::inUse(std::uint16_t id) const {
  // The bitmap has no words before the first take(), so emptiness is tested before indexing.
  return id != 0 && !used_.empty() && (used_[id >> 6] & (std::uint64_t{1} << (id & 63))) != 0;
}

namespace {

Bytes encodeSubRequest(std::uint16_t packetId, bool unsubscribe, const std::vector<TopicSubscription>& subs,
                       const std::vector<std::string>& filters) {
  if (unsubscribe) {
    Unsubscribe u;
    u.packetId = packetId;
    for (const std::string& f : filters) u.filters.add(f);
    return encode(u);
  }
  Subscribe s;
  s.packetId = packetId;
  for (const TopicSubscription& t : subs) s.subscriptions.add(Subscription{t.filter, t.options()});
  return encode(s);
}

// The result points into `m` for its properties, so it must not outlive the message.
OutgoingPublish outgoing(const Message& m, std::uint16_t packetId, bool dup) {
  return OutgoingPublish{.topic = m.topic,
                         .qos = m.qos,
                         .retain = m.retain,
                         .dup = dup,
                         .packetId = packetId,
                         .properties = &m.properties,
                         .payload = m.payload};
}

PublishResult resultOf(const Ack& ack) {
  return PublishResult{ack.reasonCode, ack.properties.reasonString.value_or("")};
}

}  // namespace

// The callback is moved out of `done`, so callers discard the entry that held it.
void Outbound::complete(PublishDone& done, PublishResult result, base::Error error) {
  if (!done) return;
  completions_.push_back([d = std::move(done), r = std::move(result), e = std::move(error)] { d(r, e); });
}

void Outbound::completeSub(SubscribeDone& done, SubscribeResult result, base::Error error) {
  // Requests made by resubscribe() have no callback and end silently here.
  if (!done) return;
  completions_.push_back([d = std::move(done), r = std::move(result), e = std::move(error)] { d(r, e); });
}

void Outbound::publish(Message message, PublishDone done) {
  if (message.qos == 0 && !connected_) {
    complete(done, {}, errors::error(errors::kNotConnected));
    return;
  }
  // Broker limits are not checked yet: the connection that will carry the message may have others,
  // so writePublishes() asks refusal().
  queued_.push_back(Pending{std::move(message), std::move(done)});
}

void Outbound::subscribe(std::vector<TopicSubscription> subscriptions, SubscribeDone done) {
  SubRequest r;
  r.subscriptions = std::move(subscriptions);
  r.done = std::move(done);
  // The number survives a resend; lost() sorts by it, because subSent_ has no order of its own.
  r.order = nextSubOrder_++;
  subQueue_.push_back(std::move(r));
}

void Outbound::unsubscribe(std::vector<std::string> filters, SubscribeDone done) {
  SubRequest r;
  r.unsubscribe = true;
  r.filters = std::move(filters);
  r.done = std::move(done);
  r.order = nextSubOrder_++;
  subQueue_.push_back(std::move(r));
}

void Outbound::connected(bool sessionPresent, const BrokerLimits& limits) {
  connected_ = true;
  limits_ = limits;
  if (!sessionPresent) {
    failSent(errors::kSessionLost);
    resubscribe();
  } else if (!sent_.empty()) {
    // The window ends at today's nextOrder_, so publishes first written on this connection are not
    // sent twice. With orders 4 and 6 in flight and nextOrder_ 7, the next new publish gets 7 and
    // falls outside.
    resendFrom_ = sent_.begin()->first;
    resendEnd_ = nextOrder_;
  }
}

// The granted subscriptions go out again ahead of every other request; an earlier round of them
// that had not been answered is replaced.
void Outbound::resubscribe() {
  std::erase_if(subQueue_, [](const SubRequest& r) { return r.internal; });
  std::vector<SubRequest> batches;
  for (const auto& [filter, sub] : subscribed_) {
    // A batch is opened only when a filter needs it, so no empty SUBSCRIBE is made when nothing
    // was granted.
    if (batches.empty() || batches.back().subscriptions.size() == limits::kResubscribeBatch) {
      batches.emplace_back();
      batches.back().internal = true;
    }
    batches.back().subscriptions.push_back(sub);
  }
  // Pushing to the front in reverse keeps the batches in filter order.
  for (auto it = batches.rbegin(); it != batches.rend(); ++it) subQueue_.push_front(std::move(*it));
}

void Outbound::lost(bool sessionEnds) {
  connected_ = false;
  // An unfinished resend is dropped, as connected() starts it over from the oldest entry.
  resendFrom_.reset();
  for (auto& [end, done] : unwritten_) complete(done, {}, errors::error(errors::kNotConnected));
  unwritten_.clear();
  std::erase_if(queued_, [this](Pending& p) {
    if (p.message.qos != 0) return false;
    complete(p.done, {}, errors::error(errors::kNotConnected));
    return true;
  });
  // Unanswered SUBSCRIBE and UNSUBSCRIBE requests go first on the next connection, in their order.
  std::vector<SubRequest> again;
  for (auto& [id, r] : subSent_) {
    // The request takes a fresh identifier when it is written again.
    ids_.release(id);
    r.packetId = 0;
    again.push_back(std::move(r));
  }
  subSent_.clear();
  std::sort(again.begin(), again.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
  for (auto it = again.rbegin(); it != again.rend(); ++it) subQueue_.push_front(std::move(*it));
  if (sessionEnds) failSent(errors::kSessionLost);
}

void Outbound::failSent(std::string_view text) {
  for (auto& [order, p] : sent_) {
    ids_.release(p.packetId);
    complete(p.done, {}, errors::error(text));
  }
  // The containers are cleared after the walk; finish() would erase the entry the loop stands on.
  sent_.clear();
  sentById_.clear();
  resendFrom_.reset();
}

void Outbound::shutDown() {
  const base::Error e = errors::error(errors::kShuttingDown);
  for (auto& [end, done] : unwritten_) complete(done, {}, e);
  unwritten_.clear();
  for (auto& [order, p] : sent_) complete(p.done, {}, e);
  sent_.clear();
  sentById_.clear();
  for (Pending& p : queued_) complete(p.done, {}, e);
  queued_.clear();
  for (auto& [id, r] : subSent_) completeSub(r.done, {}, e);
  subSent_.clear();
  for (SubRequest& r : subQueue_) completeSub(r.done, {}, e);
  subQueue_.clear();
  resendFrom_.reset();
  connected_ = false;
}

// The first rule broken decides the error, and an empty Error lets the publish go. A size equal to
// the maximum is accepted.
base::Error Outbound::refusal(const Message& m, std::size_t size) const {
  if (m.qos > limits_.maximumQos) return errors::qosNotSupported(m.qos, limits_.maximumQos);
  if (m.retain && !limits_.retainAvailable) return errors::error(errors::kRetainNotAvailable);
  if (limits_.maximumPacketSize && size > *limits_.maximumPacketSize) {
    return errors::packetTooLarge(size, *limits_.maximumPacketSize);
  }
  return {};
}

bool Outbound::write(Bytes& out, std::size_t limit, std::uint64_t streamBase) {
  if (!connected_) return false;
  // The limit is tested before a packet, not after, so `out` can end up past it by part of one
  // packet.
  bool published = writeResends(out, limit);
  writeSubRequests(out, limit);
  published |= writePublishes(out, limit, streamBase);
  return published;
}

bool Outbound::writeResends(Bytes& out, std::size_t limit) {
  bool published = false;
  while (resendFrom_ && out.size() < limit) {
    // The position is an order number, not an iterator, since answers may erase entries between
    // calls. After 4 is sent the position is 5, and lower_bound finds 6.
    auto it = sent_.lower_bound(*resendFrom_);
    if (it == sent_.end() || it->first >= resendEnd_) {
      resendFrom_.reset();
      break;
    }
    // This moves on before finish() can erase the entry.
    resendFrom_ = it->first + 1;
    Pending& p = it->second;
    if (p.released) {
      appendPubrel(out, p.packetId, reason::kSuccess);
      continue;
    }
    const OutgoingPublish packet = outgoing(p.message, p.packetId, true);
    const std::size_t size = encodedSize(packet);
    if (limits_.maximumPacketSize && size > *limits_.maximumPacketSize) {
      finish(it, {}, errors::packetTooLarge(size, *limits_.maximumPacketSize));
      continue;
    }
    appendPublish(out, packet);
    published = true;
  }
  return published;
}

void Outbound::writeSubRequests(Bytes& out, std::size_t limit) {
  while (!subQueue_.empty() && out.size() < limit) {
    SubRequest& r = subQueue_.front();
    const std::uint16_t id = ids_.take();
    // The request stays at the front until an identifier is released.
    if (id == 0) return;
    Bytes packet = encodeSubRequest(id, r.unsubscribe, r.subscriptions, r.filters);
    if (limits_.maximumPacketSize && packet.size() > *limits_.maximumPacketSize) {
      ids_.release(id);
      completeSub(r.done, {}, errors::packetTooLarge(packet.size(), *limits_.maximumPacketSize));
      subQueue_.pop_front();
      continue;
    }
    out.insert(out.end(), packet.begin(), packet.end());
    r.packetId = id;
    subSent_.emplace(id, std::move(r));
    subQueue_.pop_front();
  }
}

bool Outbound::writePublishes(Bytes& out, std::size_t limit, std::uint64_t streamBase) {
  bool published = false;
  while (!queued_.empty() && out.size() < limit) {
    Pending& p = queued_.front();
    const bool acknowledged = p.message.qos > 0;
    // Stopping here also holds back QoS 0 messages further behind, which keeps the queue's order.
    // Entries waiting for PUBCOMP still count.
    if (acknowledged && sent_.size() >= limits_.receiveMaximum) break;
    // The identifier's two bytes count whatever its value, so the size is known before one is taken.
    const std::size_t size = encodedSize(outgoing(p.message, 0, false));
    if (base::Error e = refusal(p.message, size)) {
      complete(p.done, {}, e);
      queued_.pop_front();
      continue;
    }
    std::uint16_t id = 0;
    // SUBSCRIBE requests draw on the same identifiers, so they can run out below the Receive
    // Maximum.
    if (acknowledged && (id = ids_.take()) == 0) break;
    appendPublish(out, outgoing(p.message, id, false));
    published = true;
    if (acknowledged) {
      p.packetId = id;
      const std::uint64_t order = nextOrder_++;
      sentById_.emplace(id, order);
      sent_.emplace(order, std::move(p));
    } else {
      // This is the stream offset just after the packet: base 1000 with 40 bytes in `out` gives
      // 1040.
      if (p.done) unwritten_.emplace_back(streamBase + out.size(), std::move(p.done));
    }
    queued_.pop_front();
  }
  return published;
}

void Outbound::writtenUpTo(std::uint64_t offset) {
  // Offsets rise along the queue, so the first one beyond `offset` ends the search.
  while (!unwritten_.empty() && unwritten_.front().first <= offset) {
    complete(unwritten_.front().second, {}, {});
    unwritten_.pop_front();
  }
}

std::map<std::uint64_t, Outbound::Pending>::iterator Outbound::findSent(std::uint16_t packetId) {
  auto id = sentById_.find(packetId);
  return id == sentById_.end() ? sent_.end() : sent_.find(id->second);
}

void Outbound::finish(std::map<std::uint64_t, Pending>::iterator it, PublishResult result,
                      base::Error error) {
  // The identifier is read from the entry, so the entry is erased last.
  ids_.release(it->second.packetId);
  sentById_.erase(it->second.packetId);
  complete(it->second.done, std::move(result), std::move(error));
  sent_.erase(it);
}

void Outbound::onPuback(const Ack& ack) {
  auto it = findSent(ack.packetId);
  if (it == sent_.end() || it->second.message.qos != 1) return;
  PublishResult r = resultOf(ack);
  base::Error e;
  if (reason::isFailure(ack.reasonCode))
    e = errors::publishFailed(PacketType::Puback, r.reasonCode, r.reasonString);
  finish(it, std::move(r), std::move(e));
}

std::optional<std::uint8_t> Outbound::onPubrec(const Ack& ack) {
  auto it = findSent(ack.packetId);
  // A repeated PUBREC passes this test too and is answered with success again.
  if (it == sent_.end() || it->second.message.qos != 2) return reason::kPacketIdentifierNotFound;
  Pending& p = it->second;
  if (reason::isFailure(ack.reasonCode)) {
    PublishResult r = resultOf(ack);
    base::Error e = errors::publishFailed(PacketType::Pubrec, r.reasonCode, r.reasonString);
    finish(it, std::move(r), std::move(e));
    return std::nullopt;
  }
  if (!p.released) {
    p.released = true;
    // The content is freed, but qos stays because the check above needs it.
    p.message.topic = {};
    p.message.payload = {};
    p.message.properties = {};
  }
  return reason::kSuccess;
}

void Outbound::onPubcomp(const Ack& ack) {
  auto it = findSent(ack.packetId);
  // A PUBCOMP counts only after a PUBREC was accepted.
  if (it == sent_.end() || !it->second.released) return;
  PublishResult r = resultOf(ack);
  base::Error e;
  if (reason::isFailure(ack.reasonCode))
    e = errors::publishFailed(PacketType::Pubcomp, r.reasonCode, r.reasonString);
  finish(it, std::move(r), std::move(e));
}

void Outbound::onSubAck(const SubAck& ack) {
  auto it = subSent_.find(ack.packetId);
  // An answer of the wrong kind leaves the request waiting.
  if (it == subSent_.end() || it->second.unsubscribe != (ack.type == PacketType::Unsuback)) return;
  SubRequest r = std::move(it->second);
  subSent_.erase(it);
  ids_.release(ack.packetId);
  // Codes belong to filters by position, and surplus codes are ignored. For filters a and b
  // answered 0x01 and 0x87, a is stored and b is erased, even if b had been granted before.
  for (std::size_t i = 0; i < ack.reasonCodes.size(); ++i) {
    const bool granted = !reason::isFailure(ack.reasonCodes[i]);
    if (r.unsubscribe) {
      if (i < r.filters.size()) subscribed_.erase(r.filters[i]);
    } else if (i < r.subscriptions.size()) {
      const TopicSubscription& s = r.subscriptions[i];
      if (granted) {
        subscribed_[s.filter] = s;
      } else {
        subscribed_.erase(s.filter);
      }
    }
  }
  completeSub(r.done, SubscribeResult{ack.reasonCodes, ack.properties.reasonString.value_or("")}, {});
}

}  // namespace mqtt
