// Where the error of an evaluation lies: by ground-truth depth and by pixel position, gathered in
// the metrics' own pass over the pixels and summed over the pairs in pair order.
#pragma once

#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace grendlock {

// Sums over bins of ground-truth depth g: bin k holds k w <= g < (k + 1) w, the last bin every
// depth beyond. Counts exact, sums in double.
struct DepthBinSums {
  std::vector<uint64_t> pixels;
  std::vector<uint64_t> within;  // pixels where max(g / p, p / g) < 1.25, as delta1 counts them
  std::vector<double> absError;  // |g - p|
  std::vector<double> relError;  // |g - p| / g

  void reset(size_t bins);
  void add(const DepthBinSums& other);  // bin by bin; `other` has as many bins
};

// The most bins a profile takes: a bin width below 256 / kMaxDepthBins m ends in one open bin.
constexpr size_t kMaxDepthBins = 4096;

class ProfileMerger;

// The most positions a pair sent to a merger holds at a time (16 bytes each): its state is this
// block whatever its size.
constexpr size_t kPositionBlock = size_t{1} << 15;

// One pair's profile: its depth bins and, when asked, |g - p| at every pixel. computeMetrics
// (metrics.h) starts it for the pair's size and adds every scored pixel, a strip of columns at a
// time. On its own it keeps every position in `errors`; sent to a merger, a block at a time goes
// straight into the merger's sums instead.
class PairProfile {
 public:
  PairProfile(double binWidth, bool positions);

  // The positions go to `merger` as pair `pair`'s, which every pair of the merger's run must be
  // told before it starts.
  void sendTo(ProfileMerger* merger, size_t pair) {
    merger_ = merger;
    pair_ = pair;
    limit_ = kPositionBlock;  // from here on: expect may come before start
  }

  // The pair's size and the strips its pixels come in (each strip's rows in turn, each strip of
  // other columns). Sent to a merger, the pair takes its place among the pairs of its size here,
  // once; nothing done with the pixels after it throws.
  void start(int32_t width, int32_t height, size_t strips = 1);
  // Room for `scored` positions ahead of the pair (a block's at most, when sent to a merger), so
  // that adding them never grows the buffer; without the memory the buffer grows as it goes, and
  // fails where it would anyway.
  void expect(size_t scored) noexcept;
  bool positions() const { return positions_; }

  // The scored pixel at row-major `index`, ground truth g (valid) and filled prediction p, with
  // the metrics' own absolute difference (float) and the extras' delta1 test.
  void add(size_t index, float g, float p) {
    const float a = std::fabs(g - p);
    const size_t bin = binOf(g);
    const double gd = g, pd = p;
    bins.pixels[bin] += 1;
    bins.within[bin] += pd > 0.0 && (gd > pd ? gd : pd) < 1.25 * (gd < pd ? gd : pd) ? 1u : 0u;
    bins.absError[bin] += static_cast<double>(a);
    bins.relError[bin] += static_cast<double>(a) / gd;
    if (collect_) keep(index, a);
  }

  // Adds the pixels given to it as add would, in the same order and with the same bits: the
  // current bin's sums are held until a pixel of another bin comes (a pair's pixels mostly
  // follow on in one bin), and the bin is told by its edges rather than by a division. Its sums
  // are in the profile once finish() is called; a pair that throws on the way is not scored.
  class Adder {
   public:
    explicit Adder(PairProfile& profile) : profile_(profile) { enter(0); }
    // The end of a strip.
    void finish() {
      leave();
      profile_.endStrip();
    }
    Adder(const Adder&) = delete;
    Adder& operator=(const Adder&) = delete;

    void add(size_t index, float g, float p) {
      const float a = std::fabs(g - p);
      if (!(g >= low_ && g < high_)) move(g);
      const double gd = g, pd = p;
      pixels_ += 1;
      within_ += pd > 0.0 && (gd > pd ? gd : pd) < 1.25 * (gd < pd ? gd : pd) ? 1u : 0u;
      absError_ += static_cast<double>(a);
      relError_ += static_cast<double>(a) / gd;
      if (profile_.collect_) profile_.keep(index, a);
    }

   private:
    // Inline, as is all of it, so that the sums stay in registers: a call would take their address.
    void move(float g) {
      leave();
      enter(profile_.binOf(g));
    }
    void enter(size_t bin) {
      bin_ = bin;
      pixels_ = profile_.bins.pixels[bin];
      within_ = profile_.bins.within[bin];
      absError_ = profile_.bins.absError[bin];
      relError_ = profile_.bins.relError[bin];
      low_ = profile_.binStart(bin);
      // The last bin is open: infinity itself falls outside and is placed again each time.
      high_ = bin < profile_.lastBin_ ? profile_.binStart(bin + 1)
                                      : std::numeric_limits<float>::infinity();
    }
    void leave() {
      profile_.bins.pixels[bin_] = pixels_;
      profile_.bins.within[bin_] = within_;
      profile_.bins.absError[bin_] = absError_;
      profile_.bins.relError[bin_] = relError_;
    }

    PairProfile& profile_;
    size_t bin_ = 0;
    float low_ = 0.0f, high_ = 0.0f;  // the floats of bin_
    uint64_t pixels_ = 0, within_ = 0;
    double absError_ = 0.0, relError_ = 0.0;
  };

