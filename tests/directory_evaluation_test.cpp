// Tests of the evaluation of two directories: listing failures, pairing by position, failing
// pairs, the worker pool (its threads, progress, cancelling, stopping at a failure) and the memory
// of its listings.
#include "directory_evaluation.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures.h"
#include "reference_model.h"

using namespace grendlock;

namespace {

using fixtures::sameBits;
using fixtures::TempDir;
using fixtures::writeGray16;

// Bytes this process has read through read() and its kin, all threads together.
long long bytesRead() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return -1;
}

// Threads of this process.
size_t threadCount() { return fixtures::listDir("/proc/self/task").size(); }

std::vector<uint16_t> randomSamples(std::mt19937& rng, size_t count, double holeShare) {
  std::uniform_int_distribution<int> sample(1, 65535);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<uint16_t> s(count);
  for (auto& x : s) x = unit(rng) < holeShare ? 0 : static_cast<uint16_t>(sample(rng));
  return s;
}

// The model's error vector of a pair of sample grids, the prediction filled first.
std::vector<float> modelErrors(const std::vector<uint16_t>& gt, const std::vector<uint16_t>& pred,
                               int w, int h) {
  std::vector<float> g(gt.size()), p(pred.size());
  for (size_t k = 0; k < g.size(); ++k) g[k] = model::sampleToDepth(gt[k]);
  for (size_t k = 0; k < p.size(); ++k) p[k] = model::sampleToDepth(pred[k]);
  model::fillHoles(p, w, h);
  return model::depthError(g, p, w, h);
}

std::string name5(size_t i) {
  char text[16];
  std::snprintf(text, sizeof text, "%05zu.png", i);
  return text;
}

// ---------------------------------------------------------------- listing

TEST(DirectoryListing, FailuresNameTheSideAndTheReason) {
  TempDir dir;
  fixtures::makeDir(dir / "gt");
  fixtures::makeDir(dir / "pred");
  fixtures::makeDir(dir / "three");
  fixtures::makeDir(dir / "empty");
  fixtures::makeDir(dir / "empty2");
  for (const char* name : {"a.png", "b.png"}) fixtures::writeFlat16(dir / "gt/" + name, 2, 2, 300);
  for (const char* name : {"a.png", "b.png", "c.png"})
    fixtures::writeFlat16(dir / "three/" + name, 2, 2, 300);
  fixtures::writeFile(dir / "file", "not a directory");
  struct Case {
    std::string gt, pred;
    DirectoryFailure failure;
    int error;
    int gtCount, predCount;
  };
  const Case cases[] = {
      // The ground truth is listed and judged first, whatever the prediction's side.
      {dir / "file", dir / "missing", DirectoryFailure::GroundTruthListing, ENOTDIR, -1, -1},
      {dir / "missing", dir / "file", DirectoryFailure::GroundTruthListing, ENOENT, -1, -1},
      {dir / "gt", dir / "missing", DirectoryFailure::PredictionListing, ENOENT, 2, -1},
      {dir / "gt", dir / "file", DirectoryFailure::PredictionListing, ENOTDIR, 2, -1},
      {dir / "gt", dir / "three", DirectoryFailure::CountMismatch, 0, 2, 3},
      {dir / "three", dir / "gt", DirectoryFailure::CountMismatch, 0, 3, 2},
      {dir / "empty", dir / "empty2", DirectoryFailure::NoPairs, 0, 0, 0},
  };
  for (const auto& c : cases) {
    DirectoryEvaluation run;
    evaluateDirectories(c.gt, c.pred, EvaluationOptions(), run);
    EXPECT_EQ(run.failure, c.failure) << c.gt << " " << c.pred;
    EXPECT_EQ(run.listingError, c.error) << c.gt << " " << c.pred;
    EXPECT_EQ(run.groundTruthCount, c.gtCount) << c.gt << " " << c.pred;
    EXPECT_EQ(run.predictionCount, c.predCount) << c.gt << " " << c.pred;
    EXPECT_TRUE(run.names.empty() && run.table.empty() && run.failed.empty());
  }
}

