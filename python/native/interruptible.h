// Long native work called from Python, kept interruptible: the work runs on its own thread while
// the interpreter's thread checks for signals, so Ctrl-C ends it within a fraction of a second.
#pragma once

#include <pybind11/pybind11.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

// What the work and the waiting thread share.
class RunControl {
 public:
  // The work says how far it is; false once the caller wants it to end, at its next chance.
  bool report(size_t done, size_t total) {
    done_.store(done);
    total_.store(total);
    reported_.store(true);
    return !stop_.load();
  }
  bool reported() const { return reported_.load(); }
  bool stopRequested() const { return stop_.load(); }
  void requestStop() { stop_.store(true); }
  size_t done() const { return done_.load(); }
  size_t total() const { return total_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<size_t> done_{0};
  std::atomic<size_t> total_{0};
  std::atomic<bool> reported_{false};
};

// Runs work(control) on a new thread and waits for it without the interpreter lock, taking the
// lock every 50 ms to let Python handle signals (Ctrl-C raises KeyboardInterrupt) and, about ten
// times a second and once at the end, to call `progress(done, total)` unless it is None (only
// once the work has reported: before, there is nothing to say). A Python
// exception from either asks the work to stop, waits for it to end and is then raised; an
// exception of the work is raised as pybind11 translates it. Call with the interpreter lock held.
// Only the interpreter's main thread sees signals; on another thread Ctrl-C reaches the main one.
template <typename Work>
void runInterruptibly(Work&& work, const pybind11::object& progress) {
  namespace py = pybind11;
  using Clock = std::chrono::steady_clock;
  RunControl control;
  std::mutex mutex;
  std::condition_variable ended;
  bool finished = false;
  std::exception_ptr failure;
  const auto body = [&] {
    try {
      work(control);
    } catch (...) {
      failure = std::current_exception();
    }
    const std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    ended.notify_all();
  };
  std::optional<py::error_already_set> raised;  // destroyed with the lock held again
  // With the lock: the signal handlers, then the progress callback when it is due.
  const auto callPython = [&](bool signals, bool withProgress) {
    py::gil_scoped_acquire acquire;
    try {
      if (signals && PyErr_CheckSignals() != 0) throw py::error_already_set();
      if (withProgress && !progress.is_none() && control.reported())
        progress(control.done(), control.total());
    } catch (py::error_already_set& e) {
      raised.emplace(std::move(e));
      control.requestStop();
    }
  };
  {
    py::gil_scoped_release release;
    std::thread thread;
    try {
      thread = std::thread(body);
    } catch (const std::system_error&) {
      body();  // no thread to be had: the work runs here, deaf to Ctrl-C until it ends
    }
    if (thread.joinable()) {
      auto lastProgress = Clock::now();
      std::unique_lock<std::mutex> lock(mutex);
      while (!finished) {
        ended.wait_for(lock, std::chrono::milliseconds(50));
        if (finished || raised) continue;
        lock.unlock();
        const auto now = Clock::now();
        const bool due = now - lastProgress >= std::chrono::milliseconds(100);
        if (due) lastProgress = now;
        callPython(true, due);
        lock.lock();
      }
      lock.unlock();
      thread.join();
    }
    if (!raised && !failure) callPython(false, true);
  }
  if (raised) throw std::move(*raised);
  if (failure) std::rethrow_exception(failure);
}
