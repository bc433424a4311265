// Dispatch throughput of the run loop: callables handed over from 1 and from 8 threads
// and run on the loop thread, against a bare libuv async handle with a mutex-guarded queue
// measured in the same run. The summary at the end prints the ratio (run loop / reference;
// 1.0 means as fast as the bare mechanism).

#include <benchmark/benchmark.h>
#include <uv.h>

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

constexpr int callables_per_iteration = 200000;

// The reference: what one would write with libuv alone. Its own loop on its own thread;
// the wake-up swaps the whole queue out under the lock and runs it.
class bare_async_queue {
public:
  bare_async_queue() {
    uv_loop_init(&loop_);
    uv_async_init(&loop_, &wake_, &bare_async_queue::on_wake);
    wake_.data = this;
    thread_ = std::thread([this] { uv_run(&loop_, UV_RUN_DEFAULT); });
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
  }
  ~runloop_thread() {
    kavrone::runloop::shared().dispatch([] { kavrone::runloop::shared().stop(); });
    thread_.join();
  }
  void dispatch(std::function<void()> callable) { kavrone::runloop::shared().dispatch(std::move(callable)); }

private:
  std::thread thread_;
};

// Callables per second, by mechanism and number of producer threads.
std::map<std::pair<std::string, int>, double> rates;

template <typename Queue>
void dispatch_throughput(benchmark::State& state, Queue* queue, const std::string& name) {
  const int producers = static_cast<int>(state.range(0));
  const int per_producer = callables_per_iteration / producers;
  const int total = per_producer * producers;
  double seconds = 0;
  for (auto _ : state) {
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
    }
    for (auto& t : threads) t.join();
    finished.wait(false);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  const double items = static_cast<double>(state.iterations()) * total;
  state.SetItemsProcessed(static_cast<std::int64_t>(items));
  rates[{name, producers}] = items / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  runloop_thread loop;
  bare_async_queue reference;

  for (int producers : {1, 8}) {
    benchmark::RegisterBenchmark("dispatch/runloop", [&loop](benchmark::State& s) {
      dispatch_throughput(s, &loop, "runloop");
    })->Arg(producers)->UseRealTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("dispatch/bare_libuv_async_mutex_queue", [&reference](benchmark::State& s) {
      dispatch_throughput(s, &reference, "reference");
    })->Arg(producers)->UseRealTime()->Unit(benchmark::kMillisecond);
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  std::printf("\nDispatch throughput, run loop against a bare libuv async handle with a mutex-guarded queue:\n");
  for (int producers : {1, 8}) {
    const auto ours = rates.find({"runloop", producers});
    const auto theirs = rates.find({"reference", producers});
    if (ours == rates.end() || theirs == rates.end()) continue;
    std::printf("  %d producer thread%s: run loop %.3g callables/s, reference %.3g callables/s, ratio %.2f\n", producers,
                producers == 1 ? " " : "s", ours->second, theirs->second, ours->second / theirs->second);
  }
  return 0;
}