// Every run frees both listings: a leak of their names or arrays grows the heap run by run.
// (Under the sanitizers, whose allocator this count does not see, LeakSanitizer checks it.)
TEST(DirectoryListing, MemoryFreedOverRepeatedRuns) {
  TempDir dir;
  for (const char* side : {"gt", "pred", "more", "e1", "e2"}) fixtures::makeDir(dir / side);
  fixtures::writeFlat16(dir / "gt/00000.png", 4, 3, 300);
  for (size_t i = 0; i < 800; ++i) {
    const std::string name = "a_long_name_that_takes_room_in_a_listing_" + name5(i);
    fixtures::writeFile(dir / "more/" + name, "");
  }
  fixtures::writeFlat16(dir / "pred/00000.png", 4, 3, 310);
  const auto runs = [&] {
    for (int k = 0; k < 100; ++k) {
      DirectoryEvaluation run;
      evaluateDirectories(dir / "more", dir / "gt", EvaluationOptions(), run);  // count mismatch
      ASSERT_EQ(run.failure, DirectoryFailure::CountMismatch);
      evaluateDirectories(dir / "e1", dir / "e2", EvaluationOptions(), run);  // nothing listed
      ASSERT_EQ(run.failure, DirectoryFailure::NoPairs);
      EvaluationOptions threads;
      threads.workers = 2;
      evaluateDirectories(dir / "gt", dir / "pred", threads, run);  // one pair scored
      ASSERT_EQ(run.failure, DirectoryFailure::None);
    }
  };
  runs();  // the heap grows to what a run needs, once
  const size_t before = mallinfo2().uordblks;
  runs();
  const size_t after = mallinfo2().uordblks;
  EXPECT_LT(after, before + 64 * 1024) << before << " -> " << after;
}

// ---------------------------------------------------------------- pairing

