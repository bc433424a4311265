// Dispatch throughput of the run loop: callables handed over from 1 and from 8 threads
// and run on the loop thread, against a bare libuv async handle with a mutex-guarded queue
// measured in the same run. The summary at the end prints the ratio (run loop / reference;
// 1.0 means as fast as the bare mechanism).

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <uv.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "kavrone/runloop.h"

namespace {

constexpr int callables_per_iteration = 100000;

// Where the scheduler puts the threads decides the result more than either mechanism does:
// a producer that shares the consumer's core runs ahead and hands over huge batches, one on
// another core wakes the consumer for nearly every callable, and a round lands in one regime
// or the other by chance (single rounds of the same code differed by 8x). The consumers of
// both mechanisms therefore run on one core and a lone producer on another, the last two
// cores this process may use, so that every round measures a hand-over between two cores.
// Several producers stay free: they spread over the other cores as they would in use.
struct cores {
  int consumer = -1;
  int producer = -1;
};

cores pick_cores() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
  std::vector<int> ids;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) ids.push_back(cpu);
  }
  if (ids.size() < 2) return {};
  return {ids[ids.size() - 1], ids[ids.size() - 2]};
}

const cores pinned = pick_cores();

void pin(std::thread& thread, int cpu) {
  if (cpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  pthread_setaffinity_np(thread.native_handle(), sizeof set, &set);
}

// The reference: what one would write with libuv alone. Its own loop on its own thread;
// the wake-up swaps the whole queue out under the lock and runs it.
class bare_async_queue {
public:
  bare_async_queue() {
    uv_loop_init(&loop_);
    uv_async_init(&loop_, &wake_, &bare_async_queue::on_wake);
    wake_.data = this;
    thread_ = std::thread([this] { uv_run(&loop_, UV_RUN_DEFAULT); });
    pin(thread_, pinned.consumer);
  }
  ~bare_async_queue() {
    dispatch([this] { uv_close(reinterpret_cast<uv_handle_t*>(&wake_), nullptr); });
    thread_.join();
    uv_loop_close(&loop_);
  }

  // Any thread.
  void dispatch(std::function<void()> callable) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(std::move(callable));
    }
    uv_async_send(&wake_);
  }

private:
  static void on_wake(uv_async_t* handle) {
    auto* self = static_cast<bare_async_queue*>(handle->data);
    std::deque<std::function<void()>> batch;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      batch.swap(self->queue_);
    }
    for (auto& callable : batch) callable();
  }

  uv_loop_t loop_{};
  uv_async_t wake_{};
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  std::thread thread_;
};

// The run loop on a thread of its own for the whole program.
class runloop_thread {
public:
  runloop_thread() {
    kavrone::runloop::shared();  // created before the thread starts running it
    thread_ = std::thread([] { kavrone::runloop::shared().run(kavrone::runloop::normal); });
    pin(thread_, pinned.consumer);
  }
  ~runloop_thread() {
    kavrone::runloop::shared().dispatch([] { kavrone::runloop::shared().stop(); });
    thread_.join();
  }
  void dispatch(std::function<void()> callable) { kavrone::runloop::shared().dispatch(std::move(callable)); }

private:
  std::thread thread_;
};

// One round: `total` callables handed over by `producers` threads, from the first thread's
// start until the consumer has run the last one. Seconds.
template <typename Queue>
double timed_round(Queue* queue, int producers, int per_producer) {
  const int total = per_producer * producers;
  int ran = 0;  // consumer thread only
  std::atomic<bool> finished{false};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&] {
      for (int i = 0; i < per_producer; ++i) {
        queue->dispatch([&] {
          if (++ran == total) {
            finished.store(true);
            finished.notify_one();
          }
        });
      }
    });
    if (producers == 1) pin(threads.back(), pinned.producer);
  }
  for (auto& t : threads) t.join();
  finished.wait(false);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct outcome {
  double ours_rate;       // median callables/s
  double reference_rate;  // median callables/s
  double ratio;           // median of the rounds' ratios
  double low, high;       // the rounds' smallest and largest ratio
};
std::map<int, outcome> outcomes;  // by number of producers

// The machines these run on are shared and their speed drifts, at times for seconds on end.
// Each iteration is therefore one pair of rounds, the run loop's and the reference's back to
// back (which goes first alternates), and the ratio printed is the median of the pairs'
// ratios: a slow spell then moves a few pairs, not the result. A pair that is not timed
// first pays for the threads' and the queues' first allocations.
void paired_rounds(benchmark::State& state, runloop_thread* ours, bare_async_queue* reference) {
  const int producers = static_cast<int>(state.range(0));
  const int per_producer = callables_per_iteration / producers;
  const int total = per_producer * producers;
  timed_round(ours, producers, per_producer);
  timed_round(reference, producers, per_producer);
  std::vector<double> ours_seconds, reference_seconds, ratios;
  bool ours_first = true;
  for (auto _ : state) {
    double a, b;
    if (ours_first) {
      a = timed_round(ours, producers, per_producer);
      b = timed_round(reference, producers, per_producer);
    } else {
      b = timed_round(reference, producers, per_producer);
      a = timed_round(ours, producers, per_producer);
    }
    ours_first = !ours_first;
    state.SetIterationTime(a);
    ours_seconds.push_back(a);
    reference_seconds.push_back(b);
    ratios.push_back(b / a);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * total);
  state.counters["reference_ms"] = median(reference_seconds) * 1e3;
  state.counters["ratio"] = median(ratios);
  outcomes[producers] = {total / median(ours_seconds), total / median(reference_seconds), median(ratios),
                         *std::min_element(ratios.begin(), ratios.end()),
                         *std::max_element(ratios.begin(), ratios.end())};
}

}  // namespace

int main(int argc, char** argv) {
  runloop_thread loop;
  bare_async_queue reference;

  for (int producers : {1, 8}) {
    benchmark::RegisterBenchmark("dispatch/runloop_vs_bare_libuv_async_mutex_queue",
                                 [&loop, &reference](benchmark::State& s) { paired_rounds(s, &loop, &reference); })
        ->Arg(producers)
        ->Iterations(31)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\nDispatch throughput, run loop against a bare libuv async handle with a mutex-guarded queue\n"
              "(medians of paired rounds; ratio = run loop / reference, 1.0 means as fast as the bare mechanism;\n"
              "consumers on core %d, a lone producer on core %d):\n",
              pinned.consumer, pinned.producer);
  for (const auto& [producers, o] : outcomes) {
    std::printf("  %d producer thread%s: run loop %.3g callables/s, reference %.3g callables/s, ratio %.2f"
                " (rounds %.2f..%.2f)\n",
                producers, producers == 1 ? " " : "s", o.ours_rate, o.reference_rate, o.ratio, o.low, o.high);
  }
  return 0;
}