  // |g - p| of one scored pixel at row-major `index`.
  struct PositionError {
    // Made in place: a whole copy of a temporary would read back its two stores as one load,
    // which the processor can't forward, a stall a scored pixel.
    PositionError(size_t at, float e) : index(at), error(e) {}
    size_t index;
    float error;
  };

  int32_t width = 0;
  int32_t height = 0;
  DepthBinSums bins;
  // The scored pixels only, each once: a sparse ground truth costs its own pixels, not the frame's.
  // Sent to a merger, those of the current strip not yet sent.
  std::vector<PositionError> errors;

 private:
  void keep(size_t index, float error) {
    if (errors.size() == limit_) send(false);
    errors.emplace_back(index, error);
  }
  void endStrip();
  void send(bool endOfStrip);

  size_t binOf(float g) const {
    const double quotient = static_cast<double>(g) / binWidth_;
    return quotient < static_cast<double>(lastBin_) ? static_cast<size_t>(quotient) : lastBin_;
  }
  // The least float that binOf puts in `bin` or above.
  float binStart(size_t bin) const;

  double binWidth_;
  size_t lastBin_;
  bool positions_;
  bool collect_ = false;  // the positions are kept: asked for, and counted by the merger if sent
  ProfileMerger* merger_ = nullptr;
  size_t pair_ = 0;
  size_t strip_ = 0;                                   // the strip the pixels come from
  size_t limit_ = std::numeric_limits<size_t>::max();  // the positions held before they are sent
};

// The per-position sums of the pairs of one size.
struct PositionSums {
  int32_t width = 0;
  int32_t height = 0;
  size_t pairs = 0;              // the scored pairs of this size
  std::vector<double> absError;  // row-major sums of |g - p|
  std::vector<uint32_t> scored;  // the pairs that scored each position
};

// The profile of a whole evaluation.
struct ErrorProfile {
  double binWidth = 0.0;
  DepthBinSums bins;
  // The positions of the most common size among the scored pairs (the first seen of equals);
  // only the first kProfileSizes sizes seen are counted. Empty when no pair was scored.
  PositionSums positions;
  bool outOfMemory = false;  // memory ran out for some pair's positions, which are then missing
};

constexpr size_t kProfileSizes = 16;

// Adds the pairs' profiles in pair order, whichever thread scored them, so that every sum is the
// same whatever the number of workers. A pair more than `window` ahead of the next to add waits
// for it, so at most `window` pairs' profiles are held.
//
// The positions are added as the pairs send them (PairProfile::sendTo), never held for a whole
// pair: the pairs of one size add each strip of columns in pair order, each waiting for the pairs
// before it to be done with the strip, so each position's sum takes its terms in pair order. A
// pair takes its place among the pairs of its size when the pairs before it have taken theirs
// (or were given), which decides whether its size is among the first kProfileSizes sizes of
// scored pairs before any of its positions is added.
class ProfileMerger {
 public:
  ProfileMerger(double binWidth, size_t window);

  // Pair i's profile, or null for a pair that was not scored. Every pair below the largest one
  // given must be given once, and the next one to add must not be waiting: tasks started in
  // pair order that all give their pair meet both. Never throws.
  void add(size_t i, PairProfile* profile);

  // The sums once every pair has been given.
  ErrorProfile take();

 private:
  friend class PairProfile;

  // The positions of one size, with the pairs that take part in them.
  struct Size {
    PositionSums sums;
    std::vector<uint32_t> turn;  // by strip: how many of the members are done with it
    uint32_t members = 0;        // the pairs of this size that started, in pair order
    uint32_t unresolved = 0;     // members not yet given
    size_t firstScored = std::numeric_limits<size_t>::max();
    bool spoiled = false;  // positions of a pair that was then not scored are in the sums
  };
  struct Slot {
    bool ready = false;
    bool scored = false;
    bool placed = false;   // started (or given) as far as the positions go
    Size* size = nullptr;  // when its positions are counted
    uint32_t member = 0;   // its place among the size's pairs
    size_t passed = 0;     // the strips it is done with
    bool sent = false;     // a position of it is in the sums
    PairProfile profile{1.0, false};
  };
  void merge(PairProfile& profile);
  // For PairProfile: pair i starts a pair of this size in `strips` strips; whether its positions
  // are counted. Never throws.
  bool begin(size_t i, int32_t width, int32_t height, size_t strips);
  // For PairProfile: adds pair i's positions of `strip`, once the pairs before it are done with
  // the strip; at `endOfStrip` this pair is done with it too.
  void send(size_t i, size_t strip, const std::vector<PairProfile::PositionError>& errors,
            bool endOfStrip);
  void resolve(Slot& slot, size_t i, bool scored, std::unique_lock<std::mutex>& lock);
  void advancePlaced();

  std::mutex mutex_;
  std::condition_variable advanced_;
  size_t next_ = 0;
  size_t placed_ = 0;  // the pairs below this one are placed or given
  // One thread at a time merges, outside the lock, so that the others go on to their next pair.
  bool merging_ = false;
  std::vector<Slot> slots_;
  ErrorProfile result_;
  std::vector<std::unique_ptr<Size>> sizes_;
};

}  // namespace grendlock