TEST(DirectoryPairing, EachPairJoinsItsOwnFilesByPosition) {
  // The predictions' names differ from the ground truth's, and two of them are named like
  // another pair's ground truth: a pair must read its own prediction, not one of its name.
  TempDir dir;
  fixtures::makeDir(dir / "gt");
  fixtures::makeDir(dir / "pred");
  const std::vector<std::string> gtNames = {"a.png", "b.png", "c.png", "d.png"};
  const std::vector<std::string> predNames = {"B.png", "a.png", "b.png", "x.png"};  // byte order
  const int w = 23, h = 11;
  std::mt19937 rng(4);
  std::vector<std::vector<uint16_t>> gt, pred;
  for (size_t i = 0; i < gtNames.size(); ++i) {
    gt.push_back(randomSamples(rng, w * h, 0.5));
    pred.push_back(randomSamples(rng, w * h, 0.1));
    fixtures::writeGray16(dir / "gt/" + gtNames[i], w, h, gt[i]);
    fixtures::writeGray16(dir / "pred/" + predNames[i], w, h, pred[i]);
  }
  for (unsigned workers : {1u, 3u}) {
    EvaluationOptions options;
    options.workers = workers;
    DirectoryEvaluation run;
    evaluateDirectories(dir / "gt", dir / "pred", options, run);
    ASSERT_EQ(run.failure, DirectoryFailure::None);
    EXPECT_EQ(run.names, (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(run.groundTruthFiles, gtNames);
    EXPECT_EQ(run.predictionFiles, predNames);
    ASSERT_EQ(run.table.size(), gtNames.size());
    for (size_t i = 0; i < gtNames.size(); ++i) {
      EXPECT_EQ(run.scored[i], i);
      EXPECT_TRUE(fixtures::sameBits(run.table[i], modelErrors(gt[i], pred[i], w, h)))
          << gtNames[i] << " with " << predNames[i] << ", workers " << workers;
    }
  }
}

// A protocol reaches every pair, and each scored pair carries its own counts: those of the pair
// evaluated alone.
TEST(DirectoryPairing, CarriesEveryScoredPairsCountsAndProtocol) {
  TempDir dir;
  fixtures::makeDir(dir / "gt");
  fixtures::makeDir(dir / "pred");
  std::mt19937 rng(4);
  std::uniform_int_distribution<int> sample(1, 20000);
  std::bernoulli_distribution hole(0.2);
  const int w = 23, h = 11;
  for (int k = 0; k < 6; ++k) {
    std::vector<uint16_t> g(w * h), p(w * h);
    for (auto& s : g) s = hole(rng) || hole(rng) ? 0 : static_cast<uint16_t>(sample(rng));
    for (auto& s : p) s = hole(rng) ? 0 : static_cast<uint16_t>(sample(rng));
    const std::string name = std::to_string(k) + ".png";
    writeGray16(dir / "gt/" + name, w, h, g);
    writeGray16(dir / "pred/" + name, w, h, k == 3 ? std::vector<uint16_t>(w * h, 0) : p);
  }
  fixtures::writeFile(dir / "pred/2.png", "no png");  // left out of the table
  EvaluationOptions options;
  options.stopAtFirstFailure = false;
  options.workers = 3;
  options.protocol.minDepth = 10.0f;
  options.protocol.crop = kEigenCrop;
  DirectoryEvaluation run;
  evaluateDirectories(dir / "gt", dir / "pred", options, run);
  ASSERT_EQ(run.failure, DirectoryFailure::None);
  ASSERT_EQ(run.scored, (std::vector<size_t>{0, 1, 3, 4, 5}));
  ASSERT_EQ(run.pixels.size(), 5u);
  ASSERT_EQ(run.predictionHoles.size(), 5u);
  for (size_t r = 0; r < run.scored.size(); ++r) {
    const std::string name = std::to_string(run.scored[r]) + ".png";
    PairResult pair;
    evaluatePair(dir / "gt/" + name, dir / "pred/" + name, pair, false, nullptr, options.protocol);
    EXPECT_EQ(run.pixels[r], pair.pixels) << name;
    EXPECT_EQ(run.predictionHoles[r], pair.predictionHoles) << name;
    EXPECT_TRUE(sameBits(run.table[r], pair.errors)) << name;
  }
  EXPECT_EQ(run.predictionHoles[2], run.pixels[2]);  // every scored pixel a hole
}

// ---------------------------------------------------------------- failing pairs

// Pairs failing in every way files can fail, among honest ones: the early one late in its
// decoding (a large prediction cut near its end), the later ones at once. Whatever the number of
// workers, every pair that can be scored is, with the bits of the pair alone, the failures are
// listed in pair order, and where the first failure ends the run it is the first in pair order.
TEST(FailingPairs, FromATableOfFilesTheSameAtAnyNumberOfWorkers) {
  TempDir dir;
  fixtures::makeDir(dir / "gt");
  fixtures::makeDir(dir / "pred");
  std::mt19937 rng(8);
  const size_t count = 16, w = 37, h = 21, bigW = 900, bigH = 600;
  struct Failing {
    size_t index;
    PairFailure failure;
    bool groundTruthRead;  // the failure names the ground truth's size
    std::function<void(const std::string& gt, const std::string& pred)> make;
  };
  const std::vector<Failing> failing = {
      {2, PairFailure::PredictionUnreadable, true,
       [&](const std::string& gt, const std::string& pred) {
         fixtures::writeGray16(gt, bigW, bigH, randomSamples(rng, bigW * bigH, 0.5));
         fixtures::writeGray16(pred, bigW, bigH, randomSamples(rng, bigW * bigH, 0.1));
         const std::string bytes = fixtures::readFile(pred);
         fixtures::writeFile(pred, bytes.substr(0, bytes.size() - 40));
       }},
      {5, PairFailure::GroundTruthUnreadable, false,
       [](const std::string& gt, const std::string&) {
         fixtures::writeFile(gt, fixtures::readFile(fixtures::badInput("text_file.png")));
       }},
      {6, PairFailure::PredictionFormat, true,
       [&](const std::string&, const std::string& pred) {
         fixtures::writeGray16(pred, w, h + 1, randomSamples(rng, w * (h + 1), 0.1));
       }},
      {9, PairFailure::NoValidGroundTruth, true,
       [&](const std::string& gt, const std::string&) { fixtures::writeFlat16(gt, w, h, 0); }},
      {11, PairFailure::PredictionUnreadable, true,  // listed by its name, and no file
       [](const std::string&, const std::string& pred) {
         ::unlink(pred.c_str());
         fixtures::makeDir(pred);
       }},
      {13, PairFailure::GroundTruthUnreadable, false,
       [](const std::string& gt, const std::string&) {
         fixtures::writeFile(gt, fixtures::readFile(fixtures::badInput("huge_text_chunk.png")));
       }},
  };
  for (size_t i = 0; i < count; ++i) {
    fixtures::writeGray16(dir / "gt/" + name5(i), w, h, randomSamples(rng, w * h, 0.6));
    fixtures::writeGray16(dir / "pred/" + name5(i), w, h, randomSamples(rng, w * h, 0.2));
  }
  for (const Failing& f : failing)
    f.make(dir / "gt/" + name5(f.index), dir / "pred/" + name5(f.index));

  for (const bool stop : {false, true}) {
    DirectoryEvaluation serial;
    for (const unsigned workers : {1u, 2u, 3u, 8u}) {
      SCOPED_TRACE(::testing::Message() << workers << " workers, stop " << stop);
      EvaluationOptions options;
      options.workers = workers;
      options.stopAtFirstFailure = stop;
      DirectoryEvaluation run;
      evaluateDirectories(dir / "gt", dir / "pred", options, run);
      EXPECT_EQ(run.failure, stop ? DirectoryFailure::PairFailed : DirectoryFailure::None);
      const size_t listed = stop ? 1 : failing.size();
      ASSERT_EQ(run.failed.size(), listed);
      for (size_t k = 0; k < listed; ++k) {
        const Failing& f = failing[k];
        EXPECT_EQ(run.failed[k].index, f.index);
        EXPECT_EQ(run.failed[k].failure, f.failure) << f.index << ": " << run.failed[k].reason;
        const int32_t width = f.groundTruthRead ? static_cast<int32_t>(f.index == 2 ? bigW : w) : 0;
        const int32_t height =
            f.groundTruthRead ? static_cast<int32_t>(f.index == 2 ? bigH : h) : 0;
        EXPECT_EQ(run.failed[k].width, width) << f.index;
        EXPECT_EQ(run.failed[k].height, height) << f.index;
      }
      // Scored: the pairs before the first failure, or every pair that doesn't fail.
      std::vector<size_t> scored;
      for (size_t i = 0; i < (stop ? failing[0].index : count); ++i)
        if (std::none_of(failing.begin(), failing.end(),
                         [i](const Failing& f) { return f.index == i; }))
          scored.push_back(i);
      ASSERT_EQ(run.scored, scored);
      ASSERT_EQ(run.table.size(), scored.size());
      for (size_t r = 0; r < scored.size(); ++r) {
        PairResult pair;
        ExtraMetrics extra;
        evaluatePair(dir / "gt/" + name5(scored[r]), dir / "pred/" + name5(scored[r]), pair, false,
                     &extra);
        EXPECT_TRUE(fixtures::sameBits(run.table[r], pair.errors)) << scored[r];
        EXPECT_EQ(std::memcmp(&run.extras[r], &extra, sizeof extra), 0) << scored[r];
        EXPECT_EQ(run.pixels[r], pair.pixels) << scored[r];
        EXPECT_EQ(run.predictionHoles[r], pair.predictionHoles) << scored[r];
      }
      if (workers == 1) {
        serial = run;
        continue;
      }
      for (size_t k = 0; k < listed; ++k) EXPECT_EQ(run.failed[k].reason, serial.failed[k].reason);
    }
  }
}

// ---------------------------------------------------------------- the worker pool

// Every task runs once, whatever the number of workers and whether progress is asked for; a
// task's false leaves every task before it run (and none after it with one worker), and the run
// is not cancelled by it.
TEST(WorkerPool, RunPairsRunsEveryTaskOnceAndStopsAfterAFalse) {
  const size_t count = 300;
  for (const unsigned workers : {1u, 2u, 3u, 8u})
    for (const bool withProgress : {false, true})
      for (const size_t stopAt : {count, size_t{0}, size_t{41}, count - 1}) {
        SCOPED_TRACE(::testing::Message()
                     << workers << " workers, progress " << withProgress << ", stop at " << stopAt);
        std::vector<std::atomic<int>> runs(count);
        EvaluationOptions options;
        options.workers = workers;
        const std::thread::id caller = std::this_thread::get_id();
        size_t lastDone = 0;
        if (withProgress)
          options.progress = [&](size_t done, size_t total) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            EXPECT_EQ(total, count);
            EXPECT_GE(done, lastDone);
            lastDone = done;
            return true;
          };
        const bool finished = runPairs(count, options, [&](size_t i) {
          runs[i].fetch_add(1);
          return i != stopAt;
        });
        EXPECT_TRUE(finished);
        for (size_t i = 0; i < count; ++i) {
          if (i <= stopAt) {
            EXPECT_EQ(runs[i].load(), 1) << i;
          } else {
            EXPECT_LE(runs[i].load(), workers == 1 ? 0 : 1) << i;
          }
        }
      }
}

// A progress callback's false cancels: runPairs says so, on any number of workers, and the tasks
// still waiting are never started.
TEST(WorkerPool, RunPairsCancelledByTheProgressCallback) {
  const size_t count = 100000;
  for (const unsigned workers : {1u, 2u, 8u}) {
    SCOPED_TRACE(::testing::Message() << workers << " workers");
    std::atomic<size_t> started{0};
    EvaluationOptions options;
    options.workers = workers;
    size_t calls = 0;
    options.progress = [&](size_t, size_t) {
      ++calls;
      return false;
    };
    const bool finished = runPairs(count, options, [&](size_t) {
      started.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      return true;
    });
    EXPECT_FALSE(finished);
    EXPECT_EQ(calls, 1u);
    EXPECT_LT(started.load(), count / 2);
  }
}

// Many pairs, each a hard link to one of two files of random samples: cheap to make, some
// milliseconds each to score, so that a run lasts long past the first progress report.
struct ManyPairs {
  TempDir dir;
  size_t count;
  long long pairBytes;  // what reading one pair's two files costs
  ManyPairs(size_t pairs, size_t badPrediction = SIZE_MAX) : count(pairs) {
    fixtures::makeDir(dir / "gt");
    fixtures::makeDir(dir / "pred");
    std::mt19937 rng(6);
    const size_t w = 640, h = 480;
    fixtures::writeGray16(dir / "g.png", w, h, randomSamples(rng, w * h, 0.7));
    fixtures::writeGray16(dir / "p.png", w, h, randomSamples(rng, w * h, 0.05));
    pairBytes = static_cast<long long>(fixtures::readFile(dir / "g.png").size() +
                                       fixtures::readFile(dir / "p.png").size());
    for (size_t i = 0; i < pairs; ++i) {
      if (::link((dir / "g.png").c_str(), (dir / "gt/" + name5(i)).c_str()) != 0)
        throw std::runtime_error("link");
      if (i == badPrediction)
        fixtures::writeFile(dir / "pred/" + name5(i), "not a PNG");
      else if (::link((dir / "p.png").c_str(), (dir / "pred/" + name5(i)).c_str()) != 0)
        throw std::runtime_error("link");
    }
  }
};

// The progress callback runs on the calling thread while the workers work: it sees every one of
// them, as many as asked (one included), and its false stops them within a pair or two each.
TEST(WorkerPool, ThreadsAsAskedReportProgressAndStopWhenCancelled) {
  ManyPairs pairs(1000);
  // ThreadSanitizer starts a helper thread of its own with the first one: counted among the idle.
  std::thread([] {}).join();
  for (unsigned workers : {1u, 2u, 3u, 8u}) {
    const size_t idle = threadCount();
    size_t mostThreads = 0, calls = 0, doneAtCancel = 0;
    long long readAtCancel = 0;
    bool cancelled = false;
    EvaluationOptions options;
    options.workers = workers;
    options.progress = [&](size_t done, size_t total) {
      ++calls;
      EXPECT_FALSE(cancelled) << "called again after it cancelled";
      EXPECT_EQ(total, pairs.count);
      EXPECT_LT(done, total);
      mostThreads = std::max(mostThreads, threadCount() - idle);
      // Once every worker is seen (or half the pairs are done, which fails below): cancel.
      if (mostThreads < workers && done < total / 2) return true;
      cancelled = true;
      doneAtCancel = done;
      readAtCancel = bytesRead();
      return false;
    };
    DirectoryEvaluation run;
    evaluateDirectories(pairs.dir / "gt", pairs.dir / "pred", options, run);
    const long long readAfter = bytesRead() - readAtCancel;
    EXPECT_EQ(mostThreads, workers);
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(run.failure, DirectoryFailure::Cancelled) << workers;
    EXPECT_TRUE(run.table.empty() && run.failed.empty());
    // Each worker finishes the pair it holds, and may just have taken one more.
    EXPECT_LE(readAfter, static_cast<long long>(2 * workers) * pairs.pairBytes)
        << workers << " workers, " << doneAtCancel << " pairs done at the cancel, "
        << readAfter / pairs.pairBytes << " read after it";
    EXPECT_EQ(threadCount(), idle);
  }
}

TEST(WorkerPool, ProgressEndsWithEveryPairDone) {
  ManyPairs pairs(24);
  for (unsigned workers : {1u, 4u}) {
    std::vector<std::pair<size_t, size_t>> calls;
    EvaluationOptions options;
    options.workers = workers;
    options.progress = [&](size_t done, size_t total) {
      calls.emplace_back(done, total);
      return true;
    };
    DirectoryEvaluation run;
    evaluateDirectories(pairs.dir / "gt", pairs.dir / "pred", options, run);
    EXPECT_EQ(run.failure, DirectoryFailure::None);
    EXPECT_EQ(run.table.size(), pairs.count);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), std::make_pair(pairs.count, pairs.count));
    for (size_t k = 1; k < calls.size(); ++k) EXPECT_LE(calls[k - 1].first, calls[k].first);
  }
}

