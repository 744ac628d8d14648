// The additive-feedback generator.
//
// Where it departs from the obvious: a bookkeeping word handed to
// ZQ_SetRandomState is trusted only as far as it keeps the positions inside
// the array: a rear position outside it is taken modulo the degree, so a
// damaged word changes the numbers but never reaches outside the array.
#include "base/ZQRandom.h"

namespace {

struct RandomType {
  int degree;
  int separation;
};

constexpr RandomType kTypes[5] = {{0, 0}, {7, 3}, {15, 1}, {31, 3}, {63, 1}};
constexpr int kTypeCount = 5;
constexpr uint32_t kLcgMul = 1103515245u;
constexpr uint32_t kLcgAdd = 12345u;
constexpr int kDiscardPerWord = 10;
constexpr uint32_t kLow31Bits = 0x7FFFFFFFu;

// The default array: one bookkeeping word and 31 words of type 3, filled as
// the seeding fills them for the seed 1 (draws before any seeding are never
// made by the program).
struct DefaultArray {
  uint32_t words[32];
  constexpr DefaultArray() : words() {
    words[0] = 3;  // type 3, rear 0
    words[1] = 1;
    for (int i = 2; i < 32; ++i) words[i] = kLcgMul * words[i - 1] + kLcgAdd;
  }
};
DefaultArray g_defaultArray;

struct Generator {
  int type = 3;
  int degree = 31;
  int separation = 3;
  uint32_t* state = g_defaultArray.words + 1;  // the words after the bookkeeping word
  int front = 3;
  int rear = 0;
};
Generator g_gen;

uint32_t bookkeeping(const Generator& g) {
  if (g.type == 0) return 0;
  return static_cast<uint32_t>(g.type + 5 * g.rear);
}

void storeBookkeeping() { g_gen.state[-1] = bookkeeping(g_gen); }

}  // namespace

void ZQ_SeedRandom(uint32_t seed) {
  Generator& g = g_gen;
  g.state[0] = seed;
  if (g.type == 0) return;
  for (int i = 1; i < g.degree; ++i) g.state[i] = kLcgMul * g.state[i - 1] + kLcgAdd;
  g.front = g.separation;
  g.rear = 0;
  for (int i = 0; i < kDiscardPerWord * g.degree; ++i) ZQ_Random();
}

int32_t ZQ_Random() {
  Generator& g = g_gen;
  if (g.type == 0) {
    g.state[0] = (kLcgMul * g.state[0] + kLcgAdd) & kLow31Bits;
    return static_cast<int32_t>(g.state[0]);
  }
  g.state[g.front] += g.state[g.rear];
  const uint32_t result = g.state[g.front] >> 1;
  ++g.front;
  ++g.rear;
  if (g.front >= g.degree) {
    g.front = 0;
  } else if (g.rear >= g.degree) {
    g.rear = 0;
  }
  return static_cast<int32_t>(result);
}

uint32_t ZQ_Random32() {
  const uint32_t r1 = static_cast<uint32_t>(ZQ_Random());
  const uint32_t r2 = static_cast<uint32_t>(ZQ_Random());
  return (((r1 >> 8) & 0xFFFFu) << 16) | ((r2 >> 8) & 0xFFFFu);
}

uint32_t* ZQ_InitRandomState(uint32_t seed, uint32_t* state, size_t bytes) {
  storeBookkeeping();
  if (state == nullptr || bytes < 8) return nullptr;
  uint32_t* previous = g_gen.state - 1;
  int type = 4;
  if (bytes < 32) {
    type = 0;
  } else if (bytes < 64) {
    type = 1;
  } else if (bytes < 128) {
    type = 2;
  } else if (bytes < 256) {
    type = 3;
  }
  g_gen.type = type;
  g_gen.degree = kTypes[type].degree;
  g_gen.separation = kTypes[type].separation;
  g_gen.state = state + 1;
  ZQ_SeedRandom(seed);
  storeBookkeeping();
  return previous;
}

uint32_t* ZQ_SetRandomState(uint32_t* state) {
  storeBookkeeping();
  uint32_t* previous = g_gen.state - 1;
  if (state == nullptr) return previous;
  const int32_t word = static_cast<int32_t>(state[0]);
  const int type = word % kTypeCount;
  int rear = word / kTypeCount;
  if (type >= 0) {
    g_gen.type = type;
    g_gen.degree = kTypes[type].degree;
    g_gen.separation = kTypes[type].separation;
  }
  g_gen.state = state + 1;
  if (g_gen.type != 0) {
    rear %= g_gen.degree;
    if (rear < 0) rear += g_gen.degree;
    g_gen.rear = rear;
    g_gen.front = (rear + g_gen.separation) % g_gen.degree;
  }
  return previous;
}
