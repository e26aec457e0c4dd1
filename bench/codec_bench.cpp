// Encode and decode costs of the wire codec per packet type, and the heap allocations each
// decoded packet costs (counter "allocs", per packet). The allocations are counted by the
// replaced global operator new below; everything else runs as in the program.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "mqtt/packet.hpp"

namespace {
// Process-wide and never reset, so a benchmark reads it before and after its loop and reports the
// difference. Relaxed order is enough because only the count matters and no other data is handed
// over through it.
std::atomic<std::uint64_t> gAllocations{0};
}  // namespace

// g++ inlines these into their callers and then warns that free() meets operator new's pointer.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// The standard library's default array and nothrow forms call this one, so they are counted too.
void* operator new(std::size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory here, so a request for 0
  // bytes asks for 1.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Both forms have to be replaced along with operator new, since its memory comes from malloc and
// must go back through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace mqtt {
namespace {

Packet connectPacket() {
  Connect c;
  c.cleanStart = true;
  c.keepAlive = 20;
  c.clientId = "lab-backend";
  c.username = "lab-user";
  c.password = Bytes{'p', 'w', '-', '7', 'X', 'q', '!', 's', 'e', 'c', 'r', 'e', 't'};
  return c;
}

// A CONNACK as a broker sends it: the limits it enforces and an assigned identifier.
Packet connackPacket() {
  Connack c;
  c.properties.sessionExpiryInterval = 0;
  c.properties.receiveMaximum = 20;
  c.properties.maximumQos = 1;
  c.properties.retainAvailable = 1;
  c.properties.maximumPacketSize = 268435455;
  c.properties.assignedClientIdentifier = "auto-3F2A9C0B-6D1E-4B7A";
  c.properties.topicAliasMaximum = 10;
  c.properties.wildcardSubscriptionAvailable = 1;
  c.properties.sharedSubscriptionAvailable = 1;
  return c;
}

Packet publishPacket(std::size_t payloadSize) {
  Publish p;
  p.qos = 1;
  p.topic = "lab/sensors/temperature";
  p.packetId = 4711;
  p.payload.assign(payloadSize, 0x5a);
  return p;
}

// Maps the numbers in kKinds to sample packets; the two tables must stay in step. Any number
// outside 0 to 6 yields a Disconnect, so a new kind without its own case would be measured as one.
Packet packetOf(int kind) {
  switch (kind) {
    case 0:
      return connectPacket();
    case 1:
      return connackPacket();
    case 2:
      return publishPacket(16);
    case 3:
      return publishPacket(std::size_t{64} * 1024);
    case 4:
      return Ack{PacketType::Puback, 4711, 0, {}};
    case 5:
      return Pingreq{};
    case 6:
      return Pingresp{};
    default:
      return Disconnect{};
  }
}

void encodeBench(benchmark::State& state, int kind) {
  const Packet packet = packetOf(kind);
  std::int64_t bytes = 0;
  for (auto _ : state) {
    // The output is created and destroyed inside the loop, so its allocation and release are part
    // of the measured time.
    Bytes out = encode(packet);
    bytes = std::ssize(out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["wire_bytes"] = static_cast<double>(bytes);
}

void decodeBench(benchmark::State& state, int kind) {
  const Bytes wire = encode(packetOf(kind));
  // Decoded once, outside the loop: the timing covers only decodePacket on the body, while the
  // byte rate below still counts the whole wire packet.
  auto [header, headerError] = decodeFixedHeader(wire);
  if (!header || headerError) {
    state.SkipWithError("fixed header does not decode");
    return;
  }
  // A view into `wire`, which therefore has to outlive the loop.
  const std::span<const std::uint8_t> body(wire.data() + header->headerLength, header->remainingLength);
  // Read after the setup, so that encoding the sample is not counted.
  const std::uint64_t before = gAllocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    auto [packet, error] = decodePacket(header->firstByte, body);
    if (error) {
      state.SkipWithError(error.text().c_str());
      break;
    }
    benchmark::DoNotOptimize(&packet);
  }
  const std::uint64_t allocations = gAllocations.load(std::memory_order_relaxed) - before;
  state.SetBytesProcessed(state.iterations() * std::ssize(wire));
  // kAvgIterations divides by the iteration count: 3000 allocations over 1000 iterations are shown
  // as 3.
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

// The way the connection meets packets: bytes fed to the stream splitter, packets taken out.
void readerBench(benchmark::State& state, int kind) {
  const Bytes wire = encode(packetOf(kind));
  // One reader serves all iterations, with one whole packet fed and one taken in each. Allocations
  // in both feed and next count, those of its construction do not.
  PacketReader reader;
  const std::uint64_t before = gAllocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    reader.feed(wire);
    auto [packet, error] = reader.next();
    if (!packet || error) {
      state.SkipWithError("the reader gave no packet");
      break;
    }
    benchmark::DoNotOptimize(&*packet);
  }
  const std::uint64_t allocations = gAllocations.load(std::memory_order_relaxed) - before;
  state.SetBytesProcessed(state.iterations() * std::ssize(wire));
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

struct Kind {
  const char* name;
  int kind;
};
constexpr Kind kKinds[] = {
    {"Connect", 0},      {"ConnackWithProperties", 1},
    {"PublishSmall", 2}, {"Publish64KiB", 3},
    {"Puback", 4},       {"Pingreq", 5},
    {"Pingresp", 6},     {"Disconnect", 7},
};

// The initializer runs before main, so the benchmarks are registered by the time BENCHMARK_MAIN
// runs them; the value itself carries nothing. Names are joined from direction and kind, such as
// "EncodePuback".
const bool kRegistered = [] {
  for (const Kind& k : kKinds) {
    benchmark::RegisterBenchmark((std::string("Encode") + k.name).c_str(), encodeBench, k.kind);
    benchmark::RegisterBenchmark((std::string("Decode") + k.name).c_str(), decodeBench, k.kind);
  }
  // 2 and 3 are the PublishSmall and Publish64KiB numbers of kKinds, repeated by hand.
  benchmark::RegisterBenchmark("ReaderPublishSmall", readerBench, 2);
  benchmark::RegisterBenchmark("ReaderPublish64KiB", readerBench, 3);
  return true;
}();

}  // namespace
}  // namespace mqtt

BENCHMARK_MAIN();