// The pairs after a failing one are not read: the workers stop within a pair or two each.
TEST(WorkerPool, FirstFailureStopsTheWorkers) {
  const size_t bad = 3;
  ManyPairs pairs(2000, bad);
  for (unsigned workers : {1u, 4u}) {
    EvaluationOptions options;
    options.workers = workers;
    DirectoryEvaluation run;
    const long long before = bytesRead();
    evaluateDirectories(pairs.dir / "gt", pairs.dir / "pred", options, run);
    const long long read = bytesRead() - before;
    ASSERT_EQ(run.failure, DirectoryFailure::PairFailed);
    ASSERT_EQ(run.failed.size(), 1u);
    EXPECT_EQ(run.failed[0].index, bad);
    EXPECT_EQ(run.failed[0].failure, PairFailure::PredictionUnreadable);
    EXPECT_EQ(run.table.size(), bad);
    EXPECT_LE(read, static_cast<long long>(bad + 1 + 2 * workers) * pairs.pairBytes)
        << workers << " workers read " << read / pairs.pairBytes << " pairs";
  }
}

// Every field of an evaluation, the floats by their bits.
std::string evaluationText(const DirectoryEvaluation& run) {
  std::ostringstream text;
  text << static_cast<int>(run.failure) << " " << run.groundTruthCount << " " << run.predictionCount
       << "\n";
  for (const std::string& name : run.names) text << name << ",";
  text << "\n";
  for (size_t r = 0; r < run.table.size(); ++r) {
    text << run.scored[r] << " " << run.pixels[r] << " " << run.predictionHoles[r] << ":";
    for (float v : run.table[r]) {
      uint32_t b;
      std::memcpy(&b, &v, sizeof b);
      text << " " << b;
    }
    const ExtraMetrics& e = run.extras[r];
    for (double v : {e.delta1, e.delta2, e.delta3, e.log10Mae, e.sqRel}) {
      uint64_t b;
      std::memcpy(&b, &v, sizeof b);
      text << " " << b;
    }
    text << "\n";
  }
  for (const FailedPair& f : run.failed)
    text << "failed " << f.index << " " << static_cast<int>(f.failure) << " " << f.width << "x"
         << f.height << " " << f.reason << "\n";
  return text.str();
}

