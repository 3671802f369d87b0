// The error profile's sums: a pair's bins, and the pairs merged in pair order.
#include "error_profile.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <utility>

namespace grendlock {

void DepthBinSums::reset(size_t bins) {
  pixels.assign(bins, 0);
  within.assign(bins, 0);
  absError.assign(bins, 0.0);
  relError.assign(bins, 0.0);
}

void DepthBinSums::add(const DepthBinSums& other) {
  for (size_t k = 0; k < pixels.size() && k < other.pixels.size(); ++k) {
    pixels[k] += other.pixels[k];
    within[k] += other.within[k];
    absError[k] += other.absError[k];
    relError[k] += other.relError[k];
  }
}

namespace {

// Enough bins of `width` to reach past the largest depth a 16-bit sample holds, 65535 / 256 m.
size_t binCount(double width) {
  const double bins = std::ceil(256.0 / width);
  return bins >= 1.0 && bins < static_cast<double>(kMaxDepthBins) ? static_cast<size_t>(bins)
                                                                  : kMaxDepthBins;
}

}  // namespace

PairProfile::PairProfile(double binWidth, bool positions)
    : binWidth_(binWidth), lastBin_(binCount(binWidth) - 1), positions_(positions) {}

void PairProfile::start(int32_t w, int32_t h) {
  width = w;
  height = h;
  bins.reset(lastBin_ + 1);
  errors.clear();
}

void PairProfile::expect(size_t scored) noexcept {
  if (!positions_) return;
  try {
    errors.reserve(scored);
  } catch (const std::exception&) {
  }
}

float PairProfile::binStart(size_t bin) const {
  if (bin == 0) return 0.0f;  // -0.0 as well: both compare equal to it
  // binOf never falls as g rises (the division is rounded, never reversed), so the start is found
  // from the bin's nominal edge by stepping a float at a time.
  const auto reaches = [&](float g) { return binOf(g) >= bin; };
  float g = static_cast<float>(static_cast<double>(bin) * binWidth_);
  if (!(g <= std::numeric_limits<float>::max())) g = std::numeric_limits<float>::max();
  while (g > 0.0f && reaches(g)) g = std::nextafter(g, 0.0f);
  while (!reaches(g)) g = std::nextafter(g, std::numeric_limits<float>::infinity());
  return g;
}

ProfileMerger::ProfileMerger(double binWidth, size_t window) : slots_(std::max<size_t>(window, 1)) {
  result_.binWidth = binWidth;
  result_.bins.reset(binCount(binWidth));
}

void ProfileMerger::add(size_t i, PairProfile* profile) {
  std::unique_lock<std::mutex> lock(mutex_);
  advanced_.wait(lock, [&] { return i < next_ + slots_.size(); });
  Slot& slot = slots_[i % slots_.size()];
  slot.scored = profile != nullptr;
  if (profile != nullptr) slot.profile = std::move(*profile);  // moves buffers: no allocation
  slot.ready = true;
  if (merging_) return;  // the merging thread takes this pair up when its turn comes
  merging_ = true;
  for (Slot* at = &slots_[next_ % slots_.size()]; at->ready; at = &slots_[next_ % slots_.size()]) {
    PairProfile taken = std::move(at->profile);  // moves buffers: no allocation
    const bool scored = at->scored;
    at->ready = false;
    at->profile = PairProfile(1.0, false);
    ++next_;
    advanced_.notify_all();
    lock.unlock();
    // Only the merging thread touches the sums; pairs are still merged one after another in order.
    if (scored) merge(taken);
    taken = PairProfile(1.0, false);  // the pair's buffers go now, not a window later
    lock.lock();
  }
  merging_ = false;
}

void ProfileMerger::merge(PairProfile& profile) {
  result_.bins.add(profile.bins);
  if (!profile.positions()) return;
  PositionSums* sums = nullptr;
  for (PositionSums& s : sizes_)
    if (s.width == profile.width && s.height == profile.height) sums = &s;
  if (sums == nullptr) {
    if (sizes_.size() >= kProfileSizes) return;
    try {
      PositionSums fresh;
      fresh.width = profile.width;
      fresh.height = profile.height;
      const size_t pixels =
          static_cast<size_t>(profile.width) * static_cast<size_t>(profile.height);
      fresh.absError.assign(pixels, 0.0);
      fresh.scored.assign(pixels, 0);
      sizes_.push_back(std::move(fresh));
    } catch (const std::bad_alloc&) {
      result_.outOfMemory = true;
      return;
    }
    sums = &sizes_.back();
  }
  sums->pairs += 1;
  double* absError = sums->absError.data();
  uint32_t* scored = sums->scored.data();
  for (const PairProfile::PositionError& e : profile.errors) {
    absError[e.index] += static_cast<double>(e.error);
    scored[e.index] += 1;
  }
}

ErrorProfile ProfileMerger::take() {
  const std::lock_guard<std::mutex> lock(mutex_);
  PositionSums* common = nullptr;
  for (PositionSums& s : sizes_)
    if (common == nullptr || s.pairs > common->pairs) common = &s;
  if (common != nullptr) result_.positions = std::move(*common);
  sizes_.clear();
  return std::move(result_);
}

}  // namespace grendlock
