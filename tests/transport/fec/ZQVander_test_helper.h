// Instances and symbol buffers for the erasure-code tests.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "transport/fec/ZQVanderDec.h"
#include "transport/fec/ZQVanderEnc.h"

// A created encoder instance, freed with the test.
struct TestEncoder {
  TestEncoder();
  ~TestEncoder();
  TestEncoder(const TestEncoder&) = delete;
  TestEncoder& operator=(const TestEncoder&) = delete;
  VanderEnc* enc;
};

// A created decoder instance with its index array and work area.
struct TestDecoder {
  TestDecoder();
  ~TestDecoder();
  TestDecoder(const TestDecoder&) = delete;
  TestDecoder& operator=(const TestDecoder&) = delete;
  VanderDec* dec;
};

// Field tables with the product table and constants, no precomputed rows.
std::unique_ptr<GfTables> MakeFieldTables();

// Random bytes.
std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n);

// Log records that `fn` queues on the logging facility, which this starts
// (without console or file output) on first use.
int LogLinesWrittenBy(const std::function<void()>& fn);
