// The pictures of scored pairs, drawn and encoded on the core's own threads.
#include "pair_pictures.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <new>
#include <stdexcept>

#include "depth_image.h"
#include "directory_evaluation.h"
#include "png_input.h"

namespace grendlock {

namespace {

// Loads one side; false (with the failure in `drawn`) when it can't be.
bool loadSide(const std::string& path, DepthImage& image, DrawnPair& drawn) {
  // Catch order matters: running out of memory must pass through to stop the whole run, and
  // InputError comes ahead of the general handler so that its error number is kept with its
  // reason.
  try {
    image = loadDepth(InputFile(path));
    return true;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const InputError& e) {
    drawn.error = e.error();
    drawn.reason = e.reason();
  } catch (const std::exception& e) {
    drawn.reason = e.what();
  }
  drawn.failed = true;
  drawn.path = path;
  return false;
}

void drawPair(const std::string& groundTruthPath, const std::string& predictionPath,
              const PngEncoding& encoding, const std::function<void(std::string& png)>& finish,
              DrawnPair& drawn) {
  DepthImage groundTruth, prediction;
  // The || stops at the first side that fails, so the prediction isn't read after a bad ground
  // truth and `drawn` describes one failure only.
  if (!loadSide(groundTruthPath, groundTruth, drawn) ||
      !loadSide(predictionPath, prediction, drawn))
    return;
  if (groundTruth.width() != prediction.width() || groundTruth.height() != prediction.height()) {
    drawn.failed = true;
    drawn.reason = "the ground truth and the prediction differ in size";
    return;
  }
  try {
    // One scale, the ground truth's, for all three depth pictures: the same colour then means the
    // same depth in each.
    const float scale = groundTruth.largestDepth();
    // Filled as a copy, since the prediction is still to be drawn with its holes.
    const DepthImage filled = DepthImage::filledCopy(prediction);
    drawn.groundTruth = encodePng(colorPicture(groundTruth, scale), encoding);
    drawn.prediction = encodePng(colorPicture(prediction, scale), encoding);
    drawn.filled = encodePng(colorPicture(filled, scale), encoding);
    drawn.errors = encodePng(errorPicture(filled, groundTruth, true), encoding);
    // Runs inside the try, so an exception from `finish` marks this pair as failed like one from
    // the encoder.
    if (finish)
      for (std::string* png : {&drawn.groundTruth, &drawn.prediction, &drawn.filled, &drawn.errors})
        finish(*png);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {  // libpng refusing a picture
    drawn.failed = true;
    drawn.reason = e.what();
  }
}

}  // namespace

std::vector<DrawnPair> drawPairs(const std::vector<std::pair<std::string, std::string>>& paths,
                                 unsigned workers, const PngEncoding& encoding,
                                 const std::function<void(std::string& png)>& finish) {
  // Sized before any thread starts: each task writes its own element only, so no lock is needed
  // and nothing moves.
  std::vector<DrawnPair> drawn(paths.size());
  std::atomic<bool> outOfMemory{false};
  EvaluationOptions options;  // the evaluation's own pool: its threads, in pair order
  // No more threads than pairs: 8 workers for 3 pairs become 3.
  options.workers = static_cast<unsigned>(std::min<size_t>(std::max(1u, workers), paths.size()));
  runPairs(paths.size(), options, [&](size_t i) {
    try {
      drawPair(paths[i].first, paths[i].second, encoding, finish, drawn[i]);
      return true;
    } catch (const std::bad_alloc&) {
      // An exception leaving a thread's function would end the process, so it becomes a flag here,
      // and false keeps later pairs from being started.
      outOfMemory = true;
      return false;
    }
  });
  // Thrown on the calling thread, once runPairs has joined its workers.
  if (outOfMemory) throw std::bad_alloc();
  return drawn;
}

}  // namespace grendlock