// Pairs of other sizes, some of them failing at different stages (late in a cut prediction, at
// once for a ground truth that is no PNG): whatever the number of workers, the same table, bit
// for bit, and the same failures, the first in pair order where the first one ends the run.
TEST(WorkerPool, SameResultsWhateverTheirNumber) {
  TempDir dir;
  fixtures::makeDir(dir / "gt");
  fixtures::makeDir(dir / "pred");
  std::mt19937 rng(5);
  const size_t count = 40;
  for (size_t i = 0; i < count; ++i) {
    const size_t w = 20 + (i * 37) % 90, h = 10 + (i * 11) % 60;
    fixtures::writeGray16(dir / "gt/" + name5(i), w, h, randomSamples(rng, w * h, 0.6));
    const std::string pred = dir / "pred/" + name5(i);
    fixtures::writeGray16(pred, w, h, randomSamples(rng, w * h, 0.1));
    if (i == 9) {  // cut: fails only near the end of decoding
      const std::string bytes = fixtures::readFile(pred);
      fixtures::writeFile(pred, bytes.substr(0, bytes.size() - 40));
    }
    if (i == 21) fixtures::writeGray16(pred, w + 1, h, randomSamples(rng, (w + 1) * h, 0.1));
    if (i == 30) fixtures::writeFile(dir / "gt/" + name5(i), "fails at once");
  }
  const auto outcome = [&](unsigned workers, bool stop) {
    EvaluationOptions options;
    options.workers = workers;
    options.stopAtFirstFailure = stop;
    DirectoryEvaluation run;
    evaluateDirectories(dir / "gt", dir / "pred", options, run);
    return evaluationText(run);
  };
  for (bool stop : {true, false}) {
    const std::string serial = outcome(1, stop);
    const std::string firstFailure =
        "failed 9 " + std::to_string(static_cast<int>(PairFailure::PredictionUnreadable));
    EXPECT_NE(serial.find(firstFailure), std::string::npos) << serial;
    EXPECT_EQ(serial.find("failed 21") == std::string::npos, stop) << serial;
    EXPECT_EQ(serial.find("failed 30") == std::string::npos, stop) << serial;
    for (unsigned workers : {2u, 3u, 8u, 16u})
      for (int again = 0; again < 3; ++again)
        EXPECT_EQ(outcome(workers, stop), serial) << workers << " workers, stop " << stop;
  }
}

}  // namespace

