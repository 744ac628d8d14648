/*
 * Builds and frees the encoder and decoder instances the tests share, field tables, random data
 * and a count of queued log records. Instances are zeroed with calloc before the library's
 * CreateNew runs, and are torn down by the matching Free before the struct itself is freed.
 */
#include "transport/fec/ZQVander_test_helper.h"

#include <cstdlib>

#include "base/zqlog/ZQLog.h"

TestEncoder::TestEncoder() : enc(static_cast<VanderEnc*>(calloc(1, sizeof(VanderEnc)))) {
  VanderEnc_CreateNew(enc);
}

TestEncoder::~TestEncoder() {
  VanderEnc_Free(enc);
  free(enc);
}

TestDecoder::TestDecoder() : dec(static_cast<VanderDec*>(calloc(1, sizeof(VanderDec)))) {
  // The decoder's index array and work area are supplied before VanderDec_CreateNew runs.
  dec->pIndex = static_cast<int32_t*>(calloc(kVanderMaxRows, sizeof(int32_t)));
  dec->pWork = static_cast<uint8_t*>(calloc(kVanderMatrixBytes, 1));
  VanderDec_CreateNew(dec);
}

TestDecoder::~TestDecoder() {
  VanderDec_Free(dec);
  free(dec);
}

std::unique_ptr<GfTables> MakeFieldTables() {
  std::unique_ptr<GfTables> gf(new GfTables());
  vander_monde_fill_constants(gf.get());
  vander_monde_build_gf_tables(gf.get());
  vander_monde_build_product_table(gf.get());
  return gf;
}

std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Records queued by any other thread while fn runs are counted as well, since the result is the
// difference of the facility's total before and after.
int LogLinesWrittenBy(const std::function<void()>& fn) {
  ILogManager* log = logManagerInstance();
  // Starting a running facility prints a notice; start it only when needed.
  if (!log->willAccept(0, LOG_WARN) && log->startLogging()) {
    log->setConsoleEcho(0, false);
    log->setWriteFile(0, false);
  }
  const uint64_t before = log->totalQueued();
  fn();
  return static_cast<int>(log->totalQueued() - before);
}
