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

void PairProfile::start(int32_t w, int32_t h, size_t strips) {
  width = w;
  height = h;
  bins.reset(lastBin_ + 1);
  errors.clear();
  strip_ = 0;
  collect_ = positions_;
  if (merger_ == nullptr || !positions_) return;
  limit_ = kPositionBlock;
  errors.reserve(limit_);
  collect_ = merger_->begin(pair_, w, h, strips);
}

void PairProfile::expect(size_t scored) noexcept {
  if (!positions_) return;
  try {
    errors.reserve(std::min(scored, limit_));
  } catch (const std::exception&) {
  }
}

void PairProfile::send(bool endOfStrip) {
  merger_->send(pair_, strip_, errors, endOfStrip);
  errors.clear();
}

void PairProfile::endStrip() {
  if (merger_ != nullptr && collect_) send(true);
  ++strip_;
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

bool ProfileMerger::begin(size_t i, int32_t width, int32_t height, size_t strips) {
  std::unique_lock<std::mutex> lock(mutex_);
  advanced_.wait(lock, [&] { return i < next_ + slots_.size() && placed_ >= i; });
  Slot& slot = slots_[i % slots_.size()];
  Size* size = nullptr;
  for (const auto& s : sizes_)
    if (s->sums.width == width && s->sums.height == height) size = s.get();
  while (size == nullptr) {
    // Whether the pairs before this one scored kProfileSizes other sizes: sizes all of whose
    // pairs are given unscored never count, and those with a pair not yet given may.
    sizes_.erase(std::remove_if(sizes_.begin(), sizes_.end(),
                                [](const std::unique_ptr<Size>& s) {
                                  return s->unresolved == 0 && s->sums.pairs == 0;
                                }),
                 sizes_.end());
    size_t scored = 0;
    for (const auto& s : sizes_) scored += s->sums.pairs > 0 ? 1 : 0;
    if (scored >= kProfileSizes) break;
    if (sizes_.size() < kProfileSizes) {
      try {
        auto fresh = std::make_unique<Size>();
        fresh->sums.width = width;
        fresh->sums.height = height;
        const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
        fresh->sums.absError.assign(pixels, 0.0);
        fresh->sums.scored.assign(pixels, 0);
        fresh->turn.assign(strips, 0);
        sizes_.push_back(std::move(fresh));
        size = sizes_.back().get();
      } catch (const std::bad_alloc&) {
        result_.outOfMemory = true;
      }
      break;
    }
    advanced_.wait(lock);  // until a pair before this one is given
  }
  if (size != nullptr) {
    slot.size = size;
    slot.member = size->members++;
    size->unresolved += 1;
  }
  slot.placed = true;
  advancePlaced();
  advanced_.notify_all();
  return size != nullptr;
}

void ProfileMerger::send(size_t i, size_t strip,
                         const std::vector<PairProfile::PositionError>& errors, bool endOfStrip) {
  std::unique_lock<std::mutex> lock(mutex_);
  Slot& slot = slots_[i % slots_.size()];
  Size* size = slot.size;
  if (size == nullptr || strip >= size->turn.size()) return;
  advanced_.wait(lock, [&] { return size->turn[strip] == slot.member; });
  lock.unlock();
  // This pair's turn at the strip's positions, which no other pair touches until it passes on.
  double* absError = size->sums.absError.data();
  uint32_t* scored = size->sums.scored.data();
  for (const PairProfile::PositionError& e : errors) {
    absError[e.index] += static_cast<double>(e.error);
    scored[e.index] += 1;
  }
  lock.lock();
  if (!errors.empty()) slot.sent = true;
  if (endOfStrip) {
    size->turn[strip] += 1;
    slot.passed = strip + 1;
    advanced_.notify_all();
  }
}

void ProfileMerger::advancePlaced() {
  while (placed_ < next_ + slots_.size() &&
         (placed_ < next_ || slots_[placed_ % slots_.size()].placed ||
          slots_[placed_ % slots_.size()].ready))
    ++placed_;
}

void ProfileMerger::resolve(Slot& slot, size_t i, bool scored, std::unique_lock<std::mutex>& lock) {
  slot.placed = true;
  Size* size = slot.size;
  if (size == nullptr) return;
  // The strips a pair never reached are passed on in turn, with nothing added.
  for (size_t s = slot.passed; s < size->turn.size(); ++s) {
    advanced_.wait(lock, [&] { return size->turn[s] == slot.member; });
    size->turn[s] += 1;
    advanced_.notify_all();
  }
  slot.passed = size->turn.size();
  size->unresolved -= 1;
  if (scored) {
    size->sums.pairs += 1;
    size->firstScored = std::min(size->firstScored, i);
  } else if (slot.sent) {
    size->spoiled = true;
  }
}

void ProfileMerger::add(size_t i, PairProfile* profile) {
  std::unique_lock<std::mutex> lock(mutex_);
  advanced_.wait(lock, [&] { return i < next_ + slots_.size(); });
  Slot& slot = slots_[i % slots_.size()];
  resolve(slot, i, profile != nullptr, lock);
  slot.scored = profile != nullptr;
  if (profile != nullptr) slot.profile = std::move(*profile);  // moves buffers: no allocation
  slot.ready = true;
  advancePlaced();
  advanced_.notify_all();
  if (merging_) return;  // the merging thread takes this pair up when its turn comes
  merging_ = true;
  for (Slot* at = &slots_[next_ % slots_.size()]; at->ready; at = &slots_[next_ % slots_.size()]) {
    PairProfile taken = std::move(at->profile);  // moves buffers: no allocation
    const bool scored = at->scored;
    *at = Slot();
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

void ProfileMerger::merge(PairProfile& profile) { result_.bins.add(profile.bins); }

ErrorProfile ProfileMerger::take() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The most common size among the scored pairs, the first scored of equals.
  Size* common = nullptr;
  for (const auto& s : sizes_)
    if (s->sums.pairs > 0 &&
        (common == nullptr || s->sums.pairs > common->sums.pairs ||
         (s->sums.pairs == common->sums.pairs && s->firstScored < common->firstScored)))
      common = s.get();
  if (common != nullptr && common->spoiled) {
    result_.outOfMemory = true;  // a pair of it failed after its positions were in: none is sure
  } else if (common != nullptr) {
    result_.positions = std::move(common->sums);
  }
  sizes_.clear();
  return std::move(result_);
}

}  // namespace grendlock