// ---------------------------------------------------------------- explicit pairs

namespace {

// Pairs of other sizes, three failing at different stages.
struct MixedPairs {
  TempDir dir;
  MixedPairs() {
    fixtures::makeDir(dir / "gt");
    fixtures::makeDir(dir / "pred");
    std::mt19937 rng(8);
    for (size_t i = 0; i < 16; ++i) {
      const size_t w = 9 + (i * 13) % 40, h = 7 + (i * 5) % 30;
      fixtures::writeGray16(dir / "gt/" + name5(i), w, h, randomSamples(rng, w * h, 0.5));
      fixtures::writeGray16(dir / "pred/" + name5(i), w, h, randomSamples(rng, w * h, 0.2));
    }
    fixtures::writeFile(dir / "pred/" + name5(4), "not a PNG");
    fixtures::writeFlat16(dir / "gt/" + name5(7), 5, 5, 0);  // no valid depth
    fixtures::writeFlat16(dir / "pred/" + name5(11), 3, 3, 200);
  }
};

// The directory evaluation is the evaluation of the pairing's pairs, to the bit, whether the
// first failure stops it or not; only its files are the names where the pairs' are the paths.
TEST(ExplicitPairs, DirectoryEvaluationIsThePairingsPairs) {
  MixedPairs set;
  DirectoryPairs pairs;
  pairDirectories(set.dir / "gt", set.dir / "pred", pairs);
  ASSERT_EQ(pairs.failure, DirectoryFailure::None);
  for (bool stop : {true, false})
    for (unsigned workers : {1u, 4u}) {
      EvaluationOptions options;
      options.stopAtFirstFailure = stop;
      options.workers = workers;
      DirectoryEvaluation byDirectory, byPairs;
      evaluateDirectories(set.dir / "gt", set.dir / "pred", options, byDirectory);
      evaluatePairs(pairs.groundTruthPaths, pairs.predictionPaths, pairs.names, options, byPairs);
      EXPECT_EQ(evaluationText(byPairs), evaluationText(byDirectory)) << stop << " " << workers;
      EXPECT_EQ(byDirectory.failure, stop ? DirectoryFailure::PairFailed : DirectoryFailure::None);
      EXPECT_EQ(byDirectory.failed.size(), stop ? 1u : 3u);
      EXPECT_EQ(byPairs.groundTruthFiles, pairs.groundTruthPaths);
      EXPECT_EQ(byDirectory.groundTruthFiles, pairs.listing.groundTruthFiles);
    }
}

// Rows scored in chunks, each chunk alone, put together make the evaluation of all the pairs.
TEST(ExplicitPairs, RowsOfChunksAssembleToTheWholeRun) {
  MixedPairs set;
  DirectoryPairs pairs;
  pairDirectories(set.dir / "gt", set.dir / "pred", pairs);
  for (bool stop : {true, false}) {
    EvaluationOptions options;
    options.stopAtFirstFailure = stop;
    DirectoryEvaluation whole;
    evaluatePairs(pairs.groundTruthPaths, pairs.predictionPaths, pairs.names, options, whole);
    std::vector<PairRow> rows;
    const size_t cuts[] = {0, 3, 5, 12, 16};
    for (size_t k = 0; k + 1 < std::size(cuts); ++k) {
      const size_t begin = cuts[k], end = cuts[k + 1];
      const std::vector<std::string> gt(pairs.groundTruthPaths.begin() + begin,
                                        pairs.groundTruthPaths.begin() + end);
      const std::vector<std::string> pred(pairs.predictionPaths.begin() + begin,
                                          pairs.predictionPaths.begin() + end);
      std::vector<PairRow> chunk;
      options.workers = k == 2 ? 1 : 3;  // one worker: the chunk's pairs strictly in order
      ASSERT_TRUE(scorePairs(gt, pred, options, chunk));
      for (PairRow& row : chunk) rows.push_back(std::move(row));
    }
    // A stopped chunk starts no pair after its failure (on one worker, not even one in flight).
    EXPECT_EQ(!rows[8].reached, stop);
    DirectoryEvaluation assembled;
    assembled.names = pairs.names;
    assembled.groundTruthCount = assembled.predictionCount = 16;
    assembleRows(rows, stop, assembled);
    EXPECT_EQ(evaluationText(assembled), evaluationText(whole)) << stop;
  }
}

TEST(ExplicitPairs, ListsThatMakeNoPairs) {
  DirectoryEvaluation run;
  evaluatePairs({}, {}, {}, EvaluationOptions(), run);
  EXPECT_EQ(run.failure, DirectoryFailure::NoPairs);
  evaluatePairs({"a.png", "b.png"}, {"c.png"}, {"a", "b"}, EvaluationOptions(), run);
  EXPECT_EQ(run.failure, DirectoryFailure::CountMismatch);
  EXPECT_EQ(run.groundTruthCount, 2);
  EXPECT_EQ(run.predictionCount, 1);
  evaluatePairs({"a.png"}, {"c.png"}, {}, EvaluationOptions(), run);
  EXPECT_EQ(run.failure, DirectoryFailure::CountMismatch);
}

}  // namespace
